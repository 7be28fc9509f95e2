"""Admission under pressure: bursts of simultaneous connection attempts
against max_conns 50.

Every client of a burst keeps its connection open, so no slot comes free
during the burst and the outcome is exact: the limits decide how many are
admitted, and the rest are closed without a byte. Inside the reserve every
admitted client is told that the server is busy. When the clients leave, the
slots come back within about a second.
"""

import os
import re
import resource
import socket
import threading
import time
import unittest

from harness import DovraCase, Raw, Server, wait_until

READ_TIMEOUT = 20   # covers SYN retries when the accept queue overflows


def burst(port, n, source='127.0.0.1'):
    """n threads connect at the same moment and read the first reply.
    Returns (outcomes, sockets): outcome 'greeted', 'busy' or 'refused' (closed
    without a reply), or 'silent' when nothing came; the sockets of greeted
    clients stay open."""
    outcomes = [None] * n
    keep = []
    lock = threading.Lock()
    gate = threading.Barrier(n, timeout=30)

    def one(i):
        s = socket.socket()
        s.settimeout(READ_TIMEOUT)
        s.bind((source, 0))
        try:
            gate.wait()
            s.connect(('127.0.0.1', port))
            data = b''
            deadline = time.monotonic() + READ_TIMEOUT
            nudged = False
            s.settimeout(1.0)
            while b'\n' not in data:
                try:
                    chunk = s.recv(4096)
                except socket.timeout:
                    if time.monotonic() > deadline:
                        raise
                    if not nudged:
                        # A burst larger than the listen backlog (max_conns)
                        # makes the kernel answer with SYN cookies and drop
                        # handshake ACKs while the accept queue is full: the
                        # client is connected, the server knows nothing of
                        # it, and both wait. Data from the client completes
                        # the handshake; the server then admits or refuses
                        # the client as usual.
                        s.sendall(b'NOOP\r\n')
                        nudged = True
                    continue
                if not chunk:
                    break
                data += chunk
        except (ConnectionResetError, BrokenPipeError):
            data = b''
        except socket.timeout:
            outcomes[i] = 'silent'
            s.close()
            return
        if data.startswith(b'220'):
            outcomes[i] = 'greeted'
            with lock:
                keep.append(s)
            return
        if data.startswith(b'500-dovra server is busy.'):
            outcomes[i] = 'busy'
        elif data == b'':
            outcomes[i] = 'refused'
        else:
            outcomes[i] = 'other: %r' % data
        s.close()

    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(READ_TIMEOUT + 35)
    return outcomes, keep


def fd_count(pid):
    return len(os.listdir('/proc/%d/fd' % pid))


def tally(outcomes):
    out = {}
    for o in outcomes:
        out[o] = out.get(o, 0) + 1
    return out


class PressureCase(DovraCase):
    """Helpers of the tests below; no tests of its own."""

    def admissions(self, since=0):
        return [int(x) for x in re.findall(r'new connection \d+ from \S+, ips:\d+ conns:(\d+)',
                                           self.srv.log()[since:])]

    def release(self, socks):
        for s in socks:
            s.close()
        t0 = time.monotonic()
        back = wait_until(lambda: self.srv.counts() == (1, 1), 5, 0.1)
        self.assertTrue(back, 'slots not back after the clients left')
        return time.monotonic() - t0


class AdmissionPressure(PressureCase):
    CONFIG = {'max_conns': 50, 'max_conns_per_ip': 1000, 'max_ips': 10,
              'reserved_ips': 0, 'conn_timeout': 60}

    def test_burst_at_max_conns(self):
        base_fds = fd_count(self.srv.pid)
        outcomes, keep = burst(self.srv.port, 300)
        self.addCleanup(lambda: [s.close() for s in keep])
        self.assertEqual(tally(outcomes), {'greeted': 50, 'refused': 250})
        adm = self.admissions()
        self.assertEqual(len(adm), 50)
        self.assertEqual(max(adm), 50)
        self.assertTrue(self.srv.alive())
        took = self.release(keep)
        self.assertLess(took, 2.5, 'slots came back only after %.1f s' % took)
        # Every slot is back, not just one, once the fresh client that showed
        # it has been reaped too.
        self.assertTrue(wait_until(lambda: fd_count(self.srv.pid) <= base_fds, 5))
        outcomes, keep = burst(self.srv.port, 50)
        self.addCleanup(lambda: [s.close() for s in keep])
        self.assertEqual(tally(outcomes), {'greeted': 50})


class AdmissionPressureReserve(PressureCase):
    # Busy when the connection count exceeds 50 - 5 = 45.
    CONFIG = {'max_conns': 50, 'max_conns_per_ip': 1000, 'max_ips': 10,
              'reserved_ips': 5, 'conn_timeout': 60}

    def test_reserve_under_a_burst(self):
        # 45 at once are all served: the count never passes 45.
        outcomes, keep = burst(self.srv.port, 45)
        self.addCleanup(lambda: [s.close() for s in keep])
        self.assertEqual(tally(outcomes), {'greeted': 45})
        # The next 255 at once: the first five admitted see a count above 45
        # and are told that the server is busy; a busy client's slot may be
        # reaped and given to a later one during the burst, which is then
        # busy as well. Every admission in the log is a busy reply, every
        # other attempt a refusal.
        mark = len(self.srv.log())
        outcomes, extra = burst(self.srv.port, 255)
        keep += extra
        t = tally(outcomes)
        adm = self.admissions(mark)
        self.assertNotIn('greeted', t)
        self.assertGreaterEqual(t.get('busy', 0), 5)
        self.assertEqual(t.get('busy', 0), len(adm))
        self.assertEqual(t.get('busy', 0) + t.get('refused', 0), 255, t)
        self.assertTrue(all(n > 45 for n in adm), adm)
        self.assertTrue(self.srv.alive())
        took = self.release(keep)
        self.assertLess(took, 2.5, 'slots came back only after %.1f s' % took)


class AdmissionPressurePerAddress(PressureCase):
    # max_conns_per_ip binds before max_conns: 2 x 20 = 40 of 50.
    CONFIG = {'max_conns': 50, 'max_conns_per_ip': 20, 'max_ips': 10,
              'reserved_ips': 0, 'conn_timeout': 60}

    def test_burst_from_two_addresses(self):
        results = {}

        def run(src):
            results[src] = burst(self.srv.port, 150, src)

        ts = [threading.Thread(target=run, args=(src,)) for src in ('127.0.0.1', '127.0.0.2')]
        for t in ts:
            t.start()
        for t in ts:
            t.join(READ_TIMEOUT + 60)
        keep = []
        for src, (outcomes, socks) in results.items():
            keep += socks
            with self.subTest(source=src):
                self.assertEqual(tally(outcomes), {'greeted': 20, 'refused': 130})
        self.addCleanup(lambda: [s.close() for s in keep])
        self.assertEqual(len(results), 2)
        self.release(keep)


class AdmissionPressureAddresses(PressureCase):
    # max_ips binds: three of six addresses get in, whole.
    CONFIG = {'max_conns': 50, 'max_conns_per_ip': 50, 'max_ips': 3,
              'reserved_ips': 0, 'conn_timeout': 60}
    SOURCES = ['127.0.0.%d' % i for i in range(1, 7)]

    def test_burst_from_six_addresses(self):
        results = {}

        def run(src):
            results[src] = burst(self.srv.port, 15, src)

        ts = [threading.Thread(target=run, args=(src,)) for src in self.SOURCES]
        for t in ts:
            t.start()
        for t in ts:
            t.join(READ_TIMEOUT + 60)
        keep = [sock for _, socks in results.values() for sock in socks]
        self.addCleanup(lambda: [s.close() for s in keep])
        got = {src: tally(outcomes) for src, (outcomes, _) in results.items()}
        served = sorted(src for src, t in got.items() if t == {'greeted': 15})
        refused = sorted(src for src, t in got.items() if t == {'refused': 15})
        # Every address is all in or all out; the first three to arrive are in.
        self.assertEqual(len(served), 3, got)
        self.assertEqual(len(refused), 3, got)
        self.release(keep)
        # Their records are gone: an address that was out now gets in.
        with Raw(self.srv.port, source=refused[0], timeout=5) as r:
            self.assertEqual(r.greeting[0], 220)


class OutOfDescriptors(DovraCase):
    """More clients than the process has descriptors for: the accept queue
    holds the surplus, a served client whose data socket cannot be created
    gets 425 and keeps its session, and everything recovers."""

    USERS = {'anonymous': None}
    FILES = {'anonymous/f.txt': b'data'}
    LIMIT = 32

    def setUp(self):
        self.srv = Server(self.USERS, self.CONFIG, self.FILES)
        self.addCleanup(self.srv.cleanup)
        self.srv.preexec = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (self.LIMIT, self.LIMIT))
        self.srv.start()

    def test_sessions_without_descriptors(self):
        base_fds = fd_count(self.srv.pid)
        # A login holds a descriptor of its home: this one logs in before
        # the descriptors run out.
        first = Raw(self.srv.port, timeout=5)
        self.addCleanup(first.close)
        first.login('anonymous')
        greeted, pending = [first], None
        for _ in range(self.LIMIT + 8):
            r = Raw(self.srv.port, timeout=1.5, greet=False)
            self.addCleanup(r.close)
            try:
                self.assertEqual(r.reply()[0], 220)
            except socket.timeout:
                pending = r      # waits in the accept queue
                break
            greeted.append(r)
        self.assertIsNotNone(pending, 'the descriptor limit was never reached')
        self.assertGreater(len(greeted), 10)

        # A login now cannot open the home; it is told so, and keeps its
        # session.
        self.assertEqual(greeted[-1].cmd('USER anonymous')[:2],
                         (530, 'out of resources, try again later.'))
        self.assertEqual(greeted[-1].cmd('NOOP')[0], 530)
        r = greeted[0]
        for line in ('PASV', 'EPSV', 'PORT 127,0,0,1,4,1'):
            with self.subTest(command=line):
                self.assertEqual(r.cmd(line)[0], 425)
        # No data socket was left behind, not even a broken one.
        self.assertEqual(r.cmd('RETR f.txt'), (500, 'PASV or PORT first.', b'500 PASV or PORT first.\r\n'))
        self.assertEqual(r.cmd('NOOP')[0], 200)

        # One client leaves: the one waiting is served.
        self.assertEqual(greeted[1].cmd('QUIT')[0], 221)
        pending.sock.settimeout(5)
        self.assertEqual(pending.reply()[0], 220)
        self.assertTrue(self.srv.alive())
        for c in greeted + [pending]:
            c.close()
        self.assertTrue(self.srv.wait_alone())
        self.assertTrue(wait_until(lambda: fd_count(self.srv.pid) <= base_fds, 5))


if __name__ == '__main__':
    unittest.main()
