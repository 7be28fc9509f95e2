"""rclone's FTP backend (the Debian package) against dovrad: it requires 257
for MKD, lists with MLSD when FEAT offers MLST (LIST otherwise) and keeps
file times with MFMT. Every command must exit 0; checksums of what moved
are compared with what was sent.
"""

import calendar
import os
import random
import subprocess
import unittest

from harness import DovraCase, md5_hex, needs_clients, tree_md5, write_tree

LOCAL = {
    'one.txt': b'one\n',
    'dir/big.bin': random.Random(111).randbytes(300 * 1024 + 3),
    'dir/deeper/empty': b'',
    'with space.txt': b'a name with a space',
}
WHEN = calendar.timegm((2021, 3, 4, 5, 6, 7))


@needs_clients('rclone')
class RcloneBase(DovraCase):
    USERS = {'alice': 'secret'}
    FILES = {'alice/ready.txt': b'on the server\n', 'alice/sub/s.bin': b's' * 5000}

    def setUp(self):
        super().setUp()
        self.tmp = self.scratch('dovra-rclone-')
        config = os.path.join(self.tmp, 'rclone.conf')
        open(config, 'w').close()
        obscured = subprocess.run(['rclone', 'obscure', 'secret'], stdout=subprocess.PIPE,
                                  check=True, timeout=30).stdout.decode().strip()
        # The on-the-fly remote ":ftp:" takes its settings from these.
        self.env = dict(os.environ, RCLONE_CONFIG=config, HOME=self.tmp,
                        RCLONE_FTP_HOST='127.0.0.1', RCLONE_FTP_PORT=str(self.srv.port),
                        RCLONE_FTP_USER='alice', RCLONE_FTP_PASS=obscured)
        self.src = os.path.join(self.tmp, 'src')
        write_tree(self.src, LOCAL)
        for rel in LOCAL:
            os.utime(os.path.join(self.src, rel), (WHEN, WHEN))

    def rclone(self, *args):
        p = self.client(['rclone', '--low-level-retries', '1', '--retries', '1',
                         '--contimeout', '10s', '--timeout', '30s'] + list(args), env=self.env)
        return p.stdout.decode()

    def home(self, rel=''):
        return os.path.join(self.srv.path('alice'), rel)


class RcloneExtended(RcloneBase):
    CONFIG = {'extended_commands': 1}

    def test_a_whole_session(self):
        start = len(self.srv.log())
        lsl = self.rclone('lsl', ':ftp:')
        self.assertIn('ready.txt', lsl)
        self.assertIn('sub/s.bin', lsl)
        self.rclone('mkdir', ':ftp:a/b/c')
        self.assertTrue(os.path.isdir(self.home('a/b/c')))

        self.rclone('copy', self.src, ':ftp:up')
        self.assertEqual(tree_md5(self.home('up')), tree_md5(self.src))
        # MFMT kept the times.
        for rel in LOCAL:
            self.assertEqual(os.stat(self.home('up/' + rel)).st_mtime, WHEN, rel)

        down = os.path.join(self.tmp, 'down')
        self.rclone('copy', ':ftp:up', down)
        self.assertEqual(tree_md5(down), tree_md5(self.src))
        self.assertEqual(os.stat(os.path.join(down, 'dir/big.bin')).st_mtime, WHEN)

        # sync: a changed file, a new one, a deleted one.
        with open(os.path.join(self.src, 'one.txt'), 'wb') as f:
            f.write(b'changed, and longer than before\n')
        write_tree(self.src, {'dir/new.bin': b'n' * 777})
        os.unlink(os.path.join(self.src, 'with space.txt'))
        self.rclone('sync', self.src, ':ftp:up')
        self.assertEqual(tree_md5(self.home('up')), tree_md5(self.src))
        out = self.client(['rclone', 'check', '--download', self.src, ':ftp:up'], env=self.env)
        self.assertIn(b'0 differences found', out.stderr)

        self.rclone('moveto', ':ftp:up/dir/new.bin', ':ftp:moved/deeper/n.bin')
        self.assertFalse(os.path.exists(self.home('up/dir/new.bin')))
        self.assertEqual(tree_md5(self.home('moved')), {'deeper/n.bin': md5_hex(b'n' * 777)})

        self.rclone('purge', ':ftp:up')
        self.assertFalse(os.path.exists(self.home('up')))
        seen = set(self.commands_seen(start))
        self.assertTrue({'MLSD', 'MFMT', 'MKD'} <= seen, seen)


class RcloneBasic(RcloneBase):
    """Without the extended set rclone lists with LIST and cannot keep times,
    but everything else works."""

    def test_copy_and_purge(self):
        start = len(self.srv.log())
        self.rclone('mkdir', ':ftp:x/y')
        self.rclone('copy', self.src, ':ftp:x/y')
        self.assertEqual(tree_md5(self.home('x/y')), tree_md5(self.src))
        down = os.path.join(self.tmp, 'down')
        self.rclone('copy', ':ftp:x', down)
        self.assertEqual(tree_md5(os.path.join(down, 'y')), tree_md5(self.src))
        self.rclone('purge', ':ftp:x')
        self.assertFalse(os.path.exists(self.home('x')))
        seen = set(self.commands_seen(start))
        self.assertIn('LIST', seen)
        self.assertNotIn('MLSD', seen)


if __name__ == '__main__':
    unittest.main()
