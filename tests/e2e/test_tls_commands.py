"""AUTH, PBSZ, PROT and CCC on the control connection, byte for byte, and the
login refusals of tls_required, with raw sockets and Python's ssl module."""

import socket
import ssl
import time
import unittest

from harness import DovraCase, Server
from tlsraw import TlsCase, TlsRaw, client_context, tls_server

PLAIN_FEAT = (b'211-Features:\r\n EPRT\r\n EPSV\r\n MDTM\r\n PASV\r\n REST STREAM\r\n SIZE\r\n'
              b' UTF8\r\n211 End\r\n')
TLS_FEAT = (b'211-Features:\r\n AUTH TLS\r\n EPRT\r\n EPSV\r\n MDTM\r\n PASV\r\n PBSZ\r\n PROT\r\n'
            b' REST STREAM\r\n SIZE\r\n UTF8\r\n211 End\r\n')


class WithoutTls(DovraCase):
    """Without the TLS keys the commands stay unknown and FEAT is unchanged."""

    def test_commands_unknown_and_feat_unchanged(self):
        r = self.raw()
        for word in ('AUTH TLS', 'PBSZ 0', 'PROT P', 'CCC'):
            code, text, _ = r.cmd(word)
            self.assertEqual((code, text), (500, 'syntax error. command %s unrecognized.'
                                            % word.split()[0]))
        r.login('anonymous')
        r.send('FEAT\r\n')
        self.assertEqual(r.reply()[2], PLAIN_FEAT)


class Commands(TlsCase):

    def test_feat_names_tls(self):
        r = self.tls_raw()
        r.login('anonymous')
        r.send('FEAT\r\n')
        self.assertEqual(r.reply()[2], TLS_FEAT)

    def test_before_auth(self):
        r = self.tls_raw()
        cases = [
            ('PBSZ 0', 503, 'AUTH TLS first.'),
            ('PROT P', 503, 'AUTH TLS first.'),
            ('CCC', 502, 'CCC is not offered.'),
            ('AUTH GSSAPI', 504, 'unknown security mechanism: use AUTH TLS.'),
            ('AUTH', 504, 'unknown security mechanism: use AUTH TLS.'),
        ]
        for line, code, text in cases:
            with self.subTest(line=line):
                self.assertEqual(r.cmd(line)[:2], (code, text))

    def test_auth_words(self):
        for word in ('AUTH TLS', 'AUTH SSL', 'AUTH TLS-C', 'auth tls'):
            with self.subTest(word=word):
                r = self.tls_raw()
                code, text, raw = r.cmd(word)
                self.assertEqual(raw, b'234 AUTH TLS ok; start the TLS handshake.\r\n')
                r.sock = client_context().wrap_socket(r.sock)
                self.assertIn(r.sock.version(), ('TLSv1.2', 'TLSv1.3'))
                self.assertEqual(r.cmd('NOOP')[:2], (530, 'please login with USER and PASS.'))
                r.close()

    def test_after_auth(self):
        r = self.tls_raw()
        r.starttls()
        cases = [
            ('AUTH TLS', 503, 'TLS is already on.'),
            ('PROT P', 503, 'PBSZ first.'),
            ('PBSZ x', 501, 'bad PBSZ argument.'),
            ('PBSZ', 501, 'bad PBSZ argument.'),
            ('PBSZ 0', 200, 'PBSZ=0'),
            ('PBSZ 16384', 200, 'PBSZ=0'),
            ('PROT S', 536, 'only PROT C and PROT P are supported.'),
            ('PROT E', 536, 'only PROT C and PROT P are supported.'),
            ('PROT X', 504, 'unknown protection level.'),
            ('PROT PP', 504, 'unknown protection level.'),
            ('PROT c', 200, 'data protection clear.'),
            ('PROT P', 200, 'data protection private.'),
            ('CCC', 502, 'CCC is not offered.'),
        ]
        for line, code, text in cases:
            with self.subTest(line=line):
                self.assertEqual(r.cmd(line)[:2], (code, text))
        # A new USER keeps TLS and the protection level.
        r.login('alice', 'secret')
        r.login('anonymous')
        self.assertEqual(r.cmd('PROT P')[:2], (200, 'data protection private.'))
        self.assertIsInstance(r.sock, ssl.SSLSocket)

    def test_bytes_after_auth_are_dropped(self):
        # Commands sent in the clear behind AUTH must never run as if they
        # had come through TLS.
        r = self.tls_raw()
        start = len(self.srv.log())
        r.send(b'AUTH TLS\r\nUSER anonymous\r\nMKD injected\r\n')
        self.assertEqual(r.reply()[0], 234)
        r.sock = client_context().wrap_socket(r.sock)
        self.assertEqual(r.cmd('PWD')[:2], (530, 'please login with USER and PASS.'))
        self.assertEqual(self.commands_seen(start), ['AUTH', 'PWD'])

    def test_handshake_garbage_closes_only_that_connection(self):
        other = self.tls_raw()
        other.starttls()
        r = self.tls_raw()
        self.assertEqual(r.cmd('AUTH TLS')[0], 234)
        start = len(self.srv.log())
        r.send(b'USER anonymous\r\n' * 4)
        self.assertTrue(r.wait_closed(5))
        self.srv.wait_log(r'TLS handshake on the control connection failed: ', 5, start)
        self.assertEqual(other.cmd('NOOP')[0], 530)


class StalledHandshake(TlsCase):
    CONFIG = {'conn_timeout': 2}

    def test_silent_client_after_auth_times_out(self):
        r = self.tls_raw()
        self.assertEqual(r.cmd('AUTH TLS')[0], 234)
        t0 = time.monotonic()
        self.assertTrue(r.wait_closed(8))
        self.assertLess(time.monotonic() - t0, 8)
        self.srv.wait_log(r'timeout connection of user: ', 5)


class RequiredForPasswords(TlsCase):
    CONFIG = {'tls_required': 1}
    REFUSED = (530, 'TLS first: send AUTH TLS before you log in.')

    def test_clear_login(self):
        r = self.tls_raw()
        self.assertEqual(r.cmd('USER alice')[:2], self.REFUSED)
        self.assertEqual(r.cmd('PASS secret')[:2], self.REFUSED)
        # A password-less account may stay in the clear.
        self.assertEqual(r.cmd('USER anonymous')[:2], (230, 'identified.'))

    def test_refused_user_is_not_completed_by_pass_over_tls(self):
        r = self.tls_raw()
        self.assertEqual(r.cmd('USER alice')[:2], self.REFUSED)
        r.starttls()
        self.assertEqual(r.cmd('PASS secret')[0], 530)
        r.login('alice', 'secret')


class RequiredForEverything(TlsCase):
    CONFIG = {'tls_required': 2}
    FILES = {'anonymous/a.txt': b'abc'}

    def test_clear_login_refused(self):
        r = self.tls_raw()
        for line in ('USER anonymous', 'USER alice', 'PASS secret'):
            self.assertEqual(r.cmd(line)[:2], (530, 'TLS first: send AUTH TLS before you log in.'))

    def test_data_needs_prot_p(self):
        r = self.tls_raw()
        r.starttls()
        r.login('anonymous')
        for line in ('LIST', 'RETR a.txt', 'STOR b.txt', 'APPE b.txt'):
            with self.subTest(line=line):
                self.assertEqual(r.cmd(line)[:2], (521, 'data connections need TLS: send PROT P first.'))
        self.assertEqual(r.cmd('PBSZ 0')[0], 200)
        self.assertEqual(r.cmd('PROT C')[0], 200)
        self.assertEqual(r.cmd('RETR a.txt')[0], 521)
        self.assertEqual(r.cmd('PROT P')[0], 200)
        data = r.pasv()
        self.assertEqual(r.cmd('RETR a.txt')[0], 150)
        tls = r.data_tls(data)
        self.assertEqual(tls.recv(100), b'abc')
        self.assertEqual(r.reply()[:2], (226, 'ok.'))


if __name__ == '__main__':
    unittest.main()
