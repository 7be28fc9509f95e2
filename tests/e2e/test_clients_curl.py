"""curl against dovrad in its three data-connection modes: EPSV (curl's
default), PASV (--disable-epsv) and active (--ftp-port 127.0.0.1).

Each test logs in with and without a password, moves files both ways and
compares checksums of what arrived with what was sent. The server's log shows
which data-connection command curl really used, so a mode that silently fell
back to another is caught.
"""

import os
import random
import shutil
import subprocess
import tempfile
import unittest

from harness import DovraCase, needs_clients, md5_hex

CURL = shutil.which('curl')

# name, extra curl options, the command the server must see for the data
# connection. In active mode curl tries EPRT first; the server answers it
# 500 (it has no EPRT), and curl then falls back to PORT by itself.
MODES = [
    ('epsv', [], '<< EPSV'),
    ('pasv', ['--disable-epsv'], '<< PASV'),
    ('active', ['--ftp-port', '127.0.0.1'], '<< PORT 127,0,0,1,'),
]

DATA = random.Random(61).randbytes(300 * 1024 + 17)     # not a chunk multiple
README = b'read me\r\nsecond line\n'
NESTED = random.Random(62).randbytes(5000)


@needs_clients('curl')
class CurlClient(DovraCase):
    USERS = {'anonymous': None, 'alice': 'secret'}
    FILES = {
        'anonymous/pub/readme.txt': README,
        'anonymous/pub/a/b/deep.bin': NESTED,
        'alice/data.bin': DATA,
        'alice/sub/nested.bin': NESTED,
        'alice/sub/.hidden': b'never listed',
    }

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix='dovra-curl-')
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def url(self, path=''):
        return 'ftp://127.0.0.1:%d/%s' % (self.srv.port, path)

    def curl(self, mode_opts, *args, expect=0):
        cmd = [CURL, '-sS', '--max-time', '30', '--connect-timeout', '10'] + list(mode_opts) + list(args)
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        if expect is not None:
            self.assertEqual(p.returncode, expect,
                             'curl %s: exit %d\n%s' % (' '.join(args), p.returncode,
                                                        p.stderr.decode(errors='replace')))
        return p

    def local(self, name, data=None):
        path = os.path.join(self.tmp, name)
        if data is not None:
            with open(path, 'wb') as f:
                f.write(data)
        return path

    def read(self, path):
        with open(path, 'rb') as f:
            return f.read()

    def assertModeUsed(self, marker, since):
        self.assertIn(marker, self.srv.log()[since:])

    def test_login_and_download(self):
        for name, opts, marker in MODES:
            with self.subTest(mode=name):
                start = len(self.srv.log())
                # No -u: curl logs in as anonymous; the server answers USER with
                # 230 and curl sends no PASS.
                out = self.local('readme-' + name)
                self.curl(opts, '-o', out, self.url('pub/readme.txt'))
                self.assertEqual(md5_hex(self.read(out)), md5_hex(README))
                out = self.local('data-' + name)
                self.curl(opts, '-u', 'alice:secret', '-o', out, self.url('data.bin'))
                self.assertEqual(md5_hex(self.read(out)), md5_hex(DATA))
                self.assertModeUsed(marker, start)
        # A wrong password is a refused login (curl: 67), a missing file a
        # failed RETR (curl: 78, remote file not found).
        self.curl([], '-u', 'alice:wrong', '-o', self.local('x'), self.url('data.bin'), expect=67)
        self.curl([], '-u', 'alice:secret', '-o', self.local('y'), self.url('missing.bin'), expect=78)

    def test_cwd_methods(self):
        # How curl walks to a nested file: CWD per level (its default), one
        # CWD of the whole directory, or no CWD at all (RETR sub/nested.bin).
        for method, seen in (('multicwd', '<< CWD b\n'), ('singlecwd', '<< CWD pub/a/b\n'),
                             ('nocwd', '<< RETR pub/a/b/deep.bin')):
            with self.subTest(method=method):
                start = len(self.srv.log())
                out = self.local('deep-' + method)
                self.curl([], '--ftp-method', method, '-o', out, self.url('pub/a/b/deep.bin'))
                self.assertEqual(md5_hex(self.read(out)), md5_hex(NESTED))
                self.assertIn(seen, self.srv.log()[start:])

    def test_listing(self):
        for name, opts, marker in MODES:
            with self.subTest(mode=name):
                start = len(self.srv.log())
                top = self.curl(opts, '-u', 'alice:secret', self.url()).stdout.decode()
                lines = {l.split()[-1]: l for l in top.splitlines() if l.strip()}
                self.assertEqual(set(lines), {'data.bin', 'sub'})
                self.assertTrue(lines['sub'].startswith('drwxrwxrwx'))
                self.assertEqual(lines['data.bin'].split()[4], str(len(DATA)))
                sub = self.curl(opts, '-u', 'alice:secret', self.url('sub/')).stdout.decode()
                self.assertEqual([l.split()[-1] for l in sub.splitlines()], ['nested.bin'])
                self.assertModeUsed(marker, start)
        # --list-only needs NLST, which the server serves only with the
        # extended set (CurlExtended): here it answers 500 "unrecognized" and
        # curl reports a failed listing (exit 19).
        p = self.curl([], '-u', 'alice:secret', '--list-only', self.url(), expect=None)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn('<< NLST', self.srv.log())

    def test_upload(self):
        for name, opts, marker in MODES:
            with self.subTest(mode=name):
                start = len(self.srv.log())
                data = random.Random(name).randbytes(123457)
                src = self.local('up-' + name, data)
                self.curl(opts, '-u', 'alice:secret', '-T', src, self.url('up-%s.bin' % name))
                self.assertEqual(md5_hex(self.read(self.srv.path('alice/up-%s.bin' % name))),
                                 md5_hex(data))
                # Without a password, into directories that curl creates.
                self.curl(opts, '--ftp-create-dirs', '-T', src,
                          self.url('new-%s/deeper/f.bin' % name))
                self.assertEqual(self.read(self.srv.path('anonymous/new-%s/deeper/f.bin' % name)), data)
                self.assertModeUsed(marker, start)

    def test_resume_download(self):
        for name, opts, marker in MODES:
            with self.subTest(mode=name):
                # curl asks SIZE, then REST <bytes it has> and RETR.
                out = self.local('part-' + name, DATA[:100001])
                self.curl(opts, '-u', 'alice:secret', '-C', '-', '-o', out, self.url('data.bin'))
                self.assertEqual(md5_hex(self.read(out)), md5_hex(DATA))
        self.assertIn('<< REST 100001', self.srv.log())

    def test_resume_upload(self):
        for name, opts, marker in MODES:
            with self.subTest(mode=name):
                # curl asks SIZE of the partial remote file and sends the rest
                # with APPE.
                remote = 'resumed-%s.bin' % name
                self.srv.write_file('alice/' + remote, DATA[:77777])
                src = self.local('full-' + name, DATA)
                self.curl(opts, '-u', 'alice:secret', '-C', '-', '-T', src, self.url(remote))
                self.assertEqual(md5_hex(self.read(self.srv.path('alice/' + remote))), md5_hex(DATA))
        self.assertIn('<< APPE', self.srv.log())

    def test_ranges_of_a_large_file(self):
        # curl fetches a range by closing the data connection once it has its
        # bytes; the server, still sending, answers 426, and curl is content.
        big = random.Random(63).randbytes(32 * 1024 * 1024 + 5)
        self.srv.write_file('alice/big.bin', big)
        cases = [('0-99', big[:100]), ('1048575-1048577', big[1048575:1048578]),
                 ('20000000-', big[20000000:]), ('-500', big[-500:])]
        for rng, want in cases:
            with self.subTest(range=rng):
                out = self.local('range.bin')
                self.curl([], '-u', 'alice:secret', '-r', rng, '-o', out, self.url('big.bin'))
                self.assertTrue(self.read(out) == want, rng)
        self.assertIn('>> 426 transfer aborted.', self.srv.log())
        # And the whole file, for comparison.
        out = self.local('whole.bin')
        self.curl([], '-u', 'alice:secret', '-o', out, self.url('big.bin'))
        self.assertEqual(md5_hex(self.read(out)), md5_hex(big))


@needs_clients('curl')
class CurlExtended(DovraCase):
    CONFIG = {'extended_commands': 1}
    USERS = {'alice': 'secret'}
    FILES = {'alice/data.bin': DATA, 'alice/sub/nested.bin': NESTED, 'alice/sub/.hidden': b'h'}

    def curl(self, *args):
        return self.client(['curl', '-sS', '--max-time', '30', '-u', 'alice:secret'] + list(args))

    def test_name_lists_and_eprt(self):
        url = 'ftp://127.0.0.1:%d/' % self.srv.port
        self.assertEqual(sorted(self.curl('--list-only', url).stdout.split()), [b'data.bin', b'sub'])
        self.assertEqual(self.curl('--list-only', url + 'sub/').stdout.split(), [b'nested.bin'])
        # Active mode: curl's EPRT is served, so no fallback to PORT.
        start = len(self.srv.log())
        out = self.curl('--ftp-port', '127.0.0.1', url + 'sub/nested.bin').stdout
        self.assertEqual(md5_hex(out), md5_hex(NESTED))
        seen = self.commands_seen(start)
        self.assertIn('EPRT', seen)
        self.assertNotIn('PORT', seen)


if __name__ == '__main__':
    unittest.main()
