"""Data connections and transfers, over raw sockets: PASV, EPSV, PORT, EPRT,
REST, RETR, STOR and APPE, byte for byte."""

import fcntl
import os
import socket
import stat
import struct
import unittest

import ftpdata
from ftpdata import Active, pasv, retr, store
from harness import DovraCase, wait_until

SIZES = [0, 1, 2047, 2048, 2049, 10 * 1024 * 1024]
BLOB = os.urandom(10 * 1024 * 1024)
OPENING = 'Opening BINARY mode data connection for file transfer.'


def content(n):
    return BLOB[:n]


class Transfers(DovraCase):
    FILES = dict(('alice/f%d' % n, content(n)) for n in SIZES)
    FILES['alice/r250'] = bytes(range(250))

    def login(self):
        r = self.raw(timeout=10)
        r.login('alice', 'secret')
        return r

    def home(self, name):
        return self.srv.path('alice/' + name)

    def read(self, name):
        with open(self.home(name), 'rb') as f:
            return f.read()

    def test_retr_sizes_byte_for_byte(self):
        r = self.login()
        for n in SIZES:
            data, first, last = retr(r, 'f%d' % n)
            self.assertEqual(first[:2], (150, OPENING))
            self.assertEqual(last[:2], (226, 'ok.'), n)
            self.assertEqual(len(data), n)
            self.assertTrue(data == content(n), 'content of f%d differs' % n)
        # Over EPSV too, and a directory or a missing name cannot be opened.
        data, _, last = retr(r, '/f2049', ftpdata.epsv(r))
        self.assertEqual((data, last[0]), (content(2049), 226))
        os.mkdir(self.home('d'))
        for name in ('d', 'missing'):
            sock = pasv(r)
            self.assertEqual(r.cmd('RETR ' + name)[:2], (550, 'failed to open file.'))
            sock.close()

    def test_every_transfer_needs_a_new_data_connection(self):
        r = self.login()
        for cmd in ('RETR f1', 'STOR new', 'APPE new', 'LIST'):
            self.assertEqual(r.cmd(cmd)[:2], (500, 'PASV or PORT first.'), cmd)
        data, _, last = retr(r, 'f1')
        self.assertEqual(last[0], 226)
        for cmd in ('RETR f1', 'STOR new', 'LIST'):
            self.assertEqual(r.cmd(cmd)[:2], (500, 'PASV or PORT first.'), cmd)
        self.assertFalse(os.path.exists(self.home('new')))

    def test_stor_and_appe_content(self):
        r = self.login()
        cases = [
            # (verb, name, data, expected content afterwards)
            ('STOR', 'up', content(5000), content(5000)),            # new file
            ('STOR', 'up', b'short', b'short'),                      # replaces
            ('APPE', 'up', content(4097), b'short' + content(4097)),  # adds
            ('APPE', 'fresh', b'abc', b'abc'),                       # creates
            ('STOR', 'empty', b'', b''),
            ('STOR', 'big', BLOB, BLOB),
        ]
        for verb, name, data, want in cases:
            first, last = store(r, name, data, verb)
            self.assertEqual(first[:2], (150, OPENING), (verb, name))
            self.assertEqual(last[:2], (226, 'ok.'), (verb, name))
            self.assertTrue(self.read(name) == want, '%s %s' % (verb, name))
        # A directory cannot be opened for writing.
        os.mkdir(self.home('d'))
        sock = pasv(r)
        self.assertEqual(r.cmd('STOR d')[:2], (550, 'failed to open file.'))
        sock.close()

    def test_rest_applies_to_the_next_transfer_only(self):
        r = self.login()
        r250 = bytes(range(250))
        self.assertEqual(r.cmd('REST 100')[:2], (350, 'ok.'))
        self.assertEqual(retr(r, 'r250')[0], r250[100:])
        self.assertEqual(retr(r, 'r250')[0], r250, 'offset not consumed')

        # Beyond the end: 150, no data, 226.
        r.cmd('REST 999')
        data, first, last = retr(r, 'r250')
        self.assertEqual((data, first[0], last[0]), (b'', 150, 226))

        # Empty and negative offsets give the whole file.
        for arg in ('REST', 'REST -5', 'REST x'):
            self.assertEqual(r.cmd(arg)[:2], (350, 'ok.'), arg)
            self.assertEqual(retr(r, 'r250')[0], r250, arg)

        # A 64-bit offset, and an offset consumed by a transfer that failed.
        r.cmd('REST 4294967396')
        self.assertEqual(r.cmd('RETR r250')[0], 500)
        self.assertEqual(retr(r, 'r250')[0], r250)

    def test_stor_resume_keeps_the_head_and_ends_with_the_data(self):
        r = self.login()
        head = content(3000)
        store(r, 'part', head)
        # Resume inside the file: first 1000 bytes kept, the old tail gone.
        r.cmd('REST 1000')
        first, last = store(r, 'part', b'N' * 500)
        self.assertEqual(last[0], 226)
        self.assertEqual(self.read('part'), head[:1000] + b'N' * 500)
        # Resume at the end, the way clients continue an upload.
        r.cmd('REST 1500')
        store(r, 'part', b'tail')
        self.assertEqual(self.read('part'), head[:1000] + b'N' * 500 + b'tail')
        # Past the end: the gap reads as zero bytes.
        r.cmd('REST 1510')
        store(r, 'part', b'!')
        self.assertEqual(self.read('part'), head[:1000] + b'N' * 500 + b'tail' + b'\0' * 6 + b'!')
        # The offset was consumed: a plain STOR replaces the file.
        store(r, 'part', b'whole')
        self.assertEqual(self.read('part'), b'whole')
        # APPE ignores the offset, and consumes it.
        r.cmd('REST 2')
        store(r, 'part', b'+', 'APPE')
        self.assertEqual(self.read('part'), b'whole+')
        self.assertEqual(retr(r, 'part')[0], b'whole+')

    def test_an_upload_that_changes_no_byte_still_modifies_the_file(self):
        # An empty STOR over an empty file, and a resume at the end with
        # nothing sent: the file is written to, so its modification time
        # moves, and its access time stays.
        r = self.login()
        for name, rest in (('empty', None), ('f2049', 2049)):
            path = self.home(name)
            if not os.path.exists(path):
                open(path, 'wb').close()
            before = self.read(name)
            os.utime(path, (1000000000, 1000000000))
            if rest is not None:
                r.cmd('REST %d' % rest)
            self.assertEqual(store(r, name, b'')[1][0], 226, name)
            st = os.stat(path)
            self.assertEqual(self.read(name), before, name)
            self.assertGreater(st.st_mtime, 1000000000 + 3600, name)
            self.assertEqual(st.st_atime, 1000000000, name)

    def test_pasv_twice_epsv_and_eprt(self):
        r = self.login()
        code, text, raw = r.cmd('PASV')
        self.assertEqual(code, 227)
        self.assertRegex(raw.decode(), r'^227 Entering Passive Mode \(127,0,0,1,\d+,\d+\)\.\r\n$')
        first = ftpdata.parse_pasv(text)
        code, text, _ = r.cmd('PASV')
        second = ftpdata.parse_pasv(text)
        self.assertNotEqual(first[1], second[1])
        with self.assertRaises(ConnectionRefusedError):
            ftpdata.connect(*first).close()
        sock = ftpdata.connect(*second)
        # EPRT is not served and leaves the prepared connection alone.
        self.assertEqual(r.cmd('EPRT |1|127.0.0.1|5000|')[:2], (500, 'implement EPRT later...'))
        data, _, last = retr(r, 'f2048', sock)
        self.assertEqual((data, last[0]), (content(2048), 226))

        for cmd in ('EPSV', 'EPSV ALL'):
            code, text, raw = r.cmd(cmd)
            self.assertRegex(raw.decode(), r'^229 Entering Extended Passive Mode \(\|\|\|\d+\|\)\r\n$')
        sock = ftpdata.connect('127.0.0.1', ftpdata.parse_epsv(text))
        self.assertEqual(retr(r, 'f1', sock)[0], content(1))

    def test_port_accepted_malformed_and_foreign(self):
        r = self.login()
        act = Active()
        self.addCleanup(act.close)
        self.assertEqual(r.cmd('PORT ' + act.port_arg)[:2], (200, 'PORT command successful.'))
        self.assertEqual(r.cmd('RETR f2049')[0], 150)
        data = ftpdata.recv_all(act.accept())
        self.assertEqual((data, r.reply()[0]), (content(2049), 226))
        self.srv.wait_log(r'connecting to 127\.0\.0\.1:%d' % act.sock.getsockname()[1])

        # Upload through PORT as well.
        r.cmd('PORT ' + act.port_arg)
        self.assertEqual(r.cmd('STOR viaport')[0], 150)
        s = act.accept()
        s.sendall(content(3000))
        s.close()
        self.assertEqual(r.reply()[0], 226)
        self.assertEqual(self.read('viaport'), content(3000))

        bad = ['', '1,2,3', '127,0,0,1,4', '127,0,0,1,4,1,9', 'a,b,c,d,e,f', '127,0,0,1,4,',
               '127,0,0,1,99999,1', '127.0.0.1,4,1',
               # Fields are bytes; ports below 1024 are the client host's services.
               '127,0,0,1,256,21', '127,0,0,1,1,256', '127,0,0,1,0,21', '127,0,0,1,3,255',
               '127,0,256,1,4,1']
        foreign = ['10,0,0,1,4,1', '127,0,0,2,4,1', '383,0,0,1,4,1']
        for arg in bad + foreign:
            # A passive socket prepared before goes too: nothing is left.
            code, text, _ = r.cmd('PASV')
            host, port = ftpdata.parse_pasv(text)
            code, text, _ = r.cmd(('PORT ' + arg).rstrip())
            self.assertEqual(code, 500, arg)
            self.assertEqual(r.cmd('RETR f1')[:2], (500, 'PASV or PORT first.'), arg)
            with self.assertRaises(ConnectionRefusedError):
                ftpdata.connect(host, port).close()

    def test_port_fields_never_wrap_into_another_port(self):
        r = self.login()
        act = ftpdata.Active()
        self.addCleanup(act.close)
        port = act.sock.getsockname()[1]
        # 256 more in the high byte: the same port in 16 bits.
        arg = '127,0,0,1,%d,%d' % (port // 256 + 256, port % 256)
        self.assertEqual(r.cmd('PORT ' + arg)[:2], (500, 'bad PORT argument.'))
        self.assertEqual(r.cmd('RETR f1')[:2], (500, 'PASV or PORT first.'))
        act.sock.settimeout(0.3)
        with self.assertRaises(OSError):
            act.sock.accept()

    def test_failed_data_connection_touches_nothing(self):
        r = self.login()
        port, hold = ftpdata.closed_port()
        self.addCleanup(hold.close)
        arg = '127,0,0,1,%d,%d' % (port // 256, port % 256)
        for cmd in ('STOR f2048', 'APPE f2048', 'RETR f2048', 'LIST', 'STOR newfile'):
            self.assertEqual(r.cmd('PORT ' + arg)[0], 200)
            code, text, _ = r.cmd(cmd)
            self.assertEqual(code, 425, cmd)
            self.assertEqual(text, 'data connection failed.')
        self.assertEqual(self.read('f2048'), content(2048))
        self.assertFalse(os.path.exists(self.home('newfile')))
        self.assertEqual(r.cmd('NOOP')[0], 200)

    def test_passive_connection_only_from_the_client(self):
        r = self.login()
        code, text, _ = r.cmd('PASV')
        host, port = ftpdata.parse_pasv(text)
        thief = ftpdata.connect(host, port, source='127.0.0.2')
        self.addCleanup(thief.close)
        r.send(b'RETR f2049\r\n')
        # The stranger is dropped without a byte while the wait goes on.
        self.srv.wait_log(r'refused data connection from 127\.0\.0\.2')
        self.assertEqual(ftpdata.recv_all(thief, timeout=5), b'')
        sock = ftpdata.connect(host, port, source='127.0.0.1')
        self.assertEqual(r.reply()[0], 150)
        self.assertEqual(ftpdata.recv_all(sock), content(2049))
        self.assertEqual(r.reply()[0], 226)

    def test_cut_download_ends_with_426(self):
        r = self.login()
        sock = pasv(r)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.assertEqual(r.cmd('RETR f%d' % SIZES[-1])[0], 150)
        got = sock.recv(4096)
        self.assertTrue(got)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
        sock.close()
        self.assertEqual(r.reply()[:2], (426, 'transfer aborted.'))
        self.assertEqual(r.cmd('NOOP')[0], 200)
        self.assertEqual(retr(r, 'f2049')[0], content(2049))

    def test_cut_upload_keeps_exactly_what_arrived(self):
        r = self.login()
        sock = pasv(r)
        self.assertEqual(r.cmd('STOR cut')[0], 150)
        sock.sendall(content(5000))
        # Wait until the server has written it, then break the connection off.
        self.assertTrue(wait_until(lambda: os.path.getsize(self.home('cut')) == 5000, 10))
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
        sock.close()
        self.assertEqual(r.reply()[:2], (426, 'transfer aborted.'))
        self.assertEqual(self.read('cut'), content(5000))
        self.assertEqual(r.cmd('NOOP')[0], 200)

    def test_write_failure_is_not_reported_as_success(self):
        # A file system that refuses the data (here: a device that is always
        # full, made in the home: a link to /dev/full would lead out of it)
        # must not get "ok.".
        full = os.stat('/dev/full')
        os.mknod(self.home('full'), stat.S_IFCHR | 0o666, full.st_rdev)
        r = self.login()
        first, last = store(r, 'full', content(10000))
        self.assertEqual(first[0], 150)
        self.assertEqual(last[:2], (451, 'failed to write file.'))
        self.assertEqual(r.cmd('NOOP')[0], 200)

    def test_no_descriptor_outlives_its_transfer(self):
        def open_fds():
            return len(os.listdir('/proc/%d/fd' % self.srv.pid))
        r = self.login()
        retr(r, 'f1')
        baseline = open_fds()
        act = Active()
        self.addCleanup(act.close)
        for _ in range(20):
            retr(r, 'f2049')
            store(r, 'up', b'u' * 3000)
            ftpdata.listing(r)
            r.cmd('PASV')                      # replaced by the next one
            sock = pasv(r)
            r.cmd('RETR missing')              # 550 leaves the connection ...
            sock.close()
            r.cmd('PORT ' + act.port_arg)      # ... until the next PORT
            r.cmd('RETR f1')
            ftpdata.recv_all(act.accept())
            r.reply()
            r.cmd('PORT 1,2,3')
        self.assertTrue(wait_until(lambda: open_fds() <= baseline, 5),
                        '%d descriptors, %d before' % (open_fds(), baseline))


class RefusedTransfers(DovraCase):
    """A restart offset is spent by the RETR, STOR or APPE that follows it,
    also when that one is refused before a byte moves."""
    USERS = {'alice': 'secret', 'open': None, 'reader': None}
    CONFIG = {'read_only_users': 'reader'}
    FILES = {'alice/plain.txt': b'hello\n', 'open/plain.txt': b'hello\n',
             'reader/plain.txt': b'hello\n'}

    def test_every_refusal_spends_the_offset(self):
        long_name = 'x' * 1100
        # (user, command, expected reply) of a refusal before any byte moves.
        refusals = [
            ('open', 'STOR .dovra/password', (550, 'failed to open file.')),     # guard
            ('open', 'APPE .dovra/password', (550, 'failed to open file.')),
            ('reader', 'STOR plain.txt', (550, 'failed to open file.')),        # read-only
            ('reader', 'APPE plain.txt', (550, 'failed to open file.')),
            ('alice', 'RETR ' + long_name, (550, 'failed.')),                 # cut path
            ('alice', 'STOR ' + long_name, (550, 'failed.')),
            ('alice', 'RETR missing.txt', (550, 'failed to open file.')),
            ('alice', 'RETR', (500, 'RETR not implemented.')),
            ('alice', 'STOR', (500, 'STOR not implemented.')),
            ('alice', 'RETR plain.txt', (500, 'PASV or PORT first.')),
        ]
        for user, command, reply in refusals:
            with self.subTest(command, user=user):
                r = self.raw()
                r.login(user, 'secret' if user == 'alice' else None)
                self.assertEqual(r.cmd('REST 3')[0], 350)
                # The last case has no data connection prepared.
                sock = None if reply[1] == 'PASV or PORT first.' else pasv(r)
                self.assertEqual(r.cmd(command)[:2], reply)
                if sock:
                    sock.close()
                self.assertEqual(retr(r, 'plain.txt')[0], b'hello\n')
                r.close()

    def test_a_busy_file_spends_the_offset(self):
        r = self.raw()
        r.login('alice', 'secret')
        with open(self.srv.path('alice/plain.txt'), 'rb+') as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            for verb in ('RETR', 'STOR', 'APPE'):
                r.cmd('REST 3')
                sock = pasv(r)
                self.assertEqual(r.cmd(verb + ' plain.txt')[:2], (450, 'file busy.'), verb)
                sock.close()
            fcntl.flock(held, fcntl.LOCK_UN)
        self.assertEqual(retr(r, 'plain.txt')[0], b'hello\n')


class Stalls(DovraCase):
    CONFIG = {'conn_timeout': 2}
    FILES = {'alice/big': BLOB}

    def test_idle_time_out_ends_stalled_transfers(self):
        # A passive wait for a client that never connects, and a download
        # whose client stops reading: the idle time-out closes both.
        for stall in ('never connects', 'stops reading'):
            r = self.raw(timeout=15)
            r.login('alice', 'secret')
            if stall == 'never connects':
                r.cmd('PASV')
                r.send(b'RETR big\r\n')
            else:
                sock = pasv(r)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                self.addCleanup(sock.close)
                self.assertEqual(r.cmd('RETR big')[0], 150)
            self.assertTrue(r.wait_closed(timeout=12), stall)
        self.srv.wait_log(r'timeout connection of user: alice')
        # The server still serves others.
        r = self.raw()
        r.login('alice', 'secret')
        self.assertEqual(retr(r, 'big')[0], BLOB)


if __name__ == '__main__':
    unittest.main()
