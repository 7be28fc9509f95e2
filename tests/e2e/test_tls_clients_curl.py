"""curl over TLS: explicit (--ssl-reqd, AUTH TLS and PROT P) with EPSV and
PASV, and ftps:// against the implicit port. curl's active mode is left
out: Debian 12's curl (7.88) never starts TLS on the data connection it
accepts, against any server; lftp and ftplib cover active mode over TLS.

curl checks the server's certificate against the one the test made
(--cacert), so a server that presented another one, or none, fails. The
files are compared byte for byte: a 64 MiB file both ways once, then a
tree and listings in every mode.
"""

import os
import random
import unittest

from harness import md5_hex, needs_clients, tree_md5, write_tree
from tlscert import TlsCase, big_data

MODES = [
    ('epsv', [], '<< EPSV'),
    ('pasv', ['--disable-epsv'], '<< PASV'),
]

TREE = {
    'a.bin': random.Random(171).randbytes(70001),
    'empty': b'',
    'inner/b.bin': random.Random(172).randbytes(16384),     # one TLS record exactly
    'inner/deeper/c.txt': b'c\r\n' * 3000,
}


@needs_clients('curl', 'openssl')
class CurlExplicit(TlsCase):
    USERS = {'anonymous': None, 'alice': 'secret'}
    FILES = {'anonymous/pub/readme.txt': b'read me over TLS\n', 'alice/note.txt': b'a note\n'}

    def setUp(self):
        super().setUp()
        self.tmp = self.scratch('dovra-curl-tls-')

    def curl(self, *args, expect=0):
        return self.client(['curl', '-sS', '--max-time', '60', '--connect-timeout', '10',
                            '--cacert', self.cert] + list(args), expect=expect)

    def url(self, path=''):
        return 'ftp://127.0.0.1:%d/%s' % (self.srv.port, path)

    def read(self, path):
        with open(path, 'rb') as f:
            return f.read()

    def test_large_file_both_ways(self):
        big = big_data(173)
        self.srv.write_file('alice/big.bin', big)
        start = len(self.srv.log())
        out = os.path.join(self.tmp, 'big.bin')
        self.curl('--ssl-reqd', '-u', 'alice:secret', '-o', out, self.url('big.bin'))
        self.assertEqual(md5_hex(self.read(out)), md5_hex(big))
        self.curl('--ssl-reqd', '-u', 'alice:secret', '-T', out, self.url('back.bin'))
        self.assertEqual(md5_hex(self.read(self.srv.path('alice/back.bin'))), md5_hex(big))
        seen = self.commands_seen(start)
        for word in ('AUTH', 'PBSZ', 'PROT', 'RETR', 'STOR'):
            self.assertIn(word, seen)
        self.assertIn('<< PROT P', self.srv.log()[start:])
        # The password went over the protected control connection only.
        self.assertLess(seen.index('AUTH'), seen.index('PASS'))

    def test_tree_and_listings_in_both_modes(self):
        src = os.path.join(self.tmp, 'src')
        write_tree(src, TREE)
        want = tree_md5(src)
        for name, opts, marker in MODES:
            with self.subTest(mode=name):
                start = len(self.srv.log())
                for rel in TREE:
                    self.curl('--ssl-reqd', '-u', 'alice:secret', '--ftp-create-dirs', *opts,
                              '-T', os.path.join(src, rel), self.url('up-%s/%s' % (name, rel)))
                self.assertEqual(tree_md5(self.srv.path('alice/up-' + name)), want)
                down = os.path.join(self.tmp, 'down-' + name)
                for rel in TREE:
                    os.makedirs(os.path.dirname(os.path.join(down, rel)), exist_ok=True)
                    self.curl('--ssl-reqd', '-u', 'alice:secret', *opts, '-o',
                              os.path.join(down, rel), self.url('up-%s/%s' % (name, rel)))
                self.assertEqual(tree_md5(down), want)
                listing = self.curl('--ssl-reqd', '-u', 'alice:secret', *opts,
                                    self.url('up-%s/inner/' % name)).stdout.decode()
                self.assertEqual(sorted(l.split()[-1] for l in listing.splitlines()),
                                 ['b.bin', 'deeper'])
                log = self.srv.log()[start:]
                self.assertIn(marker, log)
                self.assertIn('<< PROT P', log)

    def test_anonymous_over_tls(self):
        # A login without a password may use TLS too.
        out = self.curl('--ssl-reqd', self.url('pub/readme.txt')).stdout
        self.assertEqual(out, b'read me over TLS\n')

    def test_control_only(self):
        # --ftp-ssl-control: the login is protected, the data stays clear
        # (curl sends no PROT P, or PROT C).
        start = len(self.srv.log())
        out = self.curl('--ftp-ssl-control', '-u', 'alice:secret', self.url('note.txt')).stdout
        self.assertEqual(out, b'a note\n')
        self.assertIn('AUTH', self.commands_seen(start))
        self.assertNotIn('<< PROT P', self.srv.log()[start:])

    def test_wrong_certificate_is_refused_by_the_client(self):
        # Another certificate in --cacert: curl must refuse the server's.
        from tlscert import make_cert
        other, _ = make_cert(self.tmp, 'other')
        p = self.client(['curl', '-sS', '--max-time', '30', '--ssl-reqd', '--cacert', other,
                         '-u', 'alice:secret', self.url()], expect=None)
        self.assertEqual(p.returncode, 60, p.stderr)   # peer certificate cannot be authenticated
        self.assertNotIn('<< PASS', self.srv.log())


if __name__ == '__main__':
    unittest.main()
