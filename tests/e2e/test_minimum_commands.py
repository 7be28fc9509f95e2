"""The rest of RFC 959's minimum implementation and its optional commands
with extended_commands on (MODE, STRU, ALLO, STAT, HELP, REIN, ACCT, SMNT,
STOU, SITE HELP and SITE CHMOD), FEAT and OPTS before login, and the busy
reply's code; over raw sockets, and with the setting absent as before."""

import os
import re
import stat
import unittest

import ftpdata
from harness import DovraCase, Raw, Server
from tlsraw import TlsCase

NEW_WORDS = ['MODE S', 'STRU F', 'ALLO 10', 'STAT', 'STAT /', 'HELP', 'REIN', 'ACCT x', 'SMNT /',
             'STOU', 'SITE HELP', 'SITE CHMOD 644 f.txt']


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class MinimumCommands(DovraCase):
    CONFIG = {'extended_commands': 1, 'read_only_users': 'viewer'}
    USERS = {'alice': 'secret', 'bob': None, 'viewer': None}
    FILES = {
        'alice/f.txt': b'file',
        'alice/sub/g.txt': b'gg',
        'alice/sub/.dot': b'.',
        'bob/.dovra/notes': b'no password here',
        'viewer/v.txt': b'v',
    }

    def setUp(self):
        super().setUp()
        self.r = self.raw()
        self.r.login('alice', 'secret')

    def home(self, rel=''):
        return os.path.join(self.srv.path('alice'), rel)

    def test_simple_replies(self):
        cases = [
            ('MODE S', b'200 mode set to S.\r\n'),
            ('MODE s', b'200 mode set to S.\r\n'),
            ('MODE B', b'504 only mode S is served.\r\n'),
            ('MODE C', b'504 only mode S is served.\r\n'),
            ('MODE', b'504 only mode S is served.\r\n'),
            ('STRU F', b'200 structure set to F.\r\n'),
            ('STRU R', b'504 only structure F is served.\r\n'),
            ('STRU P', b'504 only structure F is served.\r\n'),
            ('ALLO 1000', b'202 no storage allocation is needed.\r\n'),
            ('ALLO 1000 R 10', b'202 no storage allocation is needed.\r\n'),
            ('REIN', b'502 REIN not implemented.\r\n'),
            ('ACCT billing', b'502 ACCT not implemented.\r\n'),
            ('SMNT /other', b'502 SMNT not implemented.\r\n'),
            ('SITE EXEC ls', b'502 SITE EXEC not implemented.\r\n'),
            ('SITE', b'502 SITE not implemented.\r\n'),
            ('SITE HELP', b'214-SITE commands served:\r\n214- CHMOD HELP\r\n214 SITE HELP ok.\r\n'),
            ('site help', b'214-SITE commands served:\r\n214- CHMOD HELP\r\n214 SITE HELP ok.\r\n'),
        ]
        for line, want in cases:
            self.assertEqual(self.r.cmd(line)[2], want, line)
        # REIN changes nothing: the session is still logged in.
        self.assertEqual(self.r.cmd('PWD')[0], 257)

    def test_help_names_every_command_served(self):
        code, text, raw = self.r.cmd('HELP')
        self.assertEqual(code, 214)
        self.assertTrue(raw.endswith(b'214 help ok.\r\n'), raw)
        words = text.split()
        for w in ('USER', 'PASS', 'RETR', 'STOR', 'APPE', 'MLSD', 'MLST', 'NLST', 'MODE', 'STRU', 'ALLO',
                  'STAT', 'HELP', 'STOU', 'SITE', 'FEAT', 'ABOR', 'SIZE', 'MDTM', 'EPSV', 'EPRT'):
            self.assertEqual(words.count(w), 1, w)
        self.assertEqual(self.r.cmd('HELP SITE')[0], 214)

    def test_status(self):
        code, text, raw = self.r.cmd('STAT')
        self.assertEqual(code, 211)
        self.assertTrue(raw.startswith(b'211-dovra status:\r\n'), raw)
        self.assertTrue(raw.endswith(b'211 end of status.\r\n'), raw)
        self.assertIn(' logged in as alice', text)
        self.assertIn(' data type binary', text)
        self.assertIn(' no data connection prepared', text)
        self.assertIn(' UTF-8 names on', text)
        sock = ftpdata.pasv(self.r)
        self.addCleanup(sock.close)
        port = sock.getpeername()[1]
        self.assertIn(' passive data connection listening on port %d' % port, self.r.cmd('STAT')[1])
        act = ftpdata.Active()
        self.addCleanup(act.close)
        self.assertEqual(self.r.cmd('PORT ' + act.port_arg)[0], 200)
        self.assertIn(' active data connection to 127.0.0.1:%d prepared' % act.sock.getsockname()[1],
                      self.r.cmd('STAT')[1])
        self.r.cmd('OPTS UTF8 OFF')
        self.assertIn(' UTF-8 names off', self.r.cmd('STAT')[1])

    def test_status_of_a_path_lists_it_on_the_control_connection(self):
        list_lines = {}
        for arg in ('sub', '-la sub', 'f.txt', '/', 'missing'):
            data, _, _ = ftpdata.listing(self.r, arg)
            list_lines[arg] = data
        for arg, data in list_lines.items():
            self.r.send('STAT %s\r\n' % arg)
            want = b'213-status of %s:\r\n' % arg.encode() + data + b'213 end of status.\r\n'
            got = b''
            while not got.endswith(b'213 end of status.\r\n'):
                got += self.r._line()
            self.assertEqual(got, want, arg)
        self.assertIn(b' .dot\r\n', list_lines['-la sub'])
        # The control connection goes on as before.
        self.assertEqual(self.r.cmd('NOOP')[0], 200)
        self.assertEqual(self.r.cmd('STAT ../../../..')[0], 213)

    def test_stou_chooses_a_new_name_in_the_current_directory(self):
        names = []
        for cwd in ('/', '/sub'):
            self.assertEqual(self.r.cmd('CWD ' + cwd)[0], 250)
            for i in range(2):
                sock = ftpdata.pasv(self.r)
                first = self.r.cmd('STOU')
                m = re.match(rb'^150 FILE: (stou\.[0-9a-f]{12})\r\n$', first[2])
                self.assertTrue(m, first)
                sock.sendall(b'unique %d' % i)
                sock.close()
                self.assertEqual(self.r.reply()[2], b'226 ok.\r\n')
                name = m.group(1).decode()
                with open(self.home(os.path.join(cwd.lstrip('/'), name)), 'rb') as f:
                    self.assertEqual(f.read(), b'unique %d' % i)
                names.append(name)
        self.assertEqual(len(set(names)), 4)
        self.assertEqual(self.r.cmd('STOU')[:2], (500, 'PASV or PORT first.'))

    def test_site_chmod(self):
        f = self.home('f.txt')
        cases = [
            ('SITE CHMOD 640 f.txt', 200, 0o640),
            ('SITE CHMOD 0600 /f.txt', 200, 0o600),
            ('SITE chmod 4755 f.txt', 200, 0o755),     # never setuid
            ('SITE CHMOD 7777 f.txt', 200, 0o777),     # nor setgid or sticky
            ('SITE CHMOD 644 ../../f.txt', 200, 0o644),
            ('SITE CHMOD 9 f.txt', 550, 0o644),
            ('SITE CHMOD 12345 f.txt', 550, 0o644),
            ('SITE CHMOD u+x f.txt', 550, 0o644),
            ('SITE CHMOD 600', 550, 0o644),
            ('SITE CHMOD', 550, 0o644),
            ('SITE CHMOD 600 missing', 550, 0o644),
        ]
        for line, code, mode in cases:
            self.assertEqual(self.r.cmd(line)[0], code, line)
            self.assertEqual(mode_of(f), mode, line)
        self.assertEqual(self.r.cmd('SITE CHMOD 700 sub')[2], b'200 SITE CHMOD ok.\r\n')
        self.assertEqual(mode_of(self.home('sub')), 0o700)
        # The home itself is the account.
        before = mode_of(self.home())
        self.assertEqual(self.r.cmd('SITE CHMOD 000 /')[2], b'550 failed.\r\n')
        self.assertEqual(mode_of(self.home()), before)
        # An account with a password may change its own file.
        self.assertEqual(self.r.cmd('SITE CHMOD 600 .dovra/password')[0], 200)
        self.assertEqual(mode_of(self.home('.dovra/password')), 0o600)

    def test_site_chmod_refused_where_writes_are(self):
        bob = self.raw()
        bob.login('bob')
        dovra = self.srv.path('bob/.dovra')
        before = mode_of(dovra)
        for line in ('SITE CHMOD 700 .dovra', 'SITE CHMOD 600 .dovra/notes', 'SITE CHMOD 700 ./.dovra'):
            self.assertEqual(bob.cmd(line)[2], b'550 failed.\r\n', line)
        self.assertEqual(mode_of(dovra), before)
        viewer = self.raw()
        viewer.login('viewer')
        before = mode_of(self.srv.path('viewer/v.txt'))
        self.assertEqual(viewer.cmd('SITE CHMOD 600 v.txt')[2], b'550 failed.\r\n')
        self.assertEqual(mode_of(self.srv.path('viewer/v.txt')), before)
        self.assertEqual(viewer.cmd('SITE HELP')[0], 214)
        sock = ftpdata.pasv(viewer)
        self.addCleanup(sock.close)
        self.assertEqual(viewer.cmd('STOU')[2], b'550 failed to open file.\r\n')

    def test_before_login(self):
        r = self.raw()
        # Clients ask for the features, and switch UTF-8 on, before USER.
        r.send('FEAT\r\n')
        feat = r.reply()
        self.assertEqual(feat[0], 211)
        self.assertIn(b' MLST ', feat[2])
        self.assertEqual(r.cmd('OPTS UTF8 ON')[2], b'200 utf8 on.\r\n')
        self.assertEqual(r.cmd('OPTS UTF8 OFF')[2], b'200 utf8 off.\r\n')
        self.assertEqual(r.cmd('OPTS MLST type;')[0], 500)
        for line in NEW_WORDS:
            self.assertEqual(r.cmd(line)[2], b'530 please login with USER and PASS.\r\n', line)


class MinimumCommandsAbsent(DovraCase):
    """Without extended_commands: each new word unrecognized, FEAT and OPTS
    behind the login gate, the busy reply with code 500."""

    FILES = {'alice/f.txt': b'file'}

    def test_words_unrecognized_and_nothing_changed(self):
        r = self.raw()
        self.assertEqual(r.cmd('FEAT')[2], b'530 please login with USER and PASS.\r\n')
        self.assertEqual(r.cmd('OPTS UTF8 ON')[2], b'530 please login with USER and PASS.\r\n')
        r.login('alice', 'secret')
        before = mode_of(self.srv.path('alice/f.txt'))
        sock = ftpdata.pasv(r)
        self.addCleanup(sock.close)
        for line in NEW_WORDS:
            word = line.split()[0]
            self.assertEqual(r.cmd(line)[2], b'500 syntax error. command %s unrecognized.\r\n' % word.encode(),
                             line)
        self.assertEqual(mode_of(self.srv.path('alice/f.txt')), before)
        self.assertEqual(sorted(os.listdir(self.srv.path('alice'))), ['.dovra', 'f.txt'])


class StatusOverTls(TlsCase):
    """STAT names TLS once the control connection speaks it, and the lines
    of STAT of a path travel inside the TLS session as every reply does."""

    CONFIG = {'extended_commands': 1}
    FILES = {'alice/sub/g.txt': b'gg'}

    def test_status_lines_under_tls(self):
        plain = self.tls_raw()
        plain.login('alice', 'secret')
        self.assertNotIn('TLS', plain.cmd('STAT')[1])
        r = self.tls_raw()
        r.starttls()
        r.login('alice', 'secret')
        self.assertIn(' TLS on the control connection, data connections in the clear', r.cmd('STAT')[1])
        self.assertEqual(r.cmd('PBSZ 0')[0], 200)
        self.assertEqual(r.cmd('PROT P')[0], 200)
        self.assertIn(' TLS on the control and the data connections', r.cmd('STAT')[1])
        r.send('STAT sub\r\n')
        got = b''
        while not got.endswith(b'213 end of status.\r\n'):
            got += r._line()
        self.assertRegex(got, rb'^213-status of sub:\r\n-\S+ 0001 +0 +0 +2 .* g\.txt\r\n213 end of status\.\r\n$')
        self.assertEqual(r.cmd('NOOP')[0], 200)


class BusyCode(unittest.TestCase):
    def test_busy_reply(self):
        # max_conns 2 less a reserve of 1: the second connection is busy.
        for extended, code in ((None, b'500'), (1, b'421')):
            with self.subTest(extended=extended):
                srv = Server(config={'max_conns': 2, 'reserved_ips': 1, 'extended_commands': extended})
                self.addCleanup(srv.cleanup)
                srv.start()
                with Raw(srv.port) as first:
                    self.assertEqual(first.greeting[0], 220)
                    with Raw(srv.port, greet=False) as second:
                        self.assertEqual(second.read_all(),
                                         code + b'-dovra server is busy.\r\n' + code
                                         + b' please try it later...\r\n')


if __name__ == '__main__':
    unittest.main()
