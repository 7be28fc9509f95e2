"""The implicit TLS port: TLS from the first byte, data connections
protected from the start, the admission limits shared with the main port,
and what a client that speaks plain FTP there gets."""

import os
import socket
import ssl
import time
import unittest

from harness import Raw, free_port, needs_clients
from tlsraw import TlsCase, TlsRaw, read_until_closed, tls_server


class ImplicitCase(TlsCase):
    CONFIG = {}

    def setUp(self):
        self.implicit_port = free_port()
        config = dict(self.CONFIG)
        config['tls_implicit_port'] = self.implicit_port
        self.srv = tls_server(config, users=self.USERS, files=self.FILES)
        self.addCleanup(self.srv.cleanup)
        self.srv.start()
        self.srv.wait_log(r'listening on 127\.0\.0\.1:%d with implicit TLS' % self.implicit_port, 5)

    def implicit(self, **kw):
        r = TlsRaw(self.implicit_port, self.srv.host, implicit=True, **kw)
        self.addCleanup(r.close)
        return r


class Implicit(ImplicitCase):
    FILES = {'alice/a.txt': b'protected bytes'}

    def test_session_is_tls_and_data_protected(self):
        r = self.implicit()
        self.assertEqual(r.greeting[0], 220)
        self.assertEqual(r.cmd('AUTH TLS')[:2], (503, 'TLS is already on.'))
        r.login('alice', 'secret')
        # No PBSZ, no PROT: protected by default.
        data = r.pasv()
        self.assertEqual(r.cmd('RETR a.txt')[0], 150)
        self.assertEqual(read_until_closed(r.data_tls(data)), b'protected bytes')
        self.assertEqual(r.reply()[:2], (226, 'ok.'))
        # PROT C is still the client's to choose.
        self.assertEqual(r.cmd('PROT C')[:2], (200, 'data protection clear.'))
        data = r.pasv()
        self.assertEqual(r.cmd('RETR a.txt')[0], 150)
        self.assertEqual(read_until_closed(data), b'protected bytes')
        self.assertEqual(r.reply()[0], 226)

    def test_plain_ftp_there_is_closed(self):
        start = len(self.srv.log())
        plain = Raw(self.implicit_port, self.srv.host, greet=False)
        self.addCleanup(plain.close)
        plain.send('USER anonymous\r\n')
        got = plain.read_all(5)
        self.assertLess(len(got), 64)      # an alert at most, never a reply
        self.assertNotIn(b'220', got)
        self.srv.wait_log(r'TLS handshake on the control connection failed: ', 5, start)
        # Both ports go on serving.
        self.implicit().login('anonymous')
        with Raw(self.srv.port, self.srv.host) as main:
            main.login('anonymous')


class SharedLimits(ImplicitCase):
    CONFIG = {'max_conns_per_ip': 2, 'max_conns': 2}

    def test_one_limit_for_both_ports(self):
        a = self.raw()
        b = self.implicit()
        self.assertEqual((a.greeting[0], b.greeting[0]), (220, 220))
        for port in (self.srv.port, self.implicit_port):
            with self.subTest(port=port):
                s = socket.create_connection((self.srv.host, port), timeout=5)
                s.settimeout(5)
                try:
                    self.assertEqual(s.recv(100), b'')     # refused: closed at once
                except ConnectionResetError:
                    pass
                s.close()


class StalledImplicitHandshake(ImplicitCase):
    CONFIG = {'conn_timeout': 2}

    def test_silent_client_times_out(self):
        s = socket.create_connection((self.srv.host, self.implicit_port), timeout=10)
        self.addCleanup(s.close)
        t0 = time.monotonic()
        try:
            self.assertEqual(s.recv(100), b'')
        except ConnectionResetError:
            pass
        self.assertLess(time.monotonic() - t0, 8)
        self.srv.wait_log(r'timeout connection of user: ', 5)


class ImplicitPortTaken(unittest.TestCase):

    def test_start_fails(self):
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind(('127.0.0.1', 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        # As a failed bind of the main port: with exit_on_bind_error the
        # process ends, without it it idles without a listener.
        for exit_on_bind_error in (1, 0):
            with self.subTest(exit_on_bind_error=exit_on_bind_error):
                srv = tls_server({'tls_implicit_port': port, 'exit_on_bind_error': exit_on_bind_error})
                self.addCleanup(srv.cleanup)
                srv.start(wait=False)
                if exit_on_bind_error:
                    self.assertEqual(srv.proc.wait(30), 1)
                srv.wait_log(r'bind 127\.0\.0\.1:%d failed: Address already in use' % port, 10)
                self.assertNotIn('listening on', srv.log())
                srv.stop()


@needs_clients('curl')
class CurlImplicit(ImplicitCase):
    FILES = {'alice/big.bin': os.urandom(1 << 20)}

    def test_ftps_url(self):
        out = os.path.join(self.scratch(), 'got.bin')
        self.client(['curl', '-sS', '-k', '--max-time', '60',
                     'ftps://alice:secret@%s:%d/big.bin' % (self.srv.host, self.implicit_port), '-o', out])
        with open(out, 'rb') as fh, open(self.srv.path('alice/big.bin'), 'rb') as want:
            self.assertEqual(fh.read(), want.read())


if __name__ == '__main__':
    unittest.main()
