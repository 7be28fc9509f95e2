"""Admission by the three limits, the busy reserve, and the reaper's idle
time-out, end to end."""

import re
import socket
import time
import unittest

import ftpdata
from harness import DovraCase, Raw, Server, wait_until

NEW_CONN = r'new connection \d+ from %s, ips:(\d+) conns:(\d+)'
BUSY = b'500-dovra server is busy.\r\n500 please try it later...\r\n'


def first_bytes(sock, timeout=5, quiet=0.3):
    """What the server sends until it closes the connection, or until it
    has been quiet for `quiet` seconds after sending something."""
    sock.settimeout(timeout)
    data = b''
    while True:
        try:
            chunk = sock.recv(4096)
        except (ConnectionResetError, socket.timeout):
            return data
        if not chunk:
            return data
        data += chunk
        sock.settimeout(quiet)


def closed_silently(sock, timeout=5):
    """True when the server closes the connection without sending a byte."""
    sock.settimeout(timeout)
    try:
        return sock.recv(4096) == b''
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def connect(port, source=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if source:
        s.bind((source, 0))
    s.settimeout(5)
    s.connect(('127.0.0.1', port))
    return s


class LimitsTest(unittest.TestCase):
    def server(self, **config):
        srv = Server(config=config)
        self.addCleanup(srv.cleanup)
        return srv.start()

    def open(self, srv, n, source=None):
        socks = [connect(srv.port, source) for _ in range(n)]
        for s in socks:
            self.addCleanup(s.close)
        return socks

    def test_busy_reserve(self):
        srv = self.server(max_ips=10, max_conns=10, max_conns_per_ip=10, reserved_ips=2)
        # The busy test reads the live counts, so the first eight come one
        # by one; the last three connect together. A busy connection stops
        # counting as soon as its thread has ended, so the eleventh is
        # refused outright when the two busy ones still count, and told the
        # server is busy when one of them has gone already.
        socks = []
        for _ in range(8):
            s, = self.open(srv, 1)
            self.assertEqual(first_bytes(s), b'220 dovra ready.\r\n')
            socks.append(s)
        last = self.open(srv, 3)
        self.assertEqual([first_bytes(s) for s in last[:2]], [BUSY, BUSY])
        self.assertIn(first_bytes(last[2]), (b'', BUSY))     # b'': refused, no reply at all
        # The served ones still work.
        socks[0].sendall(b'NOOP\r\n')
        self.assertEqual(first_bytes(socks[0]), b'530 please login with USER and PASS.\r\n')

    def test_refused_client_gets_nothing_and_no_log_line(self):
        srv = self.server(max_conns=2)
        socks = self.open(srv, 2)
        for s in socks:
            self.assertEqual(first_bytes(s), b'220 dovra ready.\r\n')
        before = srv.log()
        extra = connect(srv.port)
        self.addCleanup(extra.close)
        self.assertTrue(closed_silently(extra))
        time.sleep(0.2)
        self.assertEqual(srv.log(), before)

    def test_per_address_limit(self):
        srv = self.server(max_conns_per_ip=1)
        a, = self.open(srv, 1)
        self.assertEqual(first_bytes(a), b'220 dovra ready.\r\n')
        b, = self.open(srv, 1)
        self.assertTrue(closed_silently(b))
        c, = self.open(srv, 1, source='127.0.0.2')
        self.assertEqual(first_bytes(c), b'220 dovra ready.\r\n')
        srv.wait_log(NEW_CONN % r'127\.0\.0\.2')

    def test_address_limit_frees_with_the_last_connection(self):
        srv = self.server(max_ips=1)
        a = Raw(srv.port)
        self.addCleanup(a.close)
        second = Raw(srv.port)       # same address: reuses its record
        self.addCleanup(second.close)
        m = re.findall(NEW_CONN % r'127\.0\.0\.1', srv.log())
        self.assertEqual(m, [('1', '1'), ('1', '2')])
        other, = self.open(srv, 1, source='127.0.0.2')
        self.assertTrue(closed_silently(other))
        a.cmd('QUIT')
        second.cmd('QUIT')

        # Once both are reaped, the address record is freed with them and
        # the other address counts as the only one.
        self.assertTrue(wait_until(lambda: srv.counts('127.0.0.2') == (1, 1), 10, 1.2))

    def test_zero_limits_refuse_everyone(self):
        for key in ('max_conns', 'max_ips', 'max_conns_per_ip'):
            with self.subTest(key=key):
                srv = self.server(**{key: 0})
                s, = self.open(srv, 1)
                self.assertTrue(closed_silently(s))
                self.assertNotIn('new connection', srv.log())
                srv.cleanup()


class TimeoutTest(DovraCase):
    CONFIG = {'conn_timeout': 2}

    def test_idle_connections_are_closed_with_a_log_line(self):
        silent = self.raw()
        named = self.raw()
        named.cmd('USER bob_missing')
        self.assertTrue(silent.wait_closed(8))
        self.assertTrue(named.wait_closed(8))
        self.srv.wait_log(r'timeout connection of user: \n')
        self.srv.wait_log(r'timeout connection of user: bob_missing\n')

    def test_only_commands_past_the_gate_keep_a_connection(self):
        talker = self.raw()
        talker.login('anonymous')
        chatter = self.raw()
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            self.assertEqual(talker.cmd('NOOP')[0], 200)
            try:
                chatter.cmd('USER alice')      # not activity
            except (EOFError, ConnectionError, socket.timeout):
                break
            time.sleep(0.3)
        self.assertTrue(chatter.wait_closed(5))
        self.assertEqual(talker.cmd('NOOP')[0], 200)
        self.srv.wait_log(r'timeout connection of user: alice\n')
        self.assertNotIn('timeout connection of user: anonymous', self.srv.log())

    def test_stalled_transfer_is_ended_by_the_timeout(self):
        self.srv.write_file('anonymous/big.bin', b'\xab' * (32 << 20))
        r = self.raw()
        r.login('anonymous')
        data = ftpdata.pasv(r)
        self.addCleanup(data.close)
        r.send(b'RETR big.bin\r\n')
        self.assertEqual(r.reply()[0], 150)
        # Nobody reads the data: the sender blocks, stops renewing the
        # activity time, and the reaper shuts both sockets down.
        self.srv.wait_log(r'timeout connection of user: anonymous\n', timeout=10)
        self.assertTrue(r.wait_closed(5))
        # The data already in flight is the client's; the rest never comes.
        data.settimeout(5)
        got = 0
        while got < (32 << 20):
            try:
                chunk = data.recv(1 << 20)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            got += len(chunk)
        self.assertLess(got, 32 << 20)
        # The thread returned and the record was reaped.
        self.assertTrue(self.srv.wait_alone(10))

    def test_quit_is_reaped_without_a_timeout(self):
        r = self.raw()
        r.cmd('QUIT')
        self.assertTrue(r.wait_closed())
        # Well before the 2 s time-out the record is gone.
        time.sleep(1.2)
        self.assertEqual(self.srv.counts(), (1, 1))
        self.assertNotIn('timeout connection', self.srv.log())


class ZeroTimeoutTest(DovraCase):
    CONFIG = {'conn_timeout': 0}

    def test_every_connection_closes_at_the_first_pass(self):
        socks = [connect(self.srv.port) for _ in range(3)]
        for s in socks:
            self.addCleanup(s.close)
            s.sendall(b'USER anonymous\r\n')
        for s in socks:
            first_bytes(s, timeout=5, quiet=5)     # ends when the server closes
        self.assertGreaterEqual(len(re.findall('timeout connection of user', self.srv.log())), 3)


if __name__ == '__main__':
    unittest.main()
