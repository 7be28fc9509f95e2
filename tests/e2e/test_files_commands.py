"""The virtual tree and the commands that work on names: CWD, CDUP, PWD,
MKD, RMD, DELE, RNFR, RNTO, SIZE and MDTM, and the confinement of every
command to the user's home."""

import calendar
import os
import unittest

import ftpdata
from harness import DovraCase, md5_hex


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
            ('MKD new', (257, '"/new" created.'), 'new', None),
            ('MKD new', (550, 'failed.'), 'new', None),          # exists
            ('XMKD no/such/parent', (550, 'failed.'), None, 'no'),
            ('XMKD new/sub', (257, '"/new/sub" created.'), 'new/sub', None),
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

    def test_mkd_names_the_new_directory(self):
        r = self.r
        r.cmd('CWD full')
        # (argument, wire reply): the normalised virtual path, quoted as PWD
        # quotes it; a quotation mark in the name is sent as it is.
        cases = [
            ('one', b'257 "/full/one" created.\r\n'),
            ('/two//', b'257 "/two" created.\r\n'),
            ('say "hi"', b'257 "/full/say "hi"" created.\r\n'),
            ('\\back', b'257 "/full/back" created.\r\n'),
            ('../up.', b'257 "/up" created.\r\n'),
            ('caf\u00e9 \u65e5\u672c', '257 "/full/caf\u00e9 \u65e5\u672c" created.\r\n'.encode()),
        ]
        for arg, wire in cases:
            self.assertEqual(r.cmd('MKD ' + arg)[2], wire, arg)
        self.assertTrue(os.path.isdir(self.home('full/say "hi"')))
        self.assertTrue(os.path.isdir(self.home('up')))
        self.assertTrue(os.path.isdir(self.home('full/caf\u00e9 \u65e5\u672c')))
        # With UTF-8 off, a name in the local code page comes back as its bytes.
        self.assertEqual(r.cmd('OPTS UTF8 OFF')[0], 200)
        self.assertEqual(r.cmd(b'XMKD /l\xe4tin1')[2], b'257 "/l\xe4tin1" created.\r\n')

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


def snapshot(top):
    """relative path -> file bytes (None for a directory) below top."""
    out = {}
    for base, dirs, files in os.walk(top):
        for name in dirs + files:
            p = os.path.join(base, name)
            out[os.path.relpath(p, top)] = None if os.path.isdir(p) else read_bytes(p)
    return out


class PasswordFile(DovraCase):
    """An account without a password file cannot give itself one; an account
    with one may change it."""
    USERS = {'anonymous': None, 'open': None, 'alice': 'secret'}
    FILES = {
        'anonymous/plain.txt': b'p',
        'anonymous/sub/inner.txt': b'i',
        'open/.dovra/readme': b'made by the administrator',
        'open/sub/inner.txt': b'i',
        'open/plain.txt': b'p',
    }

    def test_open_account_never_gets_a_password_file(self):
        for user in ('anonymous', 'open'):
            with self.subTest(user=user):
                home = self.srv.path(user)
                before = snapshot(home)
                r = self.raw()
                r.login(user)
                r.cmd('CWD sub')
                refused = [
                    ('MKD /.dovra', (550, 'failed.')),
                    ('XMKD ../.dovra', (550, 'failed.')),
                    ('MKD /sub/../.dovra/', (550, 'failed.')),
                    ('MKD /./.dovra', (550, 'failed.')),
                    ('RMD /.dovra', (550, 'failed.')),
                    ('XRMD /.dovra.', (550, 'failed.')),
                    ('DELE /.dovra/readme', (550, 'failed.')),
                    ('RNFR /.dovra', (550, 'failed.')),
                    ('RNFR /.dovra/readme', (550, 'failed.')),
                ]
                for cmd, reply in refused:
                    self.assertEqual(r.cmd(cmd)[:2], reply, cmd)
                r.cmd('CWD /')
                for cmd in ('MKD \\.dovra', 'MKD ./.dovra', 'MKD .dovra'):
                    self.assertEqual(r.cmd(cmd)[:2], (550, 'failed.'), cmd)
                self.assertEqual(r.cmd('RNFR plain.txt')[0], 350)
                for target in ('.dovra', './.dovra/password', 'sub/../.dovra'):
                    self.assertEqual(r.cmd('RNTO ' + target)[:2], (550, 'failed.'), target)
                # A refused RNFR forgets the source before it: the RNTO meant
                # for it must not move plain.txt.
                self.assertEqual(r.cmd('RNFR .dovra')[:2], (550, 'failed.'))
                self.assertEqual(r.cmd('RNTO moved')[:2], (550, 'failed.'))
                self.assertEqual(r.cmd('RNFR plain.txt')[0], 350)
                for verb, name in (('STOR', '.dovra/password'), ('APPE', './.dovra/password'),
                                   ('STOR', 'sub/../.dovra/password'), ('STOR', '\\.dovra\\password')):
                    sock = ftpdata.pasv(r)
                    self.assertEqual(r.cmd('%s %s' % (verb, name))[:2], (550, 'failed to open file.'),
                                     (verb, name))
                    sock.close()
                self.assertEqual(snapshot(home), before)
                # Only the top-level name is kept: the same name deeper down,
                # and names that merely begin with it, are ordinary.
                self.assertEqual(r.cmd('MKD sub/.dovra')[:2], (257, '"/sub/.dovra" created.'))
                self.assertEqual(r.cmd('MKD .dovrax')[:2], (257, '"/.dovrax" created.'))
                self.assertEqual(ftpdata.store(r, 'sub/.dovra/password', b'x')[1][0], 226)
                self.assertEqual(r.cmd('RNTO .dovra.d')[:2], (250, 'RNTO ok.'))
                # Still open to everyone.
                self.assertEqual(self.raw().cmd('USER ' + user)[0], 230)

    def test_account_with_a_password_keeps_its_file_in_reach(self):
        r = self.raw()
        r.login('alice', 'secret')
        self.assertEqual(r.cmd('MKD .dovra/keys')[:2], (257, '"/.dovra/keys" created.'))
        self.assertEqual(r.cmd('RMD ./.dovra/keys')[:2], (250, 'ok.'))
        self.assertEqual(ftpdata.store(r, '.dovra/notes', b'n')[1][0], 226)
        self.assertEqual(r.cmd('RNFR .dovra/notes')[0], 350)
        self.assertEqual(r.cmd('RNTO .dovra/notes2')[:2], (250, 'RNTO ok.'))
        self.assertEqual(r.cmd('DELE .dovra/notes2')[:2], (250, 'ok.'))
        new = md5_hex('changed') + '\n'
        self.assertEqual(ftpdata.store(r, '.dovra/password', new.encode())[1][:2], (226, 'ok.'))
        fresh = self.raw()
        self.assertEqual(fresh.cmd('USER alice')[0], 331)
        self.assertEqual(fresh.cmd('PASS changed')[0], 230)
        # Deleting the file opens the account; from then on it is guarded.
        self.assertEqual(r.cmd('DELE .dovra/password')[:2], (250, 'ok.'))
        self.assertEqual(r.cmd('RMD .dovra')[:2], (550, 'failed.'))
        self.assertEqual(ftpdata.store(r, '.dovra/password', new.encode())[0][:2],
                         (550, 'failed to open file.'))
        self.assertEqual(self.raw().cmd('USER alice')[0], 230)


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


class RenameRefusals(DovraCase):
    USERS = {'alice': 'secret', 'bob': None, 'carol': None}
    CONFIG = {'read_only_users': 'carol'}
    FILES = {'alice/own.txt': b'a', 'bob/mine.txt': b'b', 'carol/mine.txt': b'c'}

    def test_refused_rnfr_forgets_the_last_source(self):
        self.srv.write_file('alice/' + 'd/' * 300 + 'deep.txt', b'deep')
        # (user, refused RNFR argument, reply); each follows a good RNFR.
        cases = [
            ('bob', '.dovra', (550, 'failed.')),              # guard
            ('carol', 'mine.txt', (550, 'failed.')),           # read-only account
            ('bob', 'x' * 1100, (550, 'failed.')),             # cut argument
            ('alice', 'd/' * 300 + 'deep.txt', (550, 'failed.')),  # path too long
            ('bob', '', (500, 'RNFR not implemented.')),
        ]
        for user, arg, reply in cases:
            with self.subTest(arg[:20], user=user):
                r = self.raw()
                r.login(user, 'secret' if user == 'alice' else None)
                if user == 'alice':
                    r.cmd('CWD ' + 'd/' * 200)
                source = 'own.txt' if user == 'alice' else 'mine.txt'
                if user == 'carol':
                    # The source comes from a writing account; the read-only
                    # one refuses RNFR; back to the first, RNTO finds no
                    # source.
                    r.login('bob')
                    self.assertEqual(r.cmd('RNFR /mine.txt')[0], 350)
                    r.login('carol')
                else:
                    self.assertEqual(r.cmd('RNFR /' + source)[0], 350)
                self.assertEqual(r.cmd(('RNFR ' + arg).rstrip())[:2], reply)
                if user == 'carol':
                    r.login('bob')
                self.assertEqual(r.cmd('RNTO /moved')[:2], (550, 'failed.'))
                owner = 'bob' if user == 'carol' else user
                self.assertTrue(os.path.exists(self.srv.path('%s/%s' % (owner, source))))
                r.close()


if __name__ == '__main__':
    unittest.main()
