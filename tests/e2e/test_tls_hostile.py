"""Hostile TLS handshakes after AUTH TLS against a running server: garbage
in place of a ClientHello, a handshake cut short or stalled, a TLS alert
and a renegotiation request; and the same on protected data connections,
passive and active, which get 425 or 426 (never 226) while their session
goes on. Each is closed with one log line, and a protected session opened
before all of them, and new clients after each, are served as before.
Neither the key nor any session secret reaches the logs.
test_tls_clients_implicit does the same on the implicit port.
"""

import ftplib
import io
import random
import re
import socket
import ssl
import subprocess
import time
import unittest

import ftpdata
from harness import Raw, needs_clients, wait_until
from tlscert import TlsCase

# Lines that do not count as lines about a connection's end: its commands
# and replies (<< AUTH TLS, >> 234 ...), its arrival, an active data
# connection's "connecting to", and the reaper's time-out line that every
# silent client gets.
ROUTINE = re.compile(r'(<<|>>) |new connection \d+ from |connecting to \S+$|timeout connection of user')
SMALL = random.Random(211).randbytes(40000)


def client_hello():
    """A real TLS ClientHello, as Python's ssl module sends it."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    hello = outgoing.read()
    assert hello[:1] == b'\x16' and len(hello) > 100, hello[:8]
    return hello


# Fatal handshake_failure (40), TLS 1.2 record version.
ALERT = b'\x15\x03\x03\x00\x02\x02\x28'


@needs_clients('openssl')
class HostileBase(TlsCase):
    USERS = {'alice': 'secret'}
    FILES = {'alice/small.bin': SMALL}

    def setUp(self):
        super().setUp()
        # A protected session from before the attacks: it must go on.
        self.bystander = ftplib.FTP_TLS(context=self.context(), timeout=15)
        self.bystander.connect(self.srv.host, self.srv.port)
        self.addCleanup(self.bystander.close)
        self.bystander.login('alice', 'secret')
        self.bystander.prot_p()

    def explicit(self):
        """A control connection after AUTH TLS's 234: the next bytes are
        the handshake."""
        r = self.raw(timeout=10)
        code = r.cmd('AUTH TLS')[0]
        self.assertEqual(code, 234)
        return r

    def implicit(self):
        """A connection to the implicit port (IMPLICIT), where the first
        bytes are the handshake."""
        r = Raw(self.implicit_port, self.srv.host, timeout=10, greet=False)
        self.addCleanup(r.close)
        return r

    def bad_handshakes(self, connect, cases):
        """Each (name, bytes) of cases in place of a handshake on a fresh
        connection from connect."""
        for name, data in cases:
            with self.subTest(case=name):
                start = len(self.srv.log())
                r = connect()
                r.send(data)
                if 'truncated' in name:
                    r.sock.shutdown(socket.SHUT_WR)
                got = r.read_all(10)
                # Never a reply in the clear (a TLS alert record is fine).
                self.assertNotRegex(got, rb'^\d{3} ', name)
                r.close()
                self.assert_one_line_and_still_serving(name, start)

    def stalled_handshake(self, connect):
        """Half a ClientHello, then silence: cut by conn_timeout (3 in
        these tests)."""
        hello = client_hello()
        start = len(self.srv.log())
        r = connect()
        r.send(hello[:len(hello) // 2])
        t0 = time.monotonic()
        closed = False
        while not closed and time.monotonic() - t0 < 15:
            # The bystander stays busy, so the time-out spares it.
            self.bystander.sendcmd('NOOP')
            closed = r.wait_closed(0.5)
        self.assertTrue(closed, 'still open after 15 s')
        # conn_timeout, plus the reaper's round.
        self.assertLess(time.monotonic() - t0, 3 + 5)
        r.close()
        self.assert_one_line_and_still_serving('stalled', start)

    def failure_lines(self, start):
        return [l for l in self.srv.log()[start:].splitlines() if not ROUTINE.search(l)]

    def assert_one_line_and_still_serving(self, what, start):
        self.assertTrue(wait_until(lambda: self.failure_lines(start), 10),
                        '%s: no log line' % what)
        time.sleep(0.3)     # anything more the server would write about it
        lines = self.failure_lines(start)
        self.assertEqual(len(lines), 1, '%s: %r' % (what, lines))
        # The session from before, and a new one, are served.
        self.assertEqual(self.bystander.sendcmd('NOOP')[:3], '200', what)
        out = io.BytesIO()
        self.bystander.retrbinary('RETR small.bin', out.write)
        self.assertEqual(out.getvalue(), SMALL, what)
        f = ftplib.FTP_TLS(context=self.context(), timeout=15)
        try:
            f.connect(self.srv.host, self.srv.port)
            f.login('alice', 'secret')
            f.quit()
        finally:
            f.close()
        self.assertTrue(self.srv.alive())


class HostileHandshakes(HostileBase):

    def test_bad_handshakes(self):
        hello = client_hello()
        self.bad_handshakes(self.explicit, [
            ('garbage', b'GET / HTTP/1.1\r\nHost: x\r\n\r\n' + random.Random(212).randbytes(3000)),
            ('truncated', hello[:len(hello) // 2]),
            ('truncated in its record header', hello[:3]),
            ('alert', ALERT),
            ('plain FTP', b'USER alice\r\nPASS secret\r\n'),
        ])

    def test_bad_data_handshakes(self):
        # A protected session whose data connection gets no handshake but
        # garbage, an alert or half a ClientHello: 425 or 426, never 226,
        # and the session goes on.
        f = ftplib.FTP_TLS(context=self.context(), timeout=15)
        f.connect(self.srv.host, self.srv.port)
        self.addCleanup(f.close)
        f.login('alice', 'secret')
        f.prot_p()
        hello = client_hello()
        bad = [('garbage', random.Random(214).randbytes(2000)), ('alert', ALERT),
               ('truncated', hello[:len(hello) // 2])]
        for verb in ('RETR small.bin', 'STOR up.bin', 'LIST'):
            for mode in ('passive', 'active'):
                for name, data in bad:
                    with self.subTest(verb=verb, mode=mode, case=name):
                        start = len(self.srv.log())
                        if mode == 'passive':
                            host, port = ftpdata.parse_pasv(f.sendcmd('PASV'))
                            sock = ftpdata.connect(host, port)
                            self.assertEqual(f.sendcmd(verb)[:3], '150')
                        else:
                            active = ftpdata.Active()
                            self.addCleanup(active.close)
                            f.sendcmd('PORT ' + active.port_arg)
                            self.assertEqual(f.sendcmd(verb)[:3], '150')
                            sock = active.accept()
                        try:
                            sock.sendall(data)
                            sock.shutdown(socket.SHUT_WR)
                        except OSError:
                            pass    # the server has already closed it
                        with self.assertRaises(ftplib.error_temp) as cm:
                            f.getresp()
                        self.assertIn(str(cm.exception)[:3], ('425', '426'))
                        sock.close()
                        self.assert_one_line_and_still_serving(name, start)
                        self.assertEqual(f.sendcmd('NOOP')[:3], '200')
                        out = io.BytesIO()
                        f.retrbinary('RETR small.bin', out.write)
                        self.assertEqual(out.getvalue(), SMALL)

    def test_renegotiation_request(self):
        # s_client's R command asks for a renegotiation (TLS 1.2 only; TLS
        # 1.3 has none). Its standard input stays open, so it ends only
        # when the server closes the connection.
        before = len(self.srv.log())
        p = subprocess.Popen(['openssl', 's_client', '-connect', '127.0.0.1:%d' % self.srv.port,
                              '-starttls', 'ftp', '-tls1_2', '-CAfile', self.cert, '-crlf'],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        self.addCleanup(p.wait, 10)
        self.addCleanup(p.kill)
        p.stdin.write(b'NOOP\n')
        p.stdin.flush()
        # R must come in a read of its own to count as the command letter.
        self.srv.wait_log(r'<< NOOP', 10, before)
        start = len(self.srv.log())     # after the first handshake's line
        p.stdin.write(b'R\n')
        p.stdin.flush()
        try:
            p.wait(15)
        except subprocess.TimeoutExpired:
            p.kill()
            self.fail('the server kept the renegotiating connection open:\n%s'
                      % p.communicate(timeout=10)[0].decode(errors='replace'))
        out = p.stdout.read().decode(errors='replace')
        self.assertIn('RENEGOTIATING', out)
        self.assertIn('530 ', out)          # the NOOP before it was answered
        self.assert_one_line_and_still_serving('renegotiation', start)

    def test_no_key_or_secret_in_the_logs(self):
        hello = client_hello()
        for data in (hello[:60], ALERT):
            r = self.explicit()
            r.send(data)
            r.sock.shutdown(socket.SHUT_WR)
            r.read_all(10)
            r.close()
        for name in ('LIST', 'RETR small.bin'):
            out = io.BytesIO()
            self.bystander.retrbinary(name, out.write)
        self.bystander.quit()
        logs = self.srv.log() + self.srv.file_log()
        with open(self.key) as f:
            key_lines = [l.strip() for l in f if l.strip() and not l.startswith('-----')]
        self.assertGreater(len(key_lines), 10)
        for line in key_lines:
            self.assertNotIn(line, logs)
        for marker in ('PRIVATE KEY', 'CLIENT_RANDOM', 'TRAFFIC_SECRET', 'Master-Key',
                       'Resumption PSK'):
            self.assertNotIn(marker, logs)


class StalledHandshakes(HostileBase):
    """A handshake that stops half-way is cut by the idle time-out, like
    any silent client."""
    CONFIG = {'conn_timeout': 3}

    def test_stalled_handshake_is_cut(self):
        self.stalled_handshake(self.explicit)


if __name__ == '__main__':
    unittest.main()
