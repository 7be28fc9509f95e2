"""Mirrors and backups with real clients (extended_commands on): a tree
with dot files and a dot directory goes down and up byte for byte, with its
times, through lftp's mirror, rclone sync (a second sync changes nothing),
wget -m and basic-ftp's downloadToDir and uploadFromDir; the home's .dovra
is never listed, so it is neither fetched nor deleted by a sync; folders
holding dot files are removed whole by lftp, rclone purge and basic-ftp's
removeDir. Then SITE CHMOD through lftp and curl, FEAT before login, and
the busy reply 421 that lftp and rclone retry on. With the setting absent,
the same mirror loses the dot files and the delete stops at them.
"""

import json
import os
import random
import re
import shutil
import stat
import subprocess
import threading
import time
import unittest

from harness import (HERE, DovraCase, Raw, md5_hex, needs_clients, needs_node_packages,
                     node_modules, tree_md5, wait_until, write_tree)

WHEN = 1614834367               # 2021-03-04 05:06:07 UTC, well past six months
TREE = {
    'top.txt': b'top\n',
    '.profile': b'export A=1\n',
    '.config/app.conf': b'key = value\n',
    '.config/.nested/deep.txt': b'deep in a dot directory\n',
    'sub/.keep': b'',
    'sub/data.bin': random.Random(191).randbytes(150 * 1024 + 7),
    'sub/.hidden.bin': random.Random(192).randbytes(3000),
}
BASE_LFTP = ('set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 15; '
             'set net:reconnect-interval-base 1; set xfer:clobber on; set cmd:interactive no; '
             'set ftp:ssl-allow no; ')
NODE_SCRIPT = os.path.join(HERE, 'node', 'basic_ftp_tree.js')


def files_of(top, skip=('.listing',)):
    """relative path -> md5 below top, without the names in skip."""
    return {k: v for k, v in tree_md5(top).items() if os.path.basename(k) not in skip}


def want(tree):
    return {k: md5_hex(v) for k, v in tree.items()}


def mtimes(top, skip=('.listing',)):
    out = {}
    for rel in files_of(top, skip):
        out[rel] = int(os.stat(os.path.join(top, rel)).st_mtime)
    return out


class MirrorCase(DovraCase):
    CONFIG = {'extended_commands': 1}
    USERS = {'alice': 'secret'}

    def setUp(self):
        super().setUp()
        self.home = self.srv.path('alice')
        self.password = os.path.join(self.home, '.dovra', 'password')
        with open(self.password, 'rb') as f:
            self.password_bytes = f.read()
        self.tmp = self.scratch('dovra-mirror-')
        self.env = dict(os.environ, HOME=self.tmp, LFTP_HOME=os.path.join(self.tmp, '.lftp'))

    def put_tree(self, top, tree=TREE, when=WHEN):
        write_tree(top, tree)
        for rel in tree:
            os.utime(os.path.join(top, rel), (when, when))

    def home_files(self):
        """The home's files, the password directory aside (checked apart)."""
        return {k: v for k, v in files_of(self.home).items() if not k.startswith('.dovra/')}

    def assert_password_kept(self):
        with open(self.password, 'rb') as f:
            self.assertEqual(f.read(), self.password_bytes, 'the password file changed')

    def lftp(self, script, expect=0, settings=BASE_LFTP):
        full = '%sopen -u alice,secret -p %d 127.0.0.1; %s' % (settings, self.srv.port, script)
        return self.client(['lftp', '-c', full], expect=expect, cwd=self.tmp, env=self.env).stdout.decode()

    def rclone_env(self):
        config = os.path.join(self.tmp, 'rclone.conf')
        open(config, 'w').close()
        obscured = subprocess.run(['rclone', 'obscure', 'secret'], stdout=subprocess.PIPE,
                                  check=True, timeout=30).stdout.decode().strip()
        return dict(self.env, RCLONE_CONFIG=config, RCLONE_FTP_HOST='127.0.0.1',
                    RCLONE_FTP_PORT=str(self.srv.port), RCLONE_FTP_USER='alice',
                    RCLONE_FTP_PASS=obscured)

    def rclone(self, *args, expect=0):
        return self.client(['rclone', '--low-level-retries', '1', '--retries', '1', '--contimeout', '10s',
                            '--timeout', '30s'] + list(args), expect=expect, env=self.rclone_env())

    def basic_ftp(self, action, local, remote):
        p = self.client(['node', NODE_SCRIPT, str(self.srv.port), 'alice', 'secret', action, local, remote],
                        env=dict(os.environ, NODE_PATH=node_modules()))
        return json.loads(p.stdout.decode())


@needs_clients('lftp')
class LftpMirror(MirrorCase):
    def test_down_and_up_byte_for_byte_with_times(self):
        self.put_tree(self.home)
        down = os.path.join(self.tmp, 'down')
        self.lftp('mirror / %s' % down)
        self.assertEqual(files_of(down), want(TREE))
        self.assertFalse(os.path.exists(os.path.join(down, '.dovra')))
        self.assertEqual(mtimes(down), {k: WHEN for k in TREE})

        # Changed locally, then mirrored back with deletion: the password
        # file, which the source cannot hold, stays.
        os.unlink(os.path.join(down, 'top.txt'))
        write_tree(down, {'.new/.rc': b'new dot file\n'})
        os.utime(os.path.join(down, '.new/.rc'), (WHEN + 60, WHEN + 60))
        self.lftp('mirror -R --delete %s /' % down)
        expected = dict(TREE, **{'.new/.rc': b'new dot file\n'})
        del expected['top.txt']
        self.assertEqual(self.home_files(), want(expected))
        self.assert_password_kept()
        self.assertEqual(mtimes(self.home, ('.listing', 'password')), dict({k: WHEN for k in expected},
                                                                         **{'.new/.rc': WHEN + 60}))

    def test_recursive_delete_of_folders_with_dot_files(self):
        self.put_tree(os.path.join(self.home, 'gone'))
        self.lftp('rm -r /gone')
        self.assertFalse(os.path.exists(os.path.join(self.home, 'gone')))
        self.assert_password_kept()

    def test_chmod_and_feat_before_login(self):
        write_tree(self.home, {'f.txt': b'f', 'd/x': b'x'})
        start = len(self.srv.log())
        self.lftp('chmod 600 f.txt; chmod 750 d')
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.home, 'f.txt')).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.home, 'd')).st_mode), 0o750)
        seen = self.commands_seen(start)
        self.assertIn('SITE', seen)
        # lftp asks for the features before it logs in, and once.
        self.assertLess(seen.index('FEAT'), seen.index('USER'), seen)
        self.assertEqual(seen.count('FEAT'), 1, seen)


@needs_clients('rclone')
class RcloneSync(MirrorCase):
    def test_sync_down_up_and_again(self):
        self.put_tree(self.home)
        down = os.path.join(self.tmp, 'down')
        self.rclone('sync', ':ftp:', down)
        self.assertEqual(files_of(down), want(TREE))
        self.assertEqual(mtimes(down), {k: WHEN for k in TREE})
        self.assertFalse(os.path.exists(os.path.join(down, '.dovra')))

        # Up, with a change: sync deletes what the source lacks, but never
        # the password file it cannot see.
        os.unlink(os.path.join(down, 'sub/.keep'))
        write_tree(down, {'.cache/x.bin': b'x' * 999})
        os.utime(os.path.join(down, '.cache/x.bin'), (WHEN, WHEN))
        self.rclone('sync', down, ':ftp:')
        expected = dict(TREE, **{'.cache/x.bin': b'x' * 999})
        del expected['sub/.keep']
        self.assertEqual(self.home_files(), want(expected))
        self.assert_password_kept()

        # A second sync each way finds nothing to do.
        start = len(self.srv.log())
        self.rclone('sync', down, ':ftp:')
        self.rclone('sync', ':ftp:', down)
        seen = self.commands_seen(start)
        for word in ('STOR', 'APPE', 'DELE', 'RMD', 'MKD', 'RETR', 'MFMT'):
            self.assertNotIn(word, seen, word)
        self.assertEqual(files_of(down), want(expected))

    def test_purge_removes_folders_with_dot_files(self):
        self.put_tree(os.path.join(self.home, 'gone'))
        self.rclone('purge', ':ftp:gone')
        self.assertFalse(os.path.exists(os.path.join(self.home, 'gone')))
        self.assert_password_kept()


@needs_clients('wget')
class WgetMirror(MirrorCase):
    def test_mirror_with_times(self):
        self.put_tree(self.home)
        # A recent entry's LIST line has its time of day, to the minute.
        recent = (int(time.time()) - 7200) // 60 * 60
        os.utime(os.path.join(self.home, 'sub/data.bin'), (recent, recent))
        self.client(['wget', '-q', '-m', '-nH', '-P', os.path.join(self.tmp, 'down'),
                     'ftp://alice:secret@127.0.0.1:%d/' % self.srv.port], cwd=self.tmp, env=self.env)
        down = os.path.join(self.tmp, 'down')
        self.assertEqual(files_of(down), want(TREE))
        self.assertFalse(os.path.exists(os.path.join(down, '.dovra')))
        self.assertEqual(int(os.stat(os.path.join(down, 'sub/data.bin')).st_mtime), recent)


@needs_node_packages('basic-ftp')
class BasicFtpTrees(MirrorCase):
    def test_download_upload_and_remove(self):
        self.put_tree(os.path.join(self.home, 'tree'))
        down = os.path.join(self.tmp, 'down')
        os.makedirs(down)
        self.basic_ftp('down', down, '/tree')
        self.assertEqual(files_of(down), want(TREE))

        up = os.path.join(self.tmp, 'up')
        self.put_tree(up)
        names = self.basic_ftp('up', up, '/copy')
        self.assertEqual(files_of(os.path.join(self.home, 'copy')), want(TREE))
        self.assertEqual(names, ['copy', 'tree'])       # no .dovra among them

        names = self.basic_ftp('remove', self.tmp, '/tree')
        self.assertEqual(names, ['copy'])
        self.assertFalse(os.path.exists(os.path.join(self.home, 'tree')))
        self.assert_password_kept()


@needs_clients('curl')
class CurlSiteChmod(MirrorCase):
    def test_quote_site_chmod(self):
        write_tree(self.home, {'f.txt': b'f'})
        for mode in (0o640, 0o600):
            self.client(['curl', '-sS', '--max-time', '30', '-Q', 'SITE CHMOD %o f.txt' % mode,
                         '-o', os.devnull, 'ftp://alice:secret@127.0.0.1:%d/f.txt' % self.srv.port])
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.home, 'f.txt')).st_mode), mode)
        # A refused one makes curl fail, as it should.
        p = self.client(['curl', '-sS', '--max-time', '30', '-Q', 'SITE CHMOD 600 missing',
                         'ftp://alice:secret@127.0.0.1:%d/' % self.srv.port], expect=None)
        self.assertNotEqual(p.returncode, 0)


class BusyRetried(MirrorCase):
    """One connection per address beyond the reserve: the client's first
    connection gets 421 while another is open, and it tries again."""

    CONFIG = {'extended_commands': 1, 'max_conns_per_ip': 2, 'reserved_ips': 1}

    def release_after_busy(self):
        """Holds a connection until the server has sent a busy reply, then
        hangs it up; returns the thread doing so."""
        blocker = Raw(self.srv.port)
        self.addCleanup(blocker.close)
        start = len(self.srv.log())

        def wait_and_release():
            wait_until(lambda: '>> 421 dovra server is busy.' in self.srv.log()[start:], 60)
            blocker.close()
        t = threading.Thread(target=wait_and_release)
        t.start()
        self.addCleanup(t.join, 70)
        return t

    @needs_clients('lftp')
    def test_lftp_retries(self):
        write_tree(self.home, {'f.txt': b'after the busy reply'})
        t = self.release_after_busy()
        out = self.lftp('cat f.txt', settings=BASE_LFTP.replace('net:max-retries 1', 'net:max-retries 10'))
        t.join(70)
        self.assertEqual(out, 'after the busy reply')
        self.assertIn('>> 421 dovra server is busy.', self.srv.log())

    @needs_clients('rclone')
    def test_rclone_retries(self):
        write_tree(self.home, {'f.txt': b'after the busy reply'})
        t = self.release_after_busy()
        p = self.client(['rclone', '--low-level-retries', '20', '--retries', '3', '--contimeout', '10s',
                         '--timeout', '30s', '--checkers', '1', '--transfers', '1', 'cat', ':ftp:f.txt'],
                        env=self.rclone_env())
        t.join(70)
        self.assertEqual(p.stdout, b'after the busy reply')
        self.assertIn('>> 421 dovra server is busy.', self.srv.log())


@needs_clients('lftp')
class MirrorWithoutExtendedCommands(MirrorCase):
    """extended_commands absent: as the basic set always listed, without any
    dot name, so a mirror leaves them behind and a recursive delete stops at
    the folders that hold them."""

    CONFIG = None

    def test_dot_files_left_behind(self):
        self.put_tree(self.home)
        down = os.path.join(self.tmp, 'down')
        self.lftp('set ftp:list-empty-ok yes; mirror / %s' % down)
        self.assertEqual(files_of(down), want({k: v for k, v in TREE.items()
                                               if not re.search(r'(^|/)\.', k)}))
        self.lftp('rm -r /sub', expect=1)
        self.assertTrue(os.path.exists(os.path.join(self.home, 'sub/.keep')))


if __name__ == '__main__':
    unittest.main()
