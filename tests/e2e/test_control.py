"""The control connection end to end: greeting, the informational commands,
the goodbye, urgent data, garbage and broken clients, and ftplib."""

import ftplib
import re
import socket
import time
import unittest

from harness import DovraCase, Raw, Server, wait_until

FEAT = (b'211-Features:\r\n EPRT\r\n EPSV\r\n MDTM\r\n PASV\r\n REST STREAM\r\n'
        b' SIZE\r\n UTF8\r\n211 End\r\n')


class GreetingTest(unittest.TestCase):
    def greeting(self, files):
        with Server(files=files) as srv:
            r = Raw(srv.port)
            try:
                return r.greeting[2]
            finally:
                r.close()

    def test_default_and_welcome_file(self):
        cases = [
            ({}, b'220 dovra ready.\r\n'),
            ({'dovra.welcome': b''}, b'220 dovra ready.\r\n'),
            ({'dovra.welcome': b'one\r\ntwo\nthree'}, b'220-one\r\n220-two\n220 three\r\n'),
            ({'dovra.welcome': b'hello\n'}, b'220-hello\n220 \r\n'),
        ]
        for files, wire in cases:
            with self.subTest(files=files):
                self.assertEqual(self.greeting(files), wire)

    def test_welcome_too_long_for_a_reply_closes_the_connection(self):
        with Server(files={'dovra.welcome': b'w' * 5000}) as srv:
            with Raw(srv.port, greet=False) as r:
                self.assertEqual(r.read_all(), b'')
            # The server carries on.
            with Raw(srv.port, greet=False) as r:
                self.assertEqual(r.read_all(), b'')
            self.assertTrue(srv.alive())


class CommandsTest(DovraCase):
    def test_informational_commands_need_login(self):
        r = self.raw()
        for line in ('TYPE I', 'SYST', 'NOOP', 'OPTS UTF8 ON', 'FEAT', 'ABOR'):
            with self.subTest(line=line):
                self.assertEqual(r.cmd(line)[2], b'530 please login with USER and PASS.\r\n')

    def test_informational_commands(self):
        r = self.raw()
        r.login('anonymous')
        cases = [
            ('TYPE I', b'200 type set to I.\r\n'),
            ('TYPE', b'200 type set to .\r\n'),
            ('SYST', b'215 UNIX Type: L8\r\n'),
            ('NOOP', b'200 ok\r\n'),
            ('OPTS utf8 on', b'200 utf8 on.\r\n'),
            ('OPTS UTF8', b'500 unrecognized option.\r\n'),
            ('OPTS UTF8 OFF', b'200 utf8 off.\r\n'),
            ('ABOR', b'500 ABOR not implemented.\r\n'),
            ('ABOR x', b'500 ABOR not implemented.\r\n'),
            ('CWD', b'500 CWD not implemented.\r\n'),
            ('HELP', b'500 syntax error. command HELP unrecognized.\r\n'),
        ]
        for line, wire in cases:
            with self.subTest(line=line):
                self.assertEqual(r.cmd(line)[2], wire)
        r.send(b'FEAT\r\n')
        self.assertEqual(r.reply()[2], FEAT)
        self.assertEqual(len(FEAT), 80)

    def test_lines_split_and_joined_across_segments(self):
        r = self.raw()
        for piece in (b'US', b'ER ano', b'nymous\r', b'\nNOOP\nSYST\r\nTY', b'PE I\r\n'):
            r.send(piece)
            time.sleep(0.05)
        replies = [r.reply()[2] for _ in range(4)]
        self.assertEqual(replies, [b'230 identified.\r\n', b'200 ok\r\n',
                                   b'215 UNIX Type: L8\r\n', b'200 type set to I.\r\n'])

    def test_abor_as_urgent_data_keeps_the_session_in_step(self):
        r = self.raw()
        r.login('anonymous')
        # ftplib sends ABOR this way; without SO_OOBINLINE the urgent byte
        # would be lost and the next command would never end.
        r.sock.send(b'ABOR\r\n', socket.MSG_OOB)
        self.assertEqual(r.reply()[2], b'500 ABOR not implemented.\r\n')
        self.assertEqual(r.cmd('NOOP')[2], b'200 ok\r\n')

    def test_quit_and_bye_with_goodbye_file(self):
        self.srv.write_file('dovra.goodbye', b'see you\nsoon')
        for word, login in (('QUIT', True), ('BYE', False)):
            with self.subTest(word=word):
                r = self.raw()
                if login:
                    r.login('alice', 'secret')
                self.assertEqual(r.cmd(word)[2], b'221-see you\n221 soon\r\n')
                self.assertTrue(r.wait_closed())
        self.assertNotIn('timeout connection', self.srv.log())

    def test_ftplib_logs_in_and_out(self):
        ftp = ftplib.FTP()
        ftp.connect(self.srv.host, self.srv.port, timeout=10)
        try:
            self.assertEqual(ftp.getwelcome(), '220 dovra ready.')
            self.assertTrue(ftp.login('alice', 'secret').startswith('230'))
            self.assertEqual(ftp.sendcmd('SYST'), '215 UNIX Type: L8')
            self.assertEqual(ftp.sendcmd('NOOP'), '200 ok')
            with self.assertRaises(ftplib.error_proto):
                ftp.abort()     # urgent ABOR; the 500 is not what ftplib wants
            self.assertEqual(ftp.sendcmd('NOOP'), '200 ok')
            self.assertTrue(ftp.quit().startswith('221'))
        finally:
            ftp.close()
        ftp = ftplib.FTP()
        ftp.connect(self.srv.host, self.srv.port, timeout=10)
        self.assertTrue(ftp.login().startswith('230'))     # anonymous, no PASS
        with self.assertRaises(ftplib.error_perm):
            ftp.sendcmd('USER no.such')
        ftp.quit()


class RobustnessTest(DovraCase):
    def counts_back_to_zero(self):
        self.assertTrue(self.srv.wait_alone(15), 'the counts never went back to zero')

    def test_garbage_bytes_and_long_lines(self):
        r = self.raw()
        garbage = [
            b'\x00\x00\x00\r\n',
            b'\xff\xfe\xfd\xfc NOOP\r\n',
            b'\xff\xf4\xff\xf2ABOR\r\n',    # telnet IP and sync
            b'A' * 100000 + b'\r\n',
            b'NOOP ' + b'\xff' * 5000 + b'\r\n',
        ]
        for data in garbage:
            with self.subTest(data=data[:20]):
                r.send(data)
                code = r.reply()[0]
                self.assertIn(code, (500, 530))
        self.assertEqual(r.cmd('USER alice')[0], 331)
        other = self.raw()
        other.login('anonymous')
        self.assertEqual(other.cmd('NOOP')[2], b'200 ok\r\n')

    def test_client_vanishing_mid_reply(self):
        self.srv.write_file('dovra.goodbye', b'x' * 60 + b'\n' + b'y' * 60)
        for _ in range(5):
            s = socket.create_connection((self.srv.host, self.srv.port), timeout=5)
            # A pile of commands whose replies nobody reads, then a reset.
            s.sendall(b'USER alice\r\n' + b'HELP\r\n' * 2000 + b'QUIT\r\n')
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b'\x01\x00\x00\x00\x00\x00\x00\x00')
            s.close()
        with Raw(self.srv.port) as r:
            r.login('alice', 'secret')
            self.assertEqual(r.cmd('NOOP')[0], 200)
        self.counts_back_to_zero()

    def test_connect_disconnect_burst_leaves_counts_at_zero(self):
        for i in range(60):
            s = socket.create_connection((self.srv.host, self.srv.port), timeout=5)
            if i % 3 == 0:
                s.sendall(b'USER al')     # a partial line, never dispatched
            elif i % 3 == 1:
                s.recv(100)
            s.close()
        self.counts_back_to_zero()
        self.assertNotRegex(self.srv.log(), r'<< USER al\b')


if __name__ == '__main__':
    unittest.main()
