"""Load and faults: hundreds of concurrent sessions against one dovrad.

Worker threads run sessions back to back, from four loopback source
addresses, more workers than the server admits, so new clients keep arriving
at the limits (refused without a reply, or told that the server is busy inside
the reserve). A session logs in and moves files of random sizes both ways
through PASV, EPSV and PORT, or it is one of the faults: a client that
vanishes in the middle of a download, a listing, an upload or a command line;
one whose PORT names a port nobody listens on; one that leaves the server
waiting for a passive data connection that never comes; one that sends
garbage; one that stays silent into the idle time-out; and one whose transfer
stalls with both sockets open.

Afterwards every completed upload on disk matches what its client sent, every
completed download matched its file, a cut upload holds what arrived and no
more, a half-sent command line was never run, the server still greets, a fresh
client's "new connection" line shows the counts back at 1, and the process
holds as many descriptors and threads as before the run.

A second case runs two patterns against tight address limits: sessions one
after another from one address, which must all be served because an ended
connection stops counting at once, and a flood of garbage lines from clients
that never log in, beside a download that must arrive whole.

Scale: CI size by default; smaller under ThreadSanitizer (a build with
DOVRA_TSAN, or DOVRA_TSAN=1 in the environment); DOVRA_SOAK=1 gives a longer,
larger run. The figures of each run are printed on standard error.
"""

import hashlib
import os
import random
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unittest

from harness import DovraCase, Raw, md5_hex, tsan_build, wait_until


TSAN = tsan_build()
SOAK = os.environ.get('DOVRA_SOAK') == '1'

if SOAK:
    SCALE = dict(workers=400, max_conns=380, sessions=20000, max_size=1024 * 1024,
                 time_cap=900, min_peak=350)
elif TSAN:
    # Under ThreadSanitizer the workers come slower than the reaper counts
    # ended sessions out, so the peak may stay a few below the limit; the
    # refusals below show that the limit itself was met.
    SCALE = dict(workers=220, max_conns=200, sessions=800, max_size=128 * 1024,
                 time_cap=150, min_peak=190)
else:
    SCALE = dict(workers=240, max_conns=220, sessions=1200, max_size=256 * 1024,
                 time_cap=80, min_peak=200)

RESERVE = 4
IDLE_TIMEOUT = 8            # conn_timeout of the server, seconds
IO_TIMEOUT = 30             # every socket wait of a client
SOURCES = ['127.0.0.1', '127.0.0.2', '127.0.0.3', '127.0.0.4']
USERS = {'anonymous': None, 'alice': 'secret', 'bob': 'b0b'}
EDGE_SIZES = [0, 1, 2047, 2048, 2049, 4096]

# Session kinds and their weights. Every kind but 'normal' is a fault.
KINDS = [('normal', 66), ('vanish_download', 6), ('vanish_list', 3), ('vanish_upload', 6),
         ('vanish_line', 6), ('passive_wait', 3), ('idle', 4), ('stall', 2), ('garbage', 4),
         ('dead_port', 3)]


def _make_files():
    rng = random.Random(2024)
    files = {}
    for user in USERS:
        for i, size in enumerate(EDGE_SIZES + [rng.randint(0, SCALE['max_size']) for _ in range(6)]):
            files['%s/f%02d.bin' % (user, i)] = rng.randbytes(size)
        files['%s/big.bin' % user] = rng.randbytes(2 * 1024 * 1024)
        for i in range(1500):
            files['%s/many/entry-with-a-longish-name-%04d' % (user, i)] = b''
    return files


FILES = _make_files()


class Fault(Exception):
    """A reply or outcome the protocol does not allow."""


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.errors = []
        self.uploads = []           # (path, md5, size) of completed uploads
        self.cut_uploads = []       # (path, bytes sent, sent gracefully)
        self.kept = []              # files a half-sent DELE must not remove
        self.never = []             # files a failed STOR must not create
        self.bytes = 0
        self.idle_early = []

    def count(self, key, n=1):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + n

    def add(self, attr, item):
        with self.lock:
            getattr(self, attr).append(item)

    def moved(self, n):
        with self.lock:
            self.bytes += n


def expect(reply, *codes):
    if reply[0] not in codes:
        raise Fault('expected %s, got %r' % (codes, reply[:2]))
    return reply


def recv_all(sock):
    parts = []
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return b''.join(parts)
        parts.append(chunk)


def abort_socket(sock):
    """Closes with a reset instead of an orderly shutdown."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b'\x01\x00\x00\x00\x00\x00\x00\x00')
    except OSError:
        pass
    sock.close()


class Client:
    """One session's control connection plus its data-connection helpers."""

    def __init__(self, port, src):
        self.src = src
        self.raw = Raw(port, '127.0.0.1', source=src, timeout=IO_TIMEOUT, greet=False)

    def greet(self):
        """'ok', 'busy' or 'refused' (closed without a reply)."""
        try:
            code, text, _ = self.raw.reply()
        except (EOFError, ConnectionResetError):
            return 'refused'
        if code == 500 and 'busy' in text:
            return 'busy'
        if code != 220:
            raise Fault('greeting %r' % ((code, text),))
        return 'ok'

    def open_data(self, mode):
        if mode == 'PORT':
            ls = socket.socket()
            ls.bind((self.src, 0))
            ls.listen(1)
            ls.settimeout(IO_TIMEOUT)
            p = ls.getsockname()[1]
            expect(self.raw.cmd('PORT %s,%d,%d' % (self.src.replace('.', ','), p >> 8, p & 255)), 200)
            return ('listen', ls)
        if mode == 'PASV':
            text = expect(self.raw.cmd('PASV'), 227)[1]
            nums = [int(x) for x in re.search(r'\((\d+(?:,\d+){5})\)', text).group(1).split(',')]
            port = nums[4] * 256 + nums[5]
        else:
            text = expect(self.raw.cmd('EPSV'), 229)[1]
            port = int(re.search(r'\(\|\|\|(\d+)\|\)', text).group(1))
        s = socket.socket()
        s.settimeout(IO_TIMEOUT)
        s.bind((self.src, 0))
        s.connect(('127.0.0.1', port))
        return ('conn', s)

    @staticmethod
    def data_socket(handle):
        kind, s = handle
        if kind == 'listen':
            c, _ = s.accept()
            s.close()
            c.settimeout(IO_TIMEOUT)
            return c
        return s

    def close(self):
        self.raw.close()


class LoadRun:
    def __init__(self, srv):
        self.srv = srv
        self.tally = Tally()
        self.started = 0
        self.serial = 0
        self.start_lock = threading.Lock()
        self.arrived = 0
        self.deadline = time.monotonic() + SCALE['time_cap']

    # --- sessions -------------------------------------------------------------

    def connect(self, rng):
        c = Client(self.srv.port, rng.choice(SOURCES))
        state = c.greet()
        if state != 'ok':
            self.tally.count(state)
            c.close()
            return None
        return c

    def login(self, c, rng):
        user = rng.choice(list(USERS))
        c.raw.login(user, USERS[user])
        return user

    def download(self, c, user, rng, mode):
        names = [k for k in FILES if k.startswith(user + '/f')]
        rel = rng.choice(names)
        data = FILES[rel]
        offset = rng.randint(0, len(data)) if data and rng.random() < 0.25 else 0
        handle = c.open_data(mode)
        if offset:
            expect(c.raw.cmd('REST %d' % offset), 350)
        c.raw.send('RETR %s\r\n' % rel.split('/', 1)[1])
        d = c.data_socket(handle)
        expect(c.raw.reply(), 150)
        got = recv_all(d)
        d.close()
        expect(c.raw.reply(), 226)
        if hashlib.md5(got).digest() != hashlib.md5(data[offset:]).digest():
            raise Fault('download of %s from %d: %d bytes, md5 differs' % (rel, offset, len(got)))
        self.tally.moved(len(got))
        self.tally.count('downloads')

    def upload(self, c, user, rng, mode, name):
        size = rng.choice(EDGE_SIZES) if rng.random() < 0.2 else rng.randint(0, SCALE['max_size'])
        data = rng.randbytes(size)
        handle = c.open_data(mode)
        c.raw.send('STOR %s\r\n' % name)
        d = c.data_socket(handle)
        expect(c.raw.reply(), 150)
        d.sendall(data)
        d.close()
        expect(c.raw.reply(), 226)
        self.tally.add('uploads', (self.srv.path('%s/%s' % (user, name)), md5_hex(data), size))
        self.tally.moved(size)
        self.tally.count('uploads')

    # Each session returns False when the server did not admit it (refused,
    # or busy), True otherwise; the worker counts it and closes the client.

    def s_normal(self, c, rng, tag, first):
        user = self.login(c, rng)
        expect(c.raw.cmd('TYPE I'), 200)
        if first:
            # Hold until every worker has connected once, so the sessions
            # really run side by side; NOOP renews the idle clock first.
            expect(c.raw.cmd('NOOP'), 200)
            self.arrive()
            wait_until(lambda: self.arrived >= SCALE['workers'], IDLE_TIMEOUT - 3, 0.05)
        for i in range(rng.randint(1, 3)):
            mode = rng.choice(['PASV', 'EPSV', 'PORT'])
            if rng.random() < 0.5:
                self.download(c, user, rng, mode)
            else:
                self.upload(c, user, rng, mode, 'up-%s-%d.bin' % (tag, i))
        if rng.random() < 0.8:
            expect(c.raw.cmd('QUIT'), 221)
        self.tally.count('completed')

    def s_vanish_download(self, c, rng, tag):
        self.login(c, rng)
        handle = c.open_data(rng.choice(['PASV', 'EPSV', 'PORT']))
        c.raw.send('RETR big.bin\r\n')
        d = c.data_socket(handle)
        expect(c.raw.reply(), 150)
        want = rng.randint(1, 256 * 1024)
        got = 0
        while got < want:
            chunk = d.recv(min(65536, want - got))
            if not chunk:
                break
            got += len(chunk)
        if rng.random() < 0.5:
            abort_socket(d)
            abort_socket(c.raw.sock)
        else:
            d.close()

    def s_vanish_list(self, c, rng, tag):
        # The listing of a large directory, abandoned after its first bytes.
        self.login(c, rng)
        expect(c.raw.cmd('CWD many'), 250)
        handle = c.open_data(rng.choice(['PASV', 'EPSV', 'PORT']))
        c.raw.send('LIST\r\n')
        d = c.data_socket(handle)
        expect(c.raw.reply(), 150)
        d.recv(rng.randint(1, 8192))
        abort_socket(d)
        if rng.random() < 0.5:
            abort_socket(c.raw.sock)
        else:
            # The server ends the listing and goes on serving this client:
            # 426 when a send failed, 226 when the rest was already on its way.
            expect(c.raw.reply(), 426, 226)
            expect(c.raw.cmd('NOOP'), 200)

    def s_dead_port(self, c, rng, tag):
        # PORT to a port nobody listens on: the transfer fails with 425 and
        # the session goes on.
        user = self.login(c, rng)
        # Bound but not listening: a connection is refused, and no other
        # session can take the port meanwhile.
        ls = socket.socket()
        try:
            ls.bind((c.src, 0))
            p = ls.getsockname()[1]
            expect(c.raw.cmd('PORT %s,%d,%d' % (c.src.replace('.', ','), p >> 8, p & 255)), 200)
            expect(c.raw.cmd(rng.choice(['RETR f01.bin', 'STOR never-%s.bin' % tag, 'LIST'])), 425)
        finally:
            ls.close()
        self.tally.add('never', self.srv.path('%s/never-%s.bin' % (user, tag)))
        self.download(c, user, rng, rng.choice(['PASV', 'EPSV']))
        expect(c.raw.cmd('QUIT'), 221)

    def s_vanish_upload(self, c, rng, tag):
        user = self.login(c, rng)
        name = 'cut-%s.bin' % tag
        handle = c.open_data(rng.choice(['PASV', 'EPSV', 'PORT']))
        c.raw.send('STOR %s\r\n' % name)
        d = c.data_socket(handle)
        expect(c.raw.reply(), 150)
        data = rng.randbytes(rng.randint(1, 300 * 1024))
        d.sendall(data)
        graceful = rng.random() < 0.5
        if graceful:
            # Gone without a goodbye, but every byte sent was delivered: the
            # file must hold exactly these bytes.
            d.close()
        else:
            abort_socket(d)
            abort_socket(c.raw.sock)
        self.tally.add('cut_uploads', (self.srv.path('%s/%s' % (user, name)), data, graceful))

    def s_vanish_line(self, c, rng, tag):
        user = self.login(c, rng)
        # A DELE of an existing file without its line end: it must never run.
        name = 'keep-%s.bin' % tag
        path = self.srv.write_file('%s/%s' % (user, name), b'keep')
        self.tally.add('kept', path)
        c.raw.send('DELE %s' % name)
        if rng.random() < 0.5:
            abort_socket(c.raw.sock)

    def s_passive_wait(self, c, rng, tag):
        self.login(c, rng)
        expect(c.raw.cmd('PASV' if rng.random() < 0.5 else 'EPSV'), 227, 229)
        # The server now waits for a data connection that never comes; only
        # the idle time-out ends that wait.
        c.raw.send('RETR big.bin\r\n')
        self.tally.count('timeouts_expected')

    def s_idle(self, c, rng, tag):
        t0 = time.monotonic()
        if rng.random() < 0.5:
            self.login(c, rng)
        if not c.raw.wait_closed(IDLE_TIMEOUT + 6):
            raise Fault('idle client still open after %ds' % (IDLE_TIMEOUT + 6))
        waited = time.monotonic() - t0
        if waited < IDLE_TIMEOUT - 1.5:
            self.tally.add('idle_early', waited)
        self.tally.count('timeouts_expected')

    def s_stall(self, c, rng, tag):
        # A transfer that stops moving, both sockets left open: the idle
        # time-out must end it and the connection.
        user = self.login(c, rng)
        handle = c.open_data(rng.choice(['PASV', 'EPSV', 'PORT']))
        upload = rng.random() < 0.5
        name = 'stalled-%s.bin' % tag
        c.raw.send(('STOR %s\r\n' % name) if upload else 'RETR big.bin\r\n')
        d = c.data_socket(handle)
        try:
            expect(c.raw.reply(), 150)
            if upload:
                data = rng.randbytes(rng.randint(1, 100 * 1024))
                d.sendall(data)
                self.tally.add('cut_uploads', (self.srv.path('%s/%s' % (user, name)), data, True))
            else:
                d.recv(4096)
            if not c.raw.wait_closed(IDLE_TIMEOUT + 6):
                raise Fault('stalled transfer still open after %ds' % (IDLE_TIMEOUT + 6))
        finally:
            d.close()
        self.tally.count('timeouts_expected')

    def s_garbage(self, c, rng, tag):
        junk = bytes(rng.choice([0, 0xff, 0x0d, 0x20, 0x41, 0x0a, rng.randint(0, 255)])
                     for _ in range(rng.randint(1, 5000)))
        try:
            c.raw.send(junk)
        except OSError:
            pass
        abort_socket(c.raw.sock)

    # --- workers ------------------------------------------------------------------

    def arrive(self):
        with self.start_lock:
            self.arrived += 1

    def next_session(self, admitted_last):
        """A session number, or None when the run is over. A session that
        was not admitted gives its number back: the budget counts sessions
        the server served."""
        with self.start_lock:
            if not admitted_last and admitted_last is not None:
                self.started -= 1
            if self.started >= SCALE['sessions'] or time.monotonic() > self.deadline:
                return None
            self.started += 1
            self.serial += 1
            return self.serial

    def worker(self, w):
        rng = random.Random(w * 7919 + 1)
        first = True
        admitted = None
        kinds, weights = zip(*KINDS)
        while True:
            n = self.next_session(admitted)
            if n is None:
                if first:
                    self.arrive()
                return
            kind = 'normal' if first else rng.choices(kinds, weights)[0]
            tag = '%d-%d' % (w, n)
            admitted = False
            c = None
            try:
                c = self.connect(rng)
                if c:
                    admitted = True
                    if kind == 'normal':
                        self.s_normal(c, rng, tag, first)
                    else:
                        getattr(self, 's_' + kind)(c, rng, tag)
                        self.tally.count('faults')
                    self.tally.count('sessions')
                    self.tally.count('kind_' + kind)
            except Exception as e:         # noqa: BLE001 - every error is reported
                self.tally.add('errors', '%s session %s: %s\n%s' % (
                    kind, tag, e, traceback.format_exc(limit=3)))
            finally:
                if c:
                    c.close()
            if first and not admitted:
                self.arrive()
            if not admitted:
                time.sleep(rng.uniform(0.01, 0.05))
            first = False

    def run(self):
        threads = [threading.Thread(target=self.worker, args=(w,), daemon=True)
                   for w in range(SCALE['workers'])]
        for t in threads:
            t.start()
        for t in threads:
            t.join(max(1, self.deadline - time.monotonic()) + IDLE_TIMEOUT + 2 * IO_TIMEOUT)
        return [t for t in threads if t.is_alive()]


def proc_count(pid, what):
    return len(os.listdir('/proc/%d/%s' % (pid, what)))


class LoadAndFaults(DovraCase):
    maxDiff = None
    USERS = USERS
    FILES = FILES
    CONFIG = {
        'max_ips': 16,
        'max_conns': SCALE['max_conns'],
        'max_conns_per_ip': SCALE['max_conns'],
        'reserved_ips': RESERVE,
        'conn_timeout': IDLE_TIMEOUT,
        # The terminal log is what the test reads; one copy is enough.
        'file_log': 0,
    }

    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < min(hard, 8192):
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
        prev = threading.stack_size(512 * 1024)
        self.addCleanup(threading.stack_size, prev)
        super().setUp()

    def settle(self, pid, fds, tasks, timeout):
        return wait_until(lambda: proc_count(pid, 'fd') <= fds and proc_count(pid, 'task') <= tasks,
                          timeout, 0.1)

    def test_load_and_faults(self):
        srv, pid = self.srv, self.srv.pid
        # Warm up once (the first session opens whatever the server opens
        # lazily), then take the baseline with no connection left.
        self.assertEqual(self.srv.counts(), (1, 1))
        wait_until(lambda: proc_count(pid, 'task') <= (4 if TSAN else 3), 5)
        time.sleep(1.2)     # one reaper pass: the warm-up connection is gone
        base_threads = proc_count(pid, 'task')
        base_fds = proc_count(pid, 'fd')
        if not TSAN:
            # main, accept and reaper; ThreadSanitizer adds a thread of its own.
            self.assertEqual(base_threads, 3)

        t0 = time.monotonic()
        run = LoadRun(srv)
        stuck = run.run()
        elapsed = time.monotonic() - t0
        self.assertEqual(stuck, [], 'client threads still running: the server stopped answering')
        self.assertTrue(srv.alive(), 'dovrad died under load')
        tally = run.tally

        # Wait for the passive waiters and idle clients to time out and for
        # everything to be reaped.
        self.settle(pid, base_fds, base_threads, IDLE_TIMEOUT + 10)
        seen = []
        counts = wait_until(lambda: seen.append(self.srv.counts()) or seen[-1] == (1, 1),
                            IDLE_TIMEOUT + 10, 0.25)
        last = seen[-1]
        self.settle(pid, base_fds, base_threads, 10)
        fds_after, threads_after = proc_count(pid, 'fd'), proc_count(pid, 'task')

        log = srv.log()
        peak = max([int(x) for x in re.findall(r'new connection \d+ from \S+, ips:\d+ conns:(\d+)', log)] or [0])
        timeouts = len(re.findall(r'timeout connection of user: ', log))
        c = tally.counts
        sys.stderr.write(
            '\nload figures: %d sessions in %.1f s (%d completed, %d refused, %d busy), '
            'peak %d connections, %d uploads + %d downloads, %.1f MiB moved, '
            '%d faults injected (%s), %d time-outs logged; descriptors %d before, %d after; '
            'threads %d before, %d after\n' % (
                c.get('sessions', 0), elapsed, c.get('completed', 0), c.get('refused', 0),
                c.get('busy', 0), peak, c.get('uploads', 0), c.get('downloads', 0),
                tally.bytes / 1048576.0, c.get('faults', 0),
                ', '.join('%s %d' % (k[5:], v) for k, v in sorted(c.items())
                          if k.startswith('kind_') and k != 'kind_normal'),
                timeouts, base_fds, fds_after, base_threads, threads_after))

        self.assertEqual(tally.errors[:10], [], '%d sessions failed' % len(tally.errors))
        self.assertEqual(tally.idle_early, [], 'idle clients closed before the time-out')
        for path, digest, size in tally.uploads:
            with open(path, 'rb') as f:
                self.assertEqual(md5_hex(f.read()), digest, '%s (%d bytes)' % (path, size))
        for path, sent, graceful in tally.cut_uploads:
            if not os.path.exists(path):
                self.assertFalse(graceful, path)
                continue
            with open(path, 'rb') as f:
                stored = f.read()
            if graceful:
                self.assertEqual(len(stored), len(sent), path)
                self.assertEqual(stored, sent, path)
            else:
                self.assertTrue(sent.startswith(stored), '%s is not a prefix of what was sent' % path)
        for path in tally.kept:
            self.assertTrue(os.path.exists(path), 'a half-sent DELE removed ' + path)
        for path in tally.never:
            self.assertFalse(os.path.exists(path), 'STOR without a data connection created ' + path)

        self.assertTrue(counts, 'the counts did not come back to 1 (last: %r)' % (last,))
        self.assertEqual(last, (1, 1))
        self.assertGreaterEqual(peak, SCALE['min_peak'])
        self.assertGreater(c.get('refused', 0) + c.get('busy', 0), 0, 'the limits were never reached')
        self.assertEqual(timeouts, c.get('timeouts_expected', 0))
        self.assertEqual(fds_after, base_fds)
        self.assertEqual(threads_after, base_threads)
        report = srv.sanitizer_report()
        self.assertIsNone(report, report)


# The sequential and flood patterns.
SEQUENTIAL = 40
FLOOD_CLIENTS = 32
FLOOD_BYTES = (4 if SOAK else 1) * 1024 * 1024 // (4 if TSAN else 1)   # per client
CURL = shutil.which('curl')


def cpu_seconds(pid):
    """User plus system time of the process so far."""
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def garbage_lines(rng, size):
    """About size bytes of lines no command word can match (no letters), some
    with words past 16 bytes and arguments past 1,024; returns (bytes, lines)."""
    alphabet = bytes(b for b in range(256) if b != 0x0a and not chr(b).isalpha())
    parts, total, lines = [], 0, 0
    while total < size:
        n = rng.choice([0, 1, 15, 16, 17, 200, 1023, 1024, 1025, 3000, rng.randint(0, 4000)])
        line = bytes(rng.choice(alphabet) for _ in range(min(n, 64)))
        line = (line * (n // 64 + 1))[:n] + b'\n'
        parts.append(line)
        total += len(line)
        lines += 1
    return b''.join(parts), lines


class BackToBackAndFlood(DovraCase):
    """Tight address limits: 16 connections per address, a reserve of 4."""
    USERS = {'alice': 'secret'}
    SMALL = random.Random(7).randbytes(10000)
    BIG = random.Random(8).randbytes(16 * 1024 * 1024)
    FILES = {'alice/small.bin': SMALL, 'alice/big.bin': BIG}
    CONFIG = {
        'max_ips': 16,
        'max_conns': 64,
        'max_conns_per_ip': 16,
        'reserved_ips': RESERVE,
        # Flood clients never log in, so nothing they send renews their idle
        # clock: on a loaded machine the flood must not run into it.
        'conn_timeout': 120,
        'file_log': 0,
    }

    def download(self, raw, name, data):
        handle = Client.data_socket(self.open_pasv(raw))
        expect(raw.cmd('RETR ' + name), 150)
        got = recv_all(handle)
        handle.close()
        expect(raw.reply(), 226)
        if hashlib.md5(got).digest() != hashlib.md5(data).digest():
            raise Fault('%s: %d bytes, md5 differs' % (name, len(got)))

    @staticmethod
    def open_pasv(raw):
        text = expect(raw.cmd('PASV'), 227)[1]
        nums = [int(x) for x in re.search(r'\((\d+(?:,\d+){5})\)', text).group(1).split(',')]
        s = socket.create_connection(('127.0.0.1', nums[4] * 256 + nums[5]), timeout=IO_TIMEOUT)
        return ('conn', s)

    def test_sessions_one_after_another_from_one_address(self):
        # Every way a session can end: QUIT, a close, a reset.
        t0 = time.monotonic()
        outcomes = []
        for i in range(SEQUENTIAL):
            c = Client(self.srv.port, '127.0.0.1')
            try:
                state = c.greet()
                outcomes.append(state)
                if state != 'ok':
                    continue
                c.raw.login('alice', 'secret')
                self.download(c.raw, 'small.bin', self.SMALL)
                if i % 4 < 2:
                    expect(c.raw.cmd('QUIT'), 221)
                elif i % 4 == 3:
                    abort_socket(c.raw.sock)
            finally:
                c.close()
        elapsed = time.monotonic() - t0
        sys.stderr.write('\nback to back: %d sessions in %.2f s\n' % (SEQUENTIAL, elapsed))
        self.assertEqual(outcomes, ['ok'] * SEQUENTIAL)

    def test_curl_downloads_one_after_another(self):
        if not CURL:
            if os.environ.get('CI') == 'true':
                self.fail('curl is not installed')
            self.skipTest('curl is not installed')
        tmp = tempfile.mkdtemp(prefix='dovra-seq-')
        self.addCleanup(shutil.rmtree, tmp, True)
        url = 'ftp://alice:secret@127.0.0.1:%d/small.bin' % self.srv.port
        t0 = time.monotonic()
        failures = []
        for i in range(SEQUENTIAL):
            out = os.path.join(tmp, 'got-%d' % i)
            p = subprocess.run([CURL, '-sS', '--max-time', '30', '-o', out, url],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            if p.returncode != 0:
                failures.append((i, p.returncode, p.stderr.decode(errors='replace').strip()))
                continue
            with open(out, 'rb') as f:
                if f.read() != self.SMALL:
                    failures.append((i, 'content differs'))
        sys.stderr.write('\ncurl back to back: %d downloads in %.2f s\n'
                         % (SEQUENTIAL, time.monotonic() - t0))
        self.assertEqual(failures, [])

    def test_garbage_flood_beside_a_download(self):
        pid = self.srv.pid
        rng = random.Random(99)
        loads = [garbage_lines(rng, FLOOD_BYTES) for _ in range(FLOOD_CLIENTS)]
        errors = []
        lock = threading.Lock()

        def flood(i):
            data, lines = loads[i]
            try:
                c = Client(self.srv.port, SOURCES[i % len(SOURCES)])
                try:
                    if c.greet() != 'ok':
                        raise Fault('flood client %d not served' % i)
                    sender = threading.Thread(target=c.raw.send, args=(data,), daemon=True)
                    sender.start()
                    # Every line, however cut, gets its one 500, in order.
                    got = 0
                    while got < lines:
                        code, text, _ = c.raw.reply()
                        if code != 500 or 'unrecognized.' not in text:
                            raise Fault('flood client %d: %r' % (i, (code, text)))
                        got += 1
                    sender.join(IO_TIMEOUT)
                finally:
                    c.close()
            except Exception as e:      # noqa: BLE001 - reported below
                with lock:
                    errors.append('flood %d: %r' % (i, e))

        cpu0, t0 = cpu_seconds(pid), time.monotonic()
        threads = [threading.Thread(target=flood, args=(i,), daemon=True) for i in range(FLOOD_CLIENTS)]
        for t in threads:
            t.start()
        with Raw(self.srv.port, timeout=IO_TIMEOUT) as r:
            r.login('alice', 'secret')
            d0 = time.monotonic()
            self.download(r, 'big.bin', self.BIG)
            download_s = time.monotonic() - d0
            r.cmd('QUIT')
        for t in threads:
            t.join(IDLE_TIMEOUT + 2 * IO_TIMEOUT)
        elapsed, cpu = time.monotonic() - t0, cpu_seconds(pid) - cpu0
        mb = FLOOD_CLIENTS * FLOOD_BYTES / 1e6
        sys.stderr.write('\ngarbage flood: %.1f MB from %d clients in %.2f s, server CPU %.2f s '
                         '(%.3f s per MB); %.1f MiB download beside it in %.2f s\n' % (
                             mb, FLOOD_CLIENTS, elapsed, cpu, cpu / mb,
                             len(self.BIG) / 1048576.0, download_s))
        self.assertEqual([t for t in threads if t.is_alive()], [])
        self.assertEqual(errors, [])
        self.assertTrue(self.srv.wait_alone(10), 'the flood connections were not reaped')


if __name__ == '__main__':
    unittest.main()
