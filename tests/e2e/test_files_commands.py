"""The virtual tree and the commands that work on names: CWD, CDUP, PWD,
MKD, RMD, DELE, RNFR, RNTO, SIZE and MDTM, and the confinement of every
command to the user's home."""

import calendar
import os
import unittest

import ftpdata
from harness import DovraCase


class Navigation(DovraCase):
    FILES = {
        'alice/a/b/file': b'x',
        'alice/a/c/.keep': b'',
        'alice/x/a/.keep': b'',
        'alice/etc/.keep': b'',
        'alice/plain': b'p',
        'alice/name/.keep': b'',
    }

    def test_cwd_normalises_the_path(self):
        r = self.raw()
        r.login('alice', 'secret')
        self.assertEqual(r.cmd('PWD')[:2], (257, '"/"'))
        # (argument, cwd afterwards); each step starts where the last ended.
        steps = [
            ('a', '/a'),
            ('b', '/a/b'),
            ('..', '/a'),
            ('/', '/'),
            ('a\\b', '/a/b'),
            ('/', '/'),
            ('a//b/', '/a/b'),
            ('/a/b/../c', '/a/c'),
            ('../../../../etc', '/etc'),        # ".." stops at the top
            ('/x', '/x'),
            ('\\a', '/x/a'),                    # a leading backslash is relative
            ('/a', '/a'),
            ('/name. . ', '/name'),             # trailing dots and blanks go
            ('/a/./b', '/a/./b'),
            ('/..', '/'),
            ('/.. .', '/'),                     # not the parent of the home
        ]
        for arg, cwd in steps:
            code, text, raw = r.cmd('CWD ' + arg)
            self.assertEqual(raw, ('250 "%s" ok.\r\n' % cwd).encode(), arg)
            self.assertEqual(r.cmd('XPWD')[1], '"%s"' % cwd, arg)
        # CDUP climbs one level and stops at the root.
        r.cmd('CWD /a/b')
        for cwd in ('/a', '/', '/'):
            self.assertEqual(r.cmd('CDUP')[:2], (250, '"%s" ok.' % cwd))

    def test_cwd_failures_leave_the_directory(self):
        r = self.raw()
        r.login('alice', 'secret')
        r.cmd('CWD a')
        for arg in ('/plain', 'missing', '/a/b/file'):
            self.assertEqual(r.cmd('CWD ' + arg)[:2], (550, 'failed.'), arg)
            self.assertEqual(r.cmd('PWD')[1], '"/a"')
        # The real directory did not move either: a relative name still
        # resolves below /a.
        self.assertEqual(r.cmd('SIZE b/file')[:2], (213, '1'))
        self.assertEqual(r.cmd('CWD')[:2], (500, 'CWD not implemented.'))


class Commands(DovraCase):
    FILES = {
        'alice/a.txt': b'hello',
        'alice/b.txt': b'world',
        'alice/full/inner': b'i',
        'alice/empty': b'',
    }

    def setUp(self):
        super().setUp()
        self.r = self.raw()
        self.r.login('alice', 'secret')

    def home(self, rel=''):
        return os.path.join(self.srv.path('alice'), rel)

    def test_directory_and_file_commands(self):
        r = self.r
        # (command, reply, a path that must exist afterwards or None,
        #  a path that must not)
        cases = [
            ('MKD new', (250, 'ok.'), 'new', None),
            ('MKD new', (550, 'failed.'), 'new', None),          # exists
            ('XMKD no/such/parent', (550, 'failed.'), None, 'no'),
            ('XMKD new/sub', (250, 'ok.'), 'new/sub', None),
            ('RMD new', (550, 'failed.'), 'new/sub', None),      # not empty
            ('XRMD new/sub', (250, 'ok.'), None, 'new/sub'),
            ('RMD new', (250, 'ok.'), None, 'new'),
            ('RMD missing', (550, 'failed.'), None, None),
            ('RMD a.txt', (550, 'failed.'), 'a.txt', None),      # a file
            ('DELE full', (550, 'failed.'), 'full/inner', None), # a directory
            ('DELE missing', (550, 'failed.'), None, None),
            ('DELE b.txt', (250, 'ok.'), None, 'b.txt'),
        ]
        for cmd, reply, present, absent in cases:
            self.assertEqual(r.cmd(cmd)[:2], reply, cmd)
            if present:
                self.assertTrue(os.path.exists(self.home(present)), cmd)
            if absent:
                self.assertFalse(os.path.exists(self.home(absent)), cmd)
        for cmd in ('MKD', 'RMD', 'DELE', 'RNFR', 'RNTO', 'SIZE', 'MDTM', 'RETR', 'STOR', 'APPE'):
            self.assertEqual(r.cmd(cmd)[:2], (500, '%s not implemented.' % cmd))

    def test_rename(self):
        r = self.r
        self.assertEqual(r.cmd('RNTO x')[:2], (550, 'failed.'))     # no RNFR yet
        self.assertEqual(r.cmd('RNFR a.txt')[:2],
                         (350, 'rename from %s.' % self.home('a.txt')))
        self.assertEqual(r.cmd('RNTO b.txt')[:2], (550, 'failed.'))  # never replaces
        self.assertEqual(read_bytes(self.home('a.txt')), b'hello')
        self.assertEqual(read_bytes(self.home('b.txt')), b'world')
        self.assertEqual(r.cmd('RNTO full/moved')[:2], (250, 'RNTO ok.'))
        self.assertTrue(os.path.exists(self.home('full/moved')))
        self.assertFalse(os.path.exists(self.home('a.txt')))
        # The source is remembered: a second RNTO tries it again and fails.
        self.assertEqual(r.cmd('RNTO again')[:2], (550, 'failed.'))
        # A directory moves too; RNFR of a missing name is still 350.
        r.cmd('RNFR full')
        self.assertEqual(r.cmd('RNTO dir2')[:2], (250, 'RNTO ok.'))
        self.assertTrue(os.path.isdir(self.home('dir2')))
        self.assertEqual(r.cmd('RNFR ghost')[0], 350)
        self.assertEqual(r.cmd('RNTO g2')[:2], (550, 'failed.'))

    def test_size_and_mdtm(self):
        r = self.r
        big = self.home('big')
        with open(big, 'wb') as f:
            f.truncate(5 * 1024 ** 3)  # sparse; beyond 32 bits
        stamp = calendar.timegm((2024, 1, 5, 14, 30, 12))
        os.utime(self.home('a.txt'), (stamp, stamp))
        cases = [
            ('SIZE a.txt', (213, '5')),
            ('SIZE empty', (213, '0')),
            ('SIZE big', (213, str(5 * 1024 ** 3))),
            ('SIZE full', (550, 'failed.')),
            ('SIZE missing', (550, 'failed.')),
            ('MDTM a.txt', (213, '20240105143012')),   # UTC
            ('MDTM missing', (550, 'failed.')),
        ]
        for cmd, reply in cases:
            self.assertEqual(r.cmd(cmd)[:2], reply, cmd)
        self.assertRegex(r.cmd('MDTM full')[1], r'^\d{14}$')
        r.cmd('REST 5368709100')
        data, first, last = ftpdata.retr(r, 'big')
        self.assertEqual((len(data), last[0]), (20, 226))
        self.assertEqual(data, b'\0' * 20)

    def test_paths_that_would_be_cut_are_never_acted_on(self):
        r = self.r
        os.mkdir(self.home('victim'))
        # Cut at 1,023 characters this would read "//victim///..." = "victim".
        arg = 'victim' + '/' * 1017 + 'x'
        for cmd in ('RMD', 'DELE', 'CWD', 'RNFR'):
            self.assertEqual(r.cmd('%s %s' % (cmd, arg))[:2], (550, 'failed.'), cmd)
        self.assertTrue(os.path.isdir(self.home('victim')))
        self.assertEqual(r.cmd('PWD')[1], '"/"')
        # An absolute argument is not cut as such, but its real path is.
        self.assertEqual(r.cmd('MKD /' + 'd' * 1023)[:2], (550, 'failed.'))
        self.assertEqual(r.cmd('NOOP')[0], 200)


def read_bytes(path):
    with open(path, 'rb') as f:
        return f.read()


class Confinement(DovraCase):
    USERS = {'alice': 'secret', 'bob': None}
    FILES = {
        'secret.txt': b'root level',
        'bob/mine.txt': b'bob',
        'alice/own.txt': b'alice',
    }

    def tree(self):
        out = {}
        for base, dirs, files in os.walk(self.srv.root):
            for name in dirs + files:
                p = os.path.join(base, name)
                out[os.path.relpath(p, self.srv.root)] = (
                    None if os.path.isdir(p) else read_bytes(p))
        return out

    def test_nothing_outside_the_home_is_reachable(self):
        before = self.tree()
        r = self.raw()
        r.login('alice', 'secret')
        names = ['../secret.txt', '../../secret.txt', '/../secret.txt', '..\\secret.txt',
                 '../bob/mine.txt', '/../../bob/mine.txt', '.. ./secret.txt']
        for name in names:
            for cmd in ('SIZE', 'MDTM', 'DELE', 'RMD', 'CWD'):
                self.assertEqual(r.cmd('%s %s' % (cmd, name))[0], 550, (cmd, name))
            sock = ftpdata.pasv(r)
            self.assertEqual(r.cmd('RETR ' + name)[0], 550, name)
            sock.close()
        self.assertEqual(r.cmd('CWD ../..')[1], '"/" ok.')

        # RNFR/RNTO in both directions end inside the home.
        r.cmd('RNFR ../bob/mine.txt')
        self.assertEqual(r.cmd('RNTO stolen')[0], 550)
        r.cmd('RNFR own.txt')
        self.assertEqual(r.cmd('RNTO ../bob/planted.txt')[0], 550)  # no such dir in the home
        self.assertEqual(r.cmd('RNTO ../../planted.txt')[:2], (250, 'RNTO ok.'))
        os.rename(self.srv.path('alice/planted.txt'), self.srv.path('alice/own.txt'))

        # Uploads and new directories land below the home.
        for name in ('../escape.txt', '../../bob/escape.txt'):
            ftpdata.store(r, name, b'data')
        r.cmd('MKD ../newdir')
        self.assertTrue(os.path.isdir(self.srv.path('alice/newdir')))
        self.assertTrue(os.path.exists(self.srv.path('alice/escape.txt')))
        # A listing of ".." is the home itself.
        lines, _, last = ftpdata.listing(r, '../..')
        self.assertEqual(last[0], 226)
        self.assertNotIn(b'secret.txt', lines)
        self.assertNotIn(b'bob', lines)
        self.assertIn(b'own.txt', lines)

        after = self.tree()
        outside = lambda t: {k: v for k, v in t.items() if not k.startswith('alice')}
        self.assertEqual(outside(after), outside(before))

    def test_rename_source_does_not_survive_a_change_of_user(self):
        r = self.raw()
        r.login('alice', 'secret')
        self.assertEqual(r.cmd('RNFR own.txt')[0], 350)
        r.login('bob')
        self.assertEqual(r.cmd('RNTO taken.txt')[:2], (550, 'failed.'))
        self.assertTrue(os.path.exists(self.srv.path('alice/own.txt')))
        self.assertFalse(os.path.exists(self.srv.path('bob/taken.txt')))


if __name__ == '__main__':
    unittest.main()
