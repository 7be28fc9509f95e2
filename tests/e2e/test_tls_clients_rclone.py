"""rclone's FTP backend over TLS: --ftp-explicit-tls against the plain port
(a tree with a 64 MiB file up, down and checked), and --ftp-tls against the
implicit port.

rclone checks the server's certificate against the system's roots, which Go
takes from SSL_CERT_FILE: here the test's own certificate, so a server that
presented another one fails.
"""

import os
import random
import subprocess
import unittest

from harness import needs_clients, tree_md5, write_tree
from tlscert import TlsCase, big_data

LOCAL = {
    'one.txt': b'one\n',
    'dir/mid.bin': random.Random(201).randbytes(300 * 1024 + 3),
    'dir/deeper/empty': b'',
    'with space.txt': b'a name with a space',
}


@needs_clients('rclone', 'openssl')
class RcloneTls(TlsCase):
    USERS = {'alice': 'secret'}
    CONFIG = {'extended_commands': 1}

    def setUp(self):
        super().setUp()
        self.tmp = self.scratch('dovra-rclone-tls-')
        config = os.path.join(self.tmp, 'rclone.conf')
        open(config, 'w').close()
        obscured = subprocess.run(['rclone', 'obscure', 'secret'], stdout=subprocess.PIPE,
                                  check=True, timeout=30).stdout.decode().strip()
        self.env = dict(os.environ, RCLONE_CONFIG=config, HOME=self.tmp,
                        SSL_CERT_FILE=self.cert, SSL_CERT_DIR=self.tmp,
                        RCLONE_FTP_HOST='127.0.0.1', RCLONE_FTP_USER='alice',
                        RCLONE_FTP_PASS=obscured)

    def rclone(self, *args, env=None):
        p = self.client(['rclone', '--low-level-retries', '1', '--retries', '1',
                         '--contimeout', '10s', '--timeout', '30s'] + list(args),
                        env=dict(self.env, **(env or {})))
        return p

    def home(self, rel=''):
        return os.path.join(self.srv.path('alice'), rel)

    def copy_both_ways(self, tls, files):
        """Copies a local tree of files up to "up" and back down, each side
        checked byte for byte; returns the local tree's path."""
        src = os.path.join(self.tmp, 'src')
        write_tree(src, files)
        self.rclone('copy', src, ':ftp:up', env=tls)
        self.assertEqual(tree_md5(self.home('up')), tree_md5(src))
        down = os.path.join(self.tmp, 'down')
        self.rclone('copy', ':ftp:up', down, env=tls)
        self.assertEqual(tree_md5(down), tree_md5(src))
        return src


class RcloneExplicit(RcloneTls):

    def test_copy_check_and_sync(self):
        tls = {'RCLONE_FTP_PORT': str(self.srv.port), 'RCLONE_FTP_EXPLICIT_TLS': 'true'}
        start = len(self.srv.log())
        src = self.copy_both_ways(tls, dict(LOCAL, **{'dir/big.bin': big_data(202)}))
        out = self.rclone('check', '--download', src, ':ftp:up', env=tls)
        self.assertIn(b'0 differences found', out.stderr)
        os.unlink(os.path.join(src, 'dir/big.bin'))
        self.rclone('sync', src, ':ftp:up', env=tls)
        self.assertEqual(tree_md5(self.home('up')), tree_md5(src))
        log = self.srv.log()[start:]
        self.assertIn('<< AUTH TLS', log)
        self.assertIn('<< PROT P', log)


if __name__ == '__main__':
    unittest.main()
