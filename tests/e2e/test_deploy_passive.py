"""Passive data connections for a server behind NAT and a firewall:
pasv_address (the address PASV names) and pasv_min_port/pasv_max_port (the
range passive sockets are bound in), each set and absent, over raw sockets
and with curl and lftp through a stand-in for the NAT router.
"""

import os
import random
import re
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import ftpdata
from harness import DovraCase, Raw, Server, dovrad_path, free_port, md5_hex, needs_clients

CURL = shutil.which('curl')
LFTP = shutil.which('lftp')

# The address PASV names. It is on the loopback network, so no test traffic
# can leave the machine even if a client followed it by mistake.
OUTSIDE = '127.0.0.77'
DATA = random.Random(131).randbytes(150 * 1024 + 3)


def free_range(count, hosts=('127.0.0.1', OUTSIDE), span=(20000, 26000)):
    """The first port of count consecutive ports within span, below the
    ephemeral range, that nothing is bound to on hosts (checked by binding
    each). Test files that run at once use spans of their own."""
    rng = random.Random()
    for _ in range(200):
        base = rng.randrange(span[0], span[1] - count)
        socks = []
        try:
            for port in range(base, base + count):
                for host in hosts:
                    s = socket.socket()
                    socks.append(s)
                    s.bind((host, port))
            return base
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise AssertionError('no %d free ports in a row' % count)


def time_wait_ports(lo, hi):
    """Local ports of lo..hi that have connections in TIME_WAIT."""
    found = set()
    with open('/proc/net/tcp') as f:
        for line in f.readlines()[1:]:
            parts = line.split()
            port = int(parts[1].rsplit(':', 1)[1], 16)
            if parts[3] == '06' and lo <= port <= hi:
                found.add(port)
    return found


class PortForward:
    """Stands for a NAT router or firewall forwarding passive ports: listens
    on addr at every port of each route (lo, hi, target) and forwards each
    connection to the same port of target. The forwarded connection comes
    from source, or, when source is None, from the address the connection
    came from, as destination NAT keeps it. Stops within 0.2 s of stop()."""

    def __init__(self, addr, routes, source=None):
        self.source = source
        self.forwarded = 0
        self.listeners = {}
        for lo, hi, target in routes:
            for port in range(lo, hi + 1):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((addr, port))
                s.listen(8)
                self.listeners[s] = target
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            ready, _, _ = select.select(list(self.listeners), [], [], 0.2)
            for lsock in ready:
                client, peer = lsock.accept()
                port = lsock.getsockname()[1]
                try:
                    server = socket.create_connection(
                        (self.listeners[lsock], port), timeout=10,
                        source_address=(self.source or peer[0], 0))
                except OSError:
                    client.close()
                    continue
                self.forwarded += 1
                done = [threading.Lock(), 0]
                for a, b in ((client, server), (server, client)):
                    threading.Thread(target=self._pump, args=(a, b, done), daemon=True).start()

    @staticmethod
    def _pump(src, dst, done):
        src.settimeout(20)
        try:
            while True:
                chunk = src.recv(65536)
                if not chunk:
                    break
                dst.sendall(chunk)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        # The second pump to finish closes both ends.
        with done[0]:
            done[1] += 1
            last = done[1] == 2
        if last:
            src.close()
            dst.close()

    def stop(self):
        self.running = False
        self.thread.join(5)
        for s in self.listeners:
            s.close()


class PassiveAddress(DovraCase):
    """pasv_address set: PASV names it, the data still flows through the
    address the socket is bound to, and EPSV is unchanged."""

    FILES = {'alice/data.bin': DATA}

    def setUp(self):
        self.lo = free_range(4)
        self.CONFIG = {'pasv_address': OUTSIDE, 'pasv_min_port': self.lo,
                       'pasv_max_port': self.lo + 3}
        super().setUp()

    def test_pasv_names_the_outside_address(self):
        r = self.raw()
        r.login('alice', 'secret')
        code, text, raw = r.cmd('PASV')
        self.assertEqual(code, 227)
        host, port = ftpdata.parse_pasv(text)
        self.assertEqual(host, OUTSIDE)
        self.assertRegex(raw.decode(), r'^227 Entering Passive Mode \(127,0,0,77,\d+,\d+\)\.\r\n$')
        self.assertTrue(self.lo <= port <= self.lo + 3, port)
        # The socket itself listens on the real address.
        sock = ftpdata.connect('127.0.0.1', port)
        data, first, last = ftpdata.retr(r, 'data.bin', sock)
        self.assertEqual((first[0], last[0]), (150, 226))
        self.assertEqual(md5_hex(data), md5_hex(DATA))

        code, text, _ = r.cmd('EPSV')
        self.assertEqual(code, 229)
        sock = ftpdata.connect('127.0.0.1', ftpdata.parse_epsv(text))
        first, last = ftpdata.store(r, 'up.bin', DATA[:5000], data_sock=sock)
        self.assertEqual((first[0], last[0]), (150, 226))
        with open(self.srv.path('alice/up.bin'), 'rb') as f:
            self.assertEqual(f.read(), DATA[:5000])


class PassiveAddressChecked(unittest.TestCase):
    """Absent, the listening address is named; a value that is not dotted
    IPv4 is logged once at start and ignored."""

    def check(self, config, start_line):
        srv = Server(config=config)
        self.addCleanup(srv.cleanup)
        srv.start()
        with Raw(srv.port) as r:
            r.login('anonymous')
            host, port = ftpdata.parse_pasv(r.cmd('PASV')[1])
            self.assertEqual(host, '127.0.0.1')
            ftpdata.connect(host, port).close()
        lines = [re.sub(r'^\w+\(\d+\): ', '', l)
                 for l in srv.log().splitlines() if 'pasv_address' in l]
        self.assertEqual(lines, [start_line] if start_line else [])

    def test_absent(self):
        self.check({}, None)

    def test_not_dotted_ipv4(self):
        for value in ('ftp.example.org', '203.0.113', '203.0.113.300'):
            with self.subTest(value=value):
                self.check({'pasv_address': value},
                           'pasv_address %s is not a dotted IPv4 address; '
                           'PASV names the listening address' % value)


class PassiveRange(DovraCase):
    """Every passive socket inside pasv_min_port..pasv_max_port, ports in
    TIME_WAIT taken again, 425 once every port has a listening socket, and
    the session going on after it."""

    SIZE = 6
    FILES = {'alice/small.bin': b'0123456789' * 50}

    def setUp(self):
        self.lo = free_range(self.SIZE, hosts=('127.0.0.1',))
        self.hi = self.lo + self.SIZE - 1
        self.CONFIG = {'pasv_min_port': self.lo, 'pasv_max_port': self.hi}
        super().setUp()

    def test_two_hundred_transfers_stay_in_the_range(self):
        r = self.raw()
        r.login('alice', 'secret')
        seen = []
        for i in range(200):
            verb = 'PASV' if i % 2 == 0 else 'EPSV'
            code, text, _ = r.cmd(verb)
            self.assertIn(code, (227, 229), 'transfer %d: %s %r' % (i, verb, text))
            port = ftpdata.parse_pasv(text)[1] if code == 227 else ftpdata.parse_epsv(text)
            self.assertTrue(self.lo <= port <= self.hi, 'transfer %d: port %d' % (i, port))
            seen.append(port)
            data, first, last = ftpdata.retr(r, 'small.bin', ftpdata.connect('127.0.0.1', port))
            self.assertEqual((first[0], last[0]), (150, 226), 'transfer %d' % i)
            self.assertEqual(len(data), 500)
        # The server closes each data connection first, so its ports pile
        # up in TIME_WAIT; each was taken again nonetheless.
        self.assertEqual(set(seen), set(range(self.lo, self.hi + 1)))
        self.assertTrue(time_wait_ports(self.lo, self.hi), 'no port in TIME_WAIT')
        print('\n200 transfers over %d ports: %s uses each'
              % (self.SIZE, sorted(seen.count(p) for p in set(seen))))

    def test_exhausted_range_gives_425_and_the_session_goes_on(self):
        holders = []
        ports = []
        for _ in range(self.SIZE):
            h = self.raw()
            h.login('alice', 'secret')
            code, text, _ = h.cmd('PASV')
            self.assertEqual(code, 227, text)
            ports.append(ftpdata.parse_pasv(text)[1])
            holders.append(h)
        # Never two listening sockets on one port.
        self.assertEqual(sorted(ports), list(range(self.lo, self.hi + 1)))

        r = self.raw()
        r.login('alice', 'secret')
        self.assertEqual(r.cmd('PASV')[2], b'425 data connection failed.\r\n')
        self.assertEqual(r.cmd('EPSV')[2], b'425 data connection failed.\r\n')
        self.assertEqual(r.cmd('RETR small.bin')[2], b'500 PASV or PORT first.\r\n')
        self.assertEqual(r.cmd('NOOP')[0], 200)
        self.srv.wait_log(r'every port of the passive range is in use')

        # A holder's transfer frees its port; the refused session gets it.
        data, first, last = ftpdata.retr(holders[0], 'small.bin',
                                         ftpdata.connect('127.0.0.1', ports[0]))
        self.assertEqual((first[0], last[0], len(data)), (150, 226, 500))
        data, first, last = ftpdata.retr(r, 'small.bin')
        self.assertEqual((first[0], last[0], len(data)), (150, 226, 500))


class PassiveRangeChecked(unittest.TestCase):
    """Absent, or unusable as written: the system chooses, and an unusable
    range says why in one line at start."""

    def test_cases(self):
        lo = free_range(3, hosts=('127.0.0.1',))
        cases = [
            ({}, None),
            ({'pasv_min_port': lo}, 'pasv_min_port is set without pasv_max_port'),
            ({'pasv_max_port': lo}, 'pasv_max_port is set without pasv_min_port'),
            ({'pasv_min_port': lo + 2, 'pasv_max_port': lo}, 'pasv_min_port is above pasv_max_port'),
        ]
        for config, why in cases:
            with self.subTest(config=config):
                srv = Server(config=config)
                try:
                    srv.start()
                    with Raw(srv.port) as r:
                        r.login('anonymous')
                        for _ in range(3):
                            port = ftpdata.parse_pasv(r.cmd('PASV')[1])[1]
                            self.assertFalse(lo <= port <= lo + 2, port)
                            ftpdata.connect('127.0.0.1', port).close()
                    lines = [l for l in srv.log().splitlines() if 'passive ports' in l]
                    if why is None:
                        self.assertEqual(lines, [])
                    else:
                        self.assertEqual(len(lines), 1, lines)
                        self.assertIn(why, lines[0])
                        self.assertIn('the system chooses passive ports', lines[0])
                finally:
                    srv.cleanup()


class CheckOption(unittest.TestCase):
    """dovrad --check warns of the same settings the server logs at start."""

    def test_warnings(self):
        srv = Server(config={'pasv_address': 'ftp.example.org', 'pasv_min_port': 50009,
                             'pasv_max_port': 50000, 'proxy_from': '10.0.0.1, lb.example.org'})
        self.addCleanup(srv.cleanup)
        srv._write_config(free_port())
        r = subprocess.run([dovrad_path(), '-C', srv.workdir, '--check'], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           universal_newlines=True, timeout=30)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertEqual(re.findall(r'^warning: (.*)$', r.stdout, re.M), [
            'pasv_address ftp.example.org is not a dotted IPv4 address; PASV names the '
            'listening address',
            'pasv_min_port is above pasv_max_port (50009..50000); the system chooses passive ports',
            'proxy_from entry lb.example.org is not a dotted IPv4 address; ignored',
        ])


class ClientsBehindNat(DovraCase):
    """curl and lftp follow the 227 reply to pasv_address, where a stand-in
    for the NAT router forwards the passive range to the server. The server
    is inside on 127.0.0.2 and the clients reach it as 127.0.0.1 (lftp takes
    any other loopback address in a 227 reply for a server's mistake and
    connects to the control address instead)."""

    INSIDE = '127.0.0.2'
    FILES = {'alice/data.bin': DATA}

    def setUp(self):
        self.lo = free_range(4, hosts=('127.0.0.1', self.INSIDE))
        self.CONFIG = {'server_ip': self.INSIDE, 'pasv_address': '127.0.0.1',
                       'pasv_min_port': self.lo, 'pasv_max_port': self.lo + 3}
        super().setUp()
        self.nat = PortForward('127.0.0.1', [(self.lo, self.lo + 3, self.INSIDE)])
        self.addCleanup(self.nat.stop)
        self.tmp = tempfile.mkdtemp(prefix='dovra-nat-')
        self.addCleanup(shutil.rmtree, self.tmp, True)
        with open(os.path.join(self.tmp, 'up.bin'), 'wb') as f:
            f.write(DATA[::-1])

    def run_tool(self, args):
        p = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout.decode('utf-8', 'replace'))
        return p.stdout.decode('utf-8', 'replace')

    def check_tree(self):
        with open(os.path.join(self.tmp, 'down.bin'), 'rb') as f:
            self.assertEqual(md5_hex(f.read()), md5_hex(DATA))
        with open(self.srv.path('alice/up.bin'), 'rb') as f:
            self.assertEqual(md5_hex(f.read()), md5_hex(DATA[::-1]))
        # Every data connection came through the outside address.
        self.assertGreaterEqual(self.nat.forwarded, 2)
        self.assertNotIn('<< EPSV', self.srv.log())

    @needs_clients('curl')
    def test_curl(self):
        curl = CURL
        url = 'ftp://alice:secret@%s:%d/' % (self.INSIDE, self.srv.port)
        # --no-ftp-skip-pasv-ip: connect where the 227 reply says.
        opts = [curl, '-sS', '--disable-epsv', '--no-ftp-skip-pasv-ip', '--max-time', '30']
        self.run_tool(opts + ['-o', os.path.join(self.tmp, 'down.bin'), url + 'data.bin'])
        self.run_tool(opts + ['-T', os.path.join(self.tmp, 'up.bin'), url + 'up.bin'])
        self.check_tree()

    @needs_clients('lftp')
    def test_lftp(self):
        lftp = LFTP
        script = ('set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 15; '
                  'set ftp:passive-mode on; set ftp:prefer-epsv no; '
                  'set ftp:ignore-pasv-address no; set ftp:fix-pasv-address no; '
                  'set ssl:verify-certificate no; set ftp:ssl-allow no; '
                  'open -u alice,secret -p %d %s; get data.bin -o %s; put %s -o up.bin; bye'
                  % (self.srv.port, self.INSIDE, os.path.join(self.tmp, 'down.bin'),
                     os.path.join(self.tmp, 'up.bin')))
        self.run_tool([lftp, '-c', script])
        self.check_tree()


if __name__ == '__main__':
    unittest.main()
