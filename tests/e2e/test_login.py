"""Login end to end: user names, homes, password files and every state
change of USER and PASS."""

import os
import pwd
import unittest

import ftpdata
from harness import DovraCase, Raw, Server, md5_hex

LONG = 'u' * 70
DIGEST = md5_hex('right')


class LoginTest(DovraCase):
    USERS = {
        'anonymous': None,
        'alice': 'secret',
        'bob': None,
        'u' * 63: None,
        'empty_pw': '',
    }

    def setUp(self):
        super().setUp()
        # Password files in the shapes an operator may leave them.
        variants = {
            'crlf': DIGEST + '\r\n',
            'comment': '  \t' + DIGEST + ' set by admin\n',
            'upper': DIGEST.upper() + '\n',
            'notoken': '   \n',
            'longer': DIGEST + 'ff\n',
        }
        for name, content in variants.items():
            self.srv.add_user(name)
            self.srv.write_file(name + '/.dovra/password', content)
        self.srv.add_user('pwdir')
        os.makedirs(self.srv.path('pwdir/.dovra/password'))
        self.srv.write_file('plainfile', b'not a home')

    def test_user_names(self):
        r = self.raw()
        cases = [
            ('USER', b'230 identified.\r\n'),                 # empty means anonymous
            ('USER bob', b'230 identified.\r\n'),
            ('USER alice', b'331 password required for alice.\r\n'),
            ('USER nobody', b'530 user nobody does not exist.\r\n'),
            ('USER plainfile', b'530 user plainfile does not exist.\r\n'),
            ('USER ' + LONG, ('230 identified.\r\n').encode()),
            ('USER a.b', b'530 incorrect username.\r\n'),
            ('USER ../alice', b'530 incorrect username.\r\n'),
            ('USER a b', b'530 incorrect username.\r\n'),
            ('USER  bob', b'530 incorrect username.\r\n'),
            (b'USER b\xc3\xb6b', b'530 incorrect username.\r\n'),
        ]
        for line, wire in cases:
            with self.subTest(line=line):
                self.assertEqual(r.cmd(line)[2], wire)

    def test_long_name_is_cut_to_63(self):
        r = self.raw()
        self.assertEqual(r.cmd('USER ' + 'v' * 70)[2],
                         ('530 user %s does not exist.\r\n' % ('v' * 63)).encode())

    def test_refused_name_changes_nothing(self):
        r = self.raw()
        r.login('bob')
        self.assertEqual(r.cmd('USER a/b')[0], 530)
        self.assertEqual(r.cmd('NOOP')[2], b'200 ok\r\n')

    def test_password_states(self):
        r = self.raw()
        steps = [
            ('PASS secret', b'530 not identified.\r\n'),          # before USER
            ('USER nobody', b'530 user nobody does not exist.\r\n'),
            ('PASS secret', b'530 not identified.\r\n'),          # home missing
            ('USER alice', b'331 password required for alice.\r\n'),
            ('NOOP', b'530 please login with USER and PASS.\r\n'),
            ('PASS wrong', b'530 not identified.\r\n'),
            ('NOOP', b'530 please login with USER and PASS.\r\n'),
            ('PASS secret', b'230 identified.\r\n'),
            ('NOOP', b'200 ok\r\n'),
            ('PASS wrong', b'530 not identified.\r\n'),           # stays logged in
            ('NOOP', b'200 ok\r\n'),
            ('PASS secret', b'230 identified.\r\n'),
            ('USER bob', b'230 identified.\r\n'),                 # switch, no password
            ('PASS anything', b'530 not identified.\r\n'),        # no file: never matches
            ('NOOP', b'200 ok\r\n'),
            ('USER alice', b'331 password required for alice.\r\n'),
            ('NOOP', b'530 please login with USER and PASS.\r\n'),  # a new login
        ]
        for line, wire in steps:
            with self.subTest(line=line):
                self.assertEqual(r.cmd(line)[2], wire)

    def test_password_file_shapes(self):
        cases = [
            ('crlf', 'right', 230),
            ('comment', 'right', 230),
            ('upper', 'right', 530),
            ('notoken', '', 530),
            ('longer', 'right', 530),
            ('empty_pw', '', 230),
            ('empty_pw', 'x', 530),
            ('pwdir', '', 530),
        ]
        for user, password, code in cases:
            with self.subTest(user=user, password=password):
                r = self.raw()
                self.assertEqual(r.cmd('USER ' + user)[0], 331)
                self.assertEqual(r.cmd('PASS ' + password)[0], code)
                r.close()

    def test_password_never_reaches_the_log(self):
        r = self.raw()
        r.login('alice', 'secret')
        self.srv.wait_log(r'<< PASS \n')
        self.assertNotIn('secret', self.srv.log())
        self.assertNotIn('secret', self.srv.file_log())

    def test_login_lands_in_the_home(self):
        self.srv.write_file('bob/mine.txt', b'bob')
        r = self.raw()
        r.login('alice', 'secret')
        r.login('bob')
        code, text, _ = r.cmd('PWD')
        self.assertEqual(code, 257)
        self.assertIn('"/"', text)


def run_as(user):
    """A preexec function that makes the child process user's."""
    def drop():
        os.setgroups([])
        os.setgid(user.pw_gid)
        os.setuid(user.pw_uid)
    return drop


@unittest.skipUnless(os.geteuid() == 0, 'needs root to run the server as another user')
class PasswordFileOutOfSight(unittest.TestCase):
    """A server that may not look into a home's .dovra (root made it 0700,
    the server runs as its own user) asks for a password and never accepts
    one; it says why in the log."""

    def test_unseen_password_file_fails_closed(self):
        nobody = pwd.getpwnam('nobody')
        srv = Server(users={'alice': 'secret', 'open': None},
                     files={'alice/a.txt': b'a', 'open/b.txt': b'b'},
                     config={'login_fail_delay': 0})
        self.addCleanup(srv.cleanup)
        for base, dirs, files in os.walk(srv.workdir):
            for name in [base] + [os.path.join(base, n) for n in dirs + files]:
                os.chown(name, nobody.pw_uid, nobody.pw_gid)
        dovra = srv.path('alice/.dovra')
        os.chown(dovra, 0, 0)
        os.chown(os.path.join(dovra, 'password'), 0, 0)
        os.chmod(dovra, 0o700)
        srv.preexec = run_as(nobody)
        srv.start()

        r = Raw(srv.port)
        self.addCleanup(r.close)
        self.assertEqual(r.cmd('USER alice')[:2], (331, 'password required for alice.'))
        for password in ('secret', '', 'anything'):
            self.assertEqual(r.cmd('PASS ' + password)[:2], (530, 'not identified.'), password)
        self.assertEqual(r.cmd('PWD')[0], 530)
        line = 'cannot read password file %s: Permission denied' % os.path.join(dovra, 'password')
        self.assertEqual(srv.log().count(line), 3, srv.log())
        # An account without a password file still opens by name, and still
        # cannot give itself one.
        self.assertEqual(r.cmd('USER open')[:2], (230, 'identified.'))
        self.assertEqual(ftpdata.store(r, '.dovra/password', b'x')[0][:2],
                         (550, 'failed to open file.'))
        self.assertEqual(srv.log().count('cannot read password file'), 3)


if __name__ == '__main__':
    unittest.main()
