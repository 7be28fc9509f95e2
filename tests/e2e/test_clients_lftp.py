"""lftp against dovrad, passive and active.

lftp drives most of the command set in one session: the listing (ls, and the
parsed listing behind cls and mirror), get and put, resuming both ways (get -c
sends REST then RETR; put -c asks SIZE, then sends REST and STOR), mkdir, mv
(RNFR/RNTO), rm, rmdir and mirroring a tree in both directions. Checksums of
everything that moved are compared afterwards.
"""

import calendar
import os
import random
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

from harness import DovraCase, needs_clients, md5_hex, tree_md5, write_tree

LFTP = shutil.which('lftp')

# Settings that keep a failing run short and make every error end the script.
# TLS is left at lftp's default: lftp asks for AUTH TLS (and PROT P, SITE
# CHMOD), the server answers 500 "unrecognized" and lftp carries on.
BASE = ('set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 15; '
        'set net:reconnect-interval-base 1; set xfer:clobber on; '
        'set cmd:interactive no; ')
# By default lftp distrusts an empty LIST and asks again with NLST, which the
# server serves only with extended_commands; without it the 500 is fatal to
# mirror (see test_empty_listing). ftp:list-empty-ok is lftp's own switch
# for servers without NLST.
COMMON = BASE + 'set ftp:list-empty-ok yes; '

MODES = [
    ('passive', 'set ftp:passive-mode on; ', '<< PASV'),
    ('active', 'set ftp:passive-mode off; ', '<< PORT 127,0,0,1,'),
]

DATA = random.Random(81).randbytes(400 * 1024 + 9)
README = b'anonymous readme\n'
TREE = {
    'a.bin': random.Random(82).randbytes(4097),
    'empty': b'',
    'inner/b.bin': random.Random(83).randbytes(65536),
    'inner/deeper/c.txt': b'c\r\n' * 1000,
    'with space.txt': b'a name with a space',
}


@needs_clients('lftp')
class LftpClient(DovraCase):
    USERS = {'anonymous': None, 'alice': 'secret'}
    FILES = dict({'anonymous/pub/readme.txt': README, 'alice/data.bin': DATA,
                  'alice/.hidden': b'x'},
                 **{'alice/tree/' + k: v for k, v in TREE.items()})

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix='dovra-lftp-')
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # lftp keeps history and cache under HOME; give it a scratch one.
        self.env = dict(os.environ, HOME=self.tmp, LFTP_HOME=os.path.join(self.tmp, '.lftp'))

    def lftp(self, mode, user, script, expect=0, settings=COMMON):
        login = '-u %s ' % user if user else ''
        full = '%s%sopen %s-p %d 127.0.0.1; %s' % (settings, mode, login, self.srv.port, script)
        p = subprocess.run([LFTP, '-c', full], cwd=self.tmp, env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        if expect is not None:
            self.assertEqual(p.returncode, expect, 'lftp %r: exit %d\nstdout:\n%s\nstderr:\n%s' % (
                script, p.returncode, p.stdout.decode(errors='replace'),
                p.stderr.decode(errors='replace')))
        return p.stdout.decode(errors='replace')

    def read(self, path):
        with open(path, 'rb') as f:
            return f.read()

    def test_anonymous(self):
        for name, mode, marker in MODES:
            with self.subTest(mode=name):
                start = len(self.srv.log())
                # No -u: lftp logs in as anonymous; USER alone gets 230.
                out = self.lftp(mode, None, 'cd pub; ls; get readme.txt -o readme-%s' % name)
                self.assertIn('readme.txt', out)
                self.assertEqual(self.read(os.path.join(self.tmp, 'readme-' + name)), README)
                self.assertIn('<< USER anonymous', self.srv.log()[start:])
                self.assertIn(marker, self.srv.log()[start:])
        out = self.lftp('', 'alice,wrong', 'ls', expect=1)
        self.assertNotIn('data.bin', out)
        self.assertIn('<< PASS ', self.srv.log())

    def test_parallel_get(self):
        # pget fetches one file over four connections at once, each from its
        # own REST offset. A segment that has what it needs closes its data
        # connection and sends ABOR (led by the Telnet IP and DM bytes); the
        # server has no ABOR and answers 500, and lftp carries on. The rate
        # limit keeps one connection from fetching the whole file before the
        # others have logged in.
        big = random.Random(84).randbytes(32 * 1024 * 1024 + 5)
        self.srv.write_file('alice/big.bin', big)
        for name, mode, _marker in MODES:
            with self.subTest(mode=name):
                out = 'pget-%s.bin' % name
                self.lftp(mode, 'alice,secret', 'set net:limit-rate 4M; set pget:min-chunk-size 100k; lcd %s; pget -n 4 big.bin -o %s'
                          % (self.tmp, out))
                self.assertEqual(md5_hex(self.read(os.path.join(self.tmp, out))), md5_hex(big))
        self.assertGreaterEqual(len(re.findall(r'<< REST [1-9]', self.srv.log())), 3)

    def test_empty_listing(self):
        # lftp's defaults without extended_commands: an empty directory
        # listed with LIST makes lftp try NLST, which the server answers
        # 500; mirror stops with a fatal error at the first empty directory
        # (here the one it has just created). LftpExtended has the cure.
        src = os.path.join(self.tmp, 'src')
        os.makedirs(src)
        with open(os.path.join(src, 'f'), 'wb') as f:
            f.write(b'f')
        p = subprocess.run([LFTP, '-c', '%sopen -u alice,secret -p %d 127.0.0.1; lcd %s; mirror -R src fresh'
                            % (BASE, self.srv.port, self.tmp)], cwd=self.tmp, env=self.env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=120)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b'NLST', p.stderr)
        self.assertIn('<< NLST', self.srv.log())
        # With ftp:list-empty-ok the same mirror works.
        self.lftp('', 'alice,secret', 'lcd %s; mirror -R src fresh' % self.tmp)
        self.assertEqual(tree_md5(self.srv.path('alice/fresh')), {'f': md5_hex(b'f')})

    def test_session(self):
        for name, mode, marker in MODES:
            with self.subTest(mode=name):
                start = len(self.srv.log())
                work = os.path.join(self.tmp, name)
                os.makedirs(work)
                up = random.Random(name).randbytes(200000)
                with open(os.path.join(work, 'up.bin'), 'wb') as f:
                    f.write(up)
                with open(os.path.join(work, 'part.bin'), 'wb') as f:
                    f.write(DATA[:150001])
                # A remote file cut short, to be completed by put -c.
                self.srv.write_file('alice/cut-%s.bin' % name, up[:60000])
                local_tree = os.path.join(work, 'src')
                for rel, data in TREE.items():
                    os.makedirs(os.path.dirname(os.path.join(local_tree, rel)), exist_ok=True)
                    with open(os.path.join(local_tree, rel), 'wb') as f:
                        f.write(data)
                script = '; '.join([
                    'lcd ' + work,
                    'cls -1',
                    'get data.bin -o got.bin',
                    'get -c data.bin -o part.bin',
                    'put up.bin -o up-%s.bin' % name,
                    'put -c up.bin -o cut-%s.bin' % name,
                    'mkdir made-%s' % name,
                    'mv up-%s.bin made-%s/moved.bin' % (name, name),
                    'mkdir gone-%s' % name,
                    'rmdir gone-%s' % name,
                    'put up.bin -o doomed-%s' % name,
                    'rm doomed-%s' % name,
                    'mirror tree down',
                    'mirror -R src up-tree-%s' % name,
                ])
                out = self.lftp(mode, 'alice,secret', script)
                names = out.split()
                self.assertIn('data.bin', names)
                self.assertIn('tree/', names)
                self.assertNotIn('.hidden', out)
                self.assertEqual(md5_hex(self.read(os.path.join(work, 'got.bin'))), md5_hex(DATA))
                self.assertEqual(md5_hex(self.read(os.path.join(work, 'part.bin'))), md5_hex(DATA))
                home = self.srv.path('alice')
                self.assertEqual(md5_hex(self.read(os.path.join(home, 'made-%s/moved.bin' % name))),
                                 md5_hex(up))
                self.assertFalse(os.path.exists(os.path.join(home, 'up-%s.bin' % name)))
                self.assertEqual(md5_hex(self.read(os.path.join(home, 'cut-%s.bin' % name))),
                                 md5_hex(up))
                self.assertFalse(os.path.exists(os.path.join(home, 'gone-' + name)))
                self.assertFalse(os.path.exists(os.path.join(home, 'doomed-' + name)))
                want = {k: md5_hex(v) for k, v in TREE.items()}
                self.assertEqual(tree_md5(os.path.join(work, 'down')), want)
                self.assertEqual(tree_md5(os.path.join(home, 'up-tree-' + name)), want)
                log = self.srv.log()[start:]
                self.assertIn(marker, log)
                self.assertIn('<< REST 150001', log)


@needs_clients('lftp')
class LftpExtended(DovraCase):
    """lftp's defaults against the extended command set: MLSD for listings,
    MFMT for upload times, NLST after an empty LIST."""
    CONFIG = {'extended_commands': 1}
    USERS = {'alice': 'secret'}

    def setUp(self):
        super().setUp()
        self.tmp = self.scratch('dovra-lftp-')
        self.env = dict(os.environ, HOME=self.tmp, LFTP_HOME=os.path.join(self.tmp, '.lftp'))

    def lftp(self, script, settings=''):
        full = '%s%sopen -u alice,secret -p %d 127.0.0.1; %s' % (BASE, settings, self.srv.port, script)
        return self.client(['lftp', '-c', full], cwd=self.tmp, env=self.env)

    def test_mirror_reverse_into_an_empty_directory(self):
        src = os.path.join(self.tmp, 'src')
        write_tree(src, {'f': b'f', 'inner/g': b'gg'})
        want = {'f': md5_hex(b'f'), 'inner/g': md5_hex(b'gg')}
        # (lftp settings, the listing lftp must have used); no
        # ftp:list-empty-ok either way.
        for name, settings, listing in (('mlsd', '', ['MLSD']),
                                        ('list', 'set ftp:use-mlsd off; ', ['LIST', 'NLST'])):
            with self.subTest(listing=name):
                start = len(self.srv.log())
                self.lftp('lcd %s; mkdir fresh-%s; mirror -R src fresh-%s' % (self.tmp, name, name),
                          settings)
                self.assertEqual(tree_md5(self.srv.path('alice/fresh-' + name)), want)
                seen = self.commands_seen(start)
                for word in listing:
                    self.assertIn(word, seen)

    def test_mirror_keeps_times_and_modes(self):
        when = calendar.timegm((2020, 2, 3, 4, 5, 6))
        src = os.path.join(self.tmp, 'src')
        write_tree(src, TREE)
        for rel in TREE:
            os.utime(os.path.join(src, rel), (when, when))
        start = len(self.srv.log())
        self.lftp('lcd %s; mirror -R src up' % self.tmp)
        home = self.srv.path('alice/up')
        self.assertEqual(tree_md5(home), {k: md5_hex(v) for k, v in TREE.items()})
        for rel in TREE:
            self.assertEqual(os.stat(os.path.join(home, rel)).st_mtime, when, rel)
        self.assertIn('MFMT', self.commands_seen(start))

        # Down again: times and modes as MLSD reports them.
        modes = {'a.bin': 0o600, 'inner/b.bin': 0o640, 'with space.txt': 0o604}
        for rel, mode in modes.items():
            os.chmod(os.path.join(home, rel), mode)
        os.chmod(os.path.join(home, 'inner/deeper'), 0o750)
        later = calendar.timegm((2022, 7, 8, 9, 10, 11))
        os.utime(os.path.join(home, 'inner/deeper/c.txt'), (later, later))
        self.lftp('lcd %s; mirror up down' % self.tmp)
        down = os.path.join(self.tmp, 'down')
        self.assertEqual(tree_md5(down), {k: md5_hex(v) for k, v in TREE.items()})
        for rel in TREE:
            st = os.stat(os.path.join(down, rel))
            self.assertEqual(st.st_mtime, later if rel == 'inner/deeper/c.txt' else when, rel)
            self.assertEqual(stat.S_IMODE(st.st_mode), stat.S_IMODE(os.stat(os.path.join(home, rel)).st_mode), rel)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(down, 'inner/deeper')).st_mode), 0o750)


if __name__ == '__main__':
    unittest.main()
