"""The transfer loop, over raw sockets: downloads and uploads byte for byte
through the kernel's zero-copy paths and through the plain copy that takes
over where the kernel refuses them, transfers cut by the client, slow
clients against the idle time-out, and the locks between transfers of one
file."""

import os
import re
import socket
import struct
import subprocess
import threading
import time
import unittest

import ftpdata
from ftpdata import pasv, retr, store
from harness import DovraCase, wait_until

MIB = 1 << 20
# Three sendfile calls' worth and a few bytes more.
BLOB = os.urandom(3 * MIB + 7)
OFFSETS = [0, 1, MIB - 1, MIB, MIB + 1, 2 * MIB - 1, 2 * MIB + 1,
           len(BLOB) - 1, len(BLOB), len(BLOB) + 5]
# Above 4 GiB, sparse: it costs no disk.
SPARSE_SIZE = 5 * 1024 ** 3 + 3
SPARSE_TAIL = b'the end of a sparse file\n'
FALLBACK = 'copying through the buffer'


def sparse(path, size, tail=b''):
    with open(path, 'wb') as f:
        f.seek(size - len(tail))
        f.write(tail)
        f.truncate(size)


def reset(sock):
    """Closes sock with a reset rather than the orderly close."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    sock.close()


def pasv_small(raw, rcvbuf=4096):
    """PASV and a data connection whose receive buffer is small from the
    start, so a client that reads slowly (or not at all) holds the server
    back."""
    code, text, _ = raw.cmd('PASV')
    assert code == 227, (code, text)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(ftpdata.TIMEOUT)
    s.connect(ftpdata.parse_pasv(text))
    return s


def closed_by_server(sock, timeout=5):
    """True when the server closes sock (unread bytes make that a reset)."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b''
    except ConnectionResetError:
        return True
    finally:
        sock.close()


def big_directory(srv, rel='alice/many', count=20000):
    """A directory whose LIST is far larger than the server's socket buffer
    (up to 4 MiB): long names, empty files. Returns count."""
    many = srv.add_user(rel)
    for i in range(count):
        open(os.path.join(many, '%05d-%s' % (i, 'n' * 245)), 'wb').close()
    return count


def threads_and_fds(pid):
    return (len(os.listdir('/proc/%d/task' % pid)), len(os.listdir('/proc/%d/fd' % pid)))


class KernelPaths(DovraCase):
    """sendfile and splice, as the kernel serves them here. Subclasses switch
    them off through the test build's hook; every case must give the same
    bytes and replies."""

    FILES = {'alice/m3': BLOB, 'alice/zero': b'', 'alice/one': b'1'}
    REFUSED = ()    # what the server is told to refuse

    def setUp(self):
        if self.REFUSED:
            self.ENV = {'DOVRA_TEST_REFUSE': ','.join(self.REFUSED)}
        super().setUp()
        sparse(self.srv.path('alice/sparse'), SPARSE_SIZE, SPARSE_TAIL)
        self.r = self.raw(timeout=20)
        self.r.login('alice', 'secret')

    def tearDown(self):
        log = self.srv.log()
        # Downloads need sendfile, uploads splice and a pipe; the reset
        # test does both.
        used = {'test_downloads_from_every_offset': ('sendfile',),
                'test_uploads_resume_and_append': ('splice', 'pipe')}.get(
                    self._testMethodName, ('sendfile', 'splice', 'pipe'))
        if set(used) & set(self.REFUSED):
            self.assertIn(FALLBACK, log)
        else:
            self.assertNotIn(FALLBACK, log)
        super().tearDown()

    def read(self, name):
        with open(self.srv.path('alice/' + name), 'rb') as f:
            return f.read()

    def test_downloads_from_every_offset(self):
        for off in OFFSETS:
            self.r.cmd('REST %d' % off)
            data, first, last = retr(self.r, 'm3')
            self.assertEqual((first[0], last[:2]), (150, (226, 'ok.')), off)
            self.assertTrue(data == BLOB[off:], 'offset %d: %d bytes' % (off, len(data)))
        for name, want in (('zero', b''), ('one', b'1')):
            data, _, last = retr(self.r, name)
            self.assertEqual((data, last[0]), (want, 226), name)
        # The last bytes of a file above 4 GiB, from 64-bit offsets.
        for back in (1, len(SPARSE_TAIL), 4096 + len(SPARSE_TAIL)):
            self.r.cmd('REST %d' % (SPARSE_SIZE - back))
            data, _, last = retr(self.r, 'sparse')
            want = (b'\0' * back + SPARSE_TAIL)[-back:]
            self.assertEqual((data, last[0]), (want, 226), back)

    def test_uploads_resume_and_append(self):
        cases = [
            # (REST or None, verb, data, content afterwards)
            (None, 'STOR', BLOB, BLOB),
            (MIB + 1, 'STOR', b'N' * MIB, BLOB[:MIB + 1] + b'N' * MIB),
            (None, 'APPE', BLOB[:5000], BLOB[:MIB + 1] + b'N' * MIB + BLOB[:5000]),
            (None, 'STOR', b'', b''),
            (None, 'APPE', b'1', b'1'),
        ]
        for rest, verb, data, want in cases:
            if rest is not None:
                self.assertEqual(self.r.cmd('REST %d' % rest)[0], 350)
            first, last = store(self.r, 'up', data, verb)
            self.assertEqual((first[0], last[:2]), (150, (226, 'ok.')), (rest, verb))
            self.assertTrue(self.read('up') == want, '%s after REST %s' % (verb, rest))

    def test_a_reset_in_the_middle_ends_with_426(self):
        sock = pasv_small(self.r)
        self.assertEqual(self.r.cmd('RETR sparse')[0], 150)
        self.assertTrue(sock.recv(4096))
        reset(sock)
        self.assertEqual(self.r.reply()[:2], (426, 'transfer aborted.'))

        # What arrived before the reset stays on disk, for APPE after what
        # the file held.
        for verb, before in (('STOR', b'old'), ('APPE', b'head')):
            name = 'cut-' + verb
            self.srv.write_file('alice/' + name, before)
            kept = before if verb == 'APPE' else b''
            sock = pasv(self.r)
            self.assertEqual(self.r.cmd('%s %s' % (verb, name))[0], 150)
            sock.sendall(BLOB[:5000])
            self.assertTrue(wait_until(lambda: len(self.read(name)) == len(kept) + 5000, 10), verb)
            reset(sock)
            self.assertEqual(self.r.reply()[:2], (426, 'transfer aborted.'), verb)
            self.assertTrue(self.read(name) == kept + BLOB[:5000], verb)
        self.assertEqual(self.r.cmd('NOOP')[0], 200)
        self.assertEqual(retr(self.r, 'one')[0], b'1')


class PlainCopy(KernelPaths):
    REFUSED = ('sendfile', 'splice')


class NoPipe(KernelPaths):
    REFUSED = ('pipe',)


class CappedKernelPaths(KernelPaths):
    # One CPU: every download runs with its unsent bytes capped.
    ENV = {'DOVRA_TEST_CPUS': '1'}


def unsent(port):
    """Bytes the kernel holds unsent on the server's end of the data
    connection whose server port is port, as ss shows them."""
    out = subprocess.run(['ss', '-tinH', 'state', 'established', '( sport = :%d )' % port],
                         stdout=subprocess.PIPE, text=True, timeout=10, check=True).stdout
    m = re.search(r'notsent:(\d+)', out)
    return int(m.group(1)) if m else 0


class UnsentCapped(DovraCase):
    """While twice the running downloads outnumber the CPUs (the test build
    is told how many there are), a download keeps at most 256 KiB unsent;
    otherwise a reader that stops lets the send buffer fill."""

    ENV = {'DOVRA_TEST_CPUS': '1'}
    CAPPED = True

    def test_unsent_bytes_of_a_stalled_download(self):
        sparse(self.srv.path('alice/huge'), 1024 * MIB)
        r = self.raw(timeout=20)
        r.login('alice', 'secret')
        sock = pasv(r)
        port = sock.getpeername()[1]
        self.assertEqual(r.cmd('RETR huge')[0], 150)
        # Read fast for a while, so the buffers grow, then stop.
        got = 0
        while got < 32 * MIB:
            got += len(sock.recv(MIB))
        most = 0
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            most = max(most, unsent(port))
            time.sleep(0.1)
        sock.close()
        self.assertEqual(r.reply()[0], 426)
        if self.CAPPED:
            # The cap, and what one call may add past it (about 70 KiB here):
            # far below the 4 MiB an uncapped socket fills.
            self.assertLess(most, 768 * 1024)
        else:
            self.assertGreater(most, MIB)


class UnsentUncapped(UnsentCapped):
    ENV = {'DOVRA_TEST_CPUS': '64'}
    CAPPED = False


class Unseekable(DovraCase):
    def test_a_fifo_is_read_as_a_stream(self):
        # Nobody writes to it: the read ends at once, as for an empty file.
        os.mkfifo(self.srv.path('alice/fifo'))
        r = self.raw()
        r.login('alice', 'secret')
        for rest in (None, 5):
            if rest is not None:
                r.cmd('REST %d' % rest)
            data, first, last = retr(r, 'fifo')
            self.assertEqual((data, first[0], last[:2]), (b'', 150, (226, 'ok.')), rest)
        self.assertIn(FALLBACK, self.srv.log())


class CutListing(DovraCase):
    def test_a_reset_listing_ends_with_426(self):
        count = big_directory(self.srv)
        r = self.raw(timeout=20)
        r.login('alice', 'secret')
        r.cmd('CWD many')
        sock = pasv_small(r)
        self.assertEqual(r.cmd('LIST')[0], 150)
        self.assertTrue(sock.recv(4096))
        reset(sock)
        self.assertEqual(r.reply()[:2], (426, 'transfer aborted.'))
        # Read whole, the same listing ends with 226.
        data, _, last = ftpdata.listing(r)
        self.assertEqual((data.count(b'\r\n'), last[:2]), (count, (226, 'list ok.')))


class SlowClients(DovraCase):
    CONFIG = {'conn_timeout': 3}
    RATE = 50 * 1024
    SECONDS = 15

    def setUp(self):
        super().setUp()
        sparse(self.srv.path('alice/huge'), 1024 * MIB)

    def paced(self, step):
        """Calls step(n) with n bytes due at RATE, every 0.1 s, for SECONDS."""
        t0 = time.monotonic()
        done = 0
        while time.monotonic() - t0 < self.SECONDS:
            due = int((time.monotonic() - t0 + 0.1) * self.RATE) - done
            if due > 0:
                done += step(due)
            time.sleep(0.1)
        return done

    def slow_download(self, out):
        r = self.raw(timeout=30)
        r.login('alice', 'secret')
        sock = pasv_small(r, 32768)
        self.assertEqual(r.cmd('RETR huge')[0], 150)

        def step(n):
            got = 0
            while got < n:
                got += len(sock.recv(n - got))
            return got
        out['download'] = self.paced(step)
        sock.close()
        # Cut by the client, not by the server's time-out.
        out['download_end'] = r.reply()[:2]
        out['download_noop'] = r.cmd('NOOP')[0]

    def slow_upload(self, out):
        r = self.raw(timeout=30)
        r.login('alice', 'secret')
        sock = pasv(r)
        self.assertEqual(r.cmd('STOR slow-up')[0], 150)

        def step(n):
            sock.sendall(b'u' * n)
            return n
        out['upload'] = self.paced(step)
        sock.close()
        out['upload_end'] = r.reply()[:2]

    def test_slow_transfers_go_on_and_a_stalled_one_is_cut(self):
        baseline = threads_and_fds(self.srv.pid)
        out = {}
        workers = [threading.Thread(target=f, args=(out,)) for f in (self.slow_download, self.slow_upload)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(self.SECONDS + 30)
        self.assertNotIn('timeout connection', self.srv.log())
        self.assertGreater(out.get('download', 0), self.RATE * (self.SECONDS - 2))
        self.assertEqual(out.get('download_end'), (426, 'transfer aborted.'))
        self.assertEqual(out.get('download_noop'), 200)
        self.assertEqual(out.get('upload_end'), (226, 'ok.'))
        self.assertEqual(os.path.getsize(self.srv.path('alice/slow-up')), out['upload'])

        # A client that stops reading: cut once nothing has moved for
        # conn_timeout seconds, its thread and descriptors given back.
        self.assertTrue(wait_until(lambda: threads_and_fds(self.srv.pid) == baseline, 10))
        r = self.raw(timeout=30)
        r.login('alice', 'secret')
        sock = pasv_small(r)
        self.addCleanup(sock.close)
        self.assertEqual(r.cmd('RETR huge')[0], 150)
        sock.recv(1)
        t0 = time.monotonic()
        self.assertTrue(r.wait_closed(timeout=3 + 2 + 1))
        self.assertLess(time.monotonic() - t0, 3 + 2)
        self.srv.wait_log(r'timeout connection of user: alice')
        sock.close()
        r.close()
        self.assertTrue(wait_until(lambda: threads_and_fds(self.srv.pid) == baseline, 5),
                        '%s, %s before' % (threads_and_fds(self.srv.pid), baseline))


class CappedSlowClients(SlowClients):
    ENV = {'DOVRA_TEST_CPUS': '1'}


class Locks(DovraCase):
    SIZE = 64 * MIB     # sparse; far more than the socket buffers hold

    def client(self):
        r = self.raw(timeout=20)
        r.login('alice', 'secret')
        return r

    def hold(self, r, verb, name):
        """Starts verb on name and leaves it running; returns the data socket."""
        if verb == 'RETR':
            sock = pasv_small(r)
            self.assertEqual(r.cmd('RETR ' + name)[0], 150)
            self.assertTrue(sock.recv(1))
        else:
            sock = pasv(r)
            self.assertEqual(r.cmd('%s %s' % (verb, name))[0], 150)
            sock.sendall(b'h' * 1000)
            want = 1000 if verb == 'STOR' else self.SIZE + 1000
            path = self.srv.path('alice/' + name)
            self.assertTrue(wait_until(lambda: os.path.getsize(path) == want, 10))
        return sock

    def test_conflicting_transfers_get_450_and_change_nothing(self):
        holder, contender = self.client(), self.client()
        cases = [
            # (holder, contender, contender gets the file)
            ('STOR', 'STOR', False),
            ('APPE', 'STOR', False),
            ('RETR', 'STOR', False),
            ('RETR', 'APPE', False),
            ('STOR', 'RETR', False),
            ('RETR', 'RETR', True),
        ]
        for i, (held, verb, shared) in enumerate(cases):
            name = 'lock%d' % i
            path = self.srv.path('alice/' + name)
            sparse(path, self.SIZE)
            hsock = self.hold(holder, held, name)
            size = os.path.getsize(path)
            if shared:
                contender.cmd('REST %d' % (self.SIZE - 100))
                data, first, last = retr(contender, name)
                self.assertEqual((len(data), first[0], last[0]), (100, 150, 226))
            else:
                csock = pasv(contender)
                self.assertEqual(contender.cmd('%s %s' % (verb, name))[:2], (450, 'file busy.'),
                                 (held, verb))
                csock.sendall(b'c' * 100)
                # The data connection is left open, as after a 550 ...
                csock.settimeout(0.3)
                with self.assertRaises(socket.timeout):
                    csock.recv(1)
                # ... until the next PASV replaces it.
                contender.cmd('PASV')
                self.assertTrue(closed_by_server(csock))
            self.assertEqual(os.path.getsize(path), size, (held, verb))
            if held == 'RETR':
                reset(hsock)
                self.assertEqual(holder.reply()[0], 426)
            else:
                hsock.close()
                self.assertEqual(holder.reply()[:2], (226, 'ok.'))
                self.assertEqual(os.path.getsize(path), size)
        # Free again: the last holder is gone.
        self.assertEqual(store(contender, 'lock0', b'mine')[1][0], 226)
        with open(self.srv.path('alice/lock0'), 'rb') as f:
            self.assertEqual(f.read(), b'mine')


if __name__ == '__main__':
    unittest.main()
