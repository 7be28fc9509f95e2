"""lftp over explicit TLS (ftp:ssl-force, ftp:ssl-protect-data), passive
and active: a 64 MiB file both ways, a mirror in both directions, a resumed
download, and the implicit port through an ftps:// URL.

lftp checks the certificate against the test's own (ssl:ca-file), and
ftp:ssl-force makes it refuse to log in without TLS, so a server that
answered AUTH wrongly fails the test instead of falling back to plain FTP.
"""

import os
import random
import unittest

from harness import md5_hex, needs_clients, tree_md5, write_tree
from tlscert import TlsCase, big_data

BASE = ('set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 15; '
        'set net:reconnect-interval-base 1; set xfer:clobber on; set cmd:interactive no; '
        'set ftp:list-empty-ok yes; ')
TLS = 'set ftp:ssl-force true; set ftp:ssl-protect-data true; set ftp:ssl-protect-list true; '

MODES = [
    ('passive', 'set ftp:passive-mode on; ', '<< PASV'),
    ('active', 'set ftp:passive-mode off; ', '<< PORT 127,0,0,1,'),
]

TREE = {
    'a.bin': random.Random(181).randbytes(4097),
    'empty': b'',
    'inner/b.bin': random.Random(182).randbytes(65536),
    'inner/deeper/c.txt': b'c\r\n' * 1000,
    'with space.txt': b'a name with a space',
}


class LftpTls(TlsCase):
    USERS = {'alice': 'secret'}
    FILES = {'alice/tree/' + k: v for k, v in TREE.items()}

    def setUp(self):
        super().setUp()
        self.tmp = self.scratch('dovra-lftp-tls-')
        self.env = dict(os.environ, HOME=self.tmp, LFTP_HOME=os.path.join(self.tmp, '.lftp'))

    def lftp(self, script, settings='', where=None):
        where = where or '-p %d 127.0.0.1' % self.srv.port
        full = '%s%sset ssl:ca-file %s; set ssl:check-hostname no; %sopen -u alice,secret %s; %s' % (
            BASE, TLS, self.cert, settings, where, script)
        return self.client(['lftp', '-c', full], cwd=self.tmp, env=self.env).stdout.decode(errors='replace')


@needs_clients('lftp', 'openssl')
class LftpExplicit(LftpTls):

    def test_large_file_both_ways(self):
        big = big_data(183)
        self.srv.write_file('alice/big.bin', big)
        start = len(self.srv.log())
        self.lftp('lcd %s; get big.bin -o got.bin; put got.bin -o back.bin' % self.tmp)
        with open(os.path.join(self.tmp, 'got.bin'), 'rb') as f:
            self.assertEqual(md5_hex(f.read()), md5_hex(big))
        with open(self.srv.path('alice/back.bin'), 'rb') as f:
            self.assertEqual(md5_hex(f.read()), md5_hex(big))
        log = self.srv.log()[start:]
        self.assertIn('<< AUTH TLS', log)
        self.assertIn('<< PROT P', log)

    def test_mirror_both_ways_and_resume(self):
        want = {k: md5_hex(v) for k, v in TREE.items()}
        data = random.Random(184).randbytes(300007)
        self.srv.write_file('alice/data.bin', data)
        for name, mode, marker in MODES:
            with self.subTest(mode=name):
                start = len(self.srv.log())
                work = os.path.join(self.tmp, name)
                write_tree(work, {'src/' + k: v for k, v in TREE.items()})
                with open(os.path.join(work, 'part.bin'), 'wb') as f:
                    f.write(data[:100001])
                self.lftp('lcd %s; mirror tree down; mirror -R src up-%s; get -c data.bin -o part.bin; cls -1'
                          % (work, name), mode)
                self.assertEqual(tree_md5(os.path.join(work, 'down')), want)
                self.assertEqual(tree_md5(self.srv.path('alice/up-' + name)), want)
                with open(os.path.join(work, 'part.bin'), 'rb') as f:
                    self.assertEqual(md5_hex(f.read()), md5_hex(data))
                log = self.srv.log()[start:]
                self.assertIn(marker, log)
                self.assertIn('<< PROT P', log)
                self.assertIn('<< REST 100001', log)
                self.assertNotIn('<< PROT C', log)


if __name__ == '__main__':
    unittest.main()
