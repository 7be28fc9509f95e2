"""ABOR during a transfer, with extended_commands on and off: Python's
ftplib abort() during a download and an upload, the raw bytes clients send
(Telnet IP and Synch, urgent data), lines that are not ABOR, and an lftp
transfer interrupted and resumed."""

import ftplib
import os
import random
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import ftpdata
from harness import DovraCase, md5_hex, needs_clients, wait_until
from test_transfer_core import MIB, big_directory, pasv_small, sparse


class AbortCase(DovraCase):
    KEY = 1

    def setUp(self):
        self.CONFIG = {'extended_commands': self.KEY}
        super().setUp()
        # Far more than the socket buffers hold, so a transfer is still
        # running when the client aborts it.
        sparse(self.srv.path('alice/big'), 1024 * MIB)

    def ftp(self):
        f = ftplib.FTP()
        f.connect(self.srv.host, self.srv.port, timeout=20)
        self.addCleanup(f.close)
        f.login('alice', 'secret')
        return f

    def login(self):
        r = self.raw(timeout=20)
        r.login('alice', 'secret')
        return r


class AbortOn(AbortCase):
    def test_ftplib_abort_during_retr_and_stor(self):
        f = self.ftp()
        data = f.transfercmd('RETR big')
        self.assertTrue(data.recv(65536))
        # ftplib sends ABOR as urgent data and reads the first reply.
        self.assertEqual(f.abort(), '426 transfer aborted.')
        self.assertEqual(f.getresp(), '226 abort ok.')
        data.close()

        data = f.transfercmd('STOR up')
        data.sendall(b'u' * 100000)
        path = self.srv.path('alice/up')
        self.assertTrue(wait_until(lambda: os.path.getsize(path) == 100000, 10))
        self.assertEqual(f.abort(), '426 transfer aborted.')
        self.assertEqual(f.getresp(), '226 abort ok.')
        data.close()
        # What arrived stays.
        self.assertEqual(os.path.getsize(path), 100000)

        self.assertEqual(f.sendcmd('ABOR'), '225 no transfer to abort.')
        # The session is in step: the next replies belong to their commands.
        self.assertEqual(f.sendcmd('NOOP')[:3], '200')
        self.assertEqual(f.size('up'), 100000)

    def test_abor_lines_as_clients_send_them(self):
        r = self.login()
        sends = [
            # Telnet IP and Synch, the Data Mark as urgent data (lftp, tnftp).
            [(b'\xff\xf4\xff', 0), (b'\xf2', socket.MSG_OOB), (b'ABOR\r\n', 0)],
            # The line end as the urgent byte (ftplib), in pieces.
            [(b'AB', 0), (b'OR\r', 0), (b'\n', socket.MSG_OOB)],
            [(b'abor\n', 0)],
        ]
        for pieces in sends:
            sock = pasv_small(r)
            self.assertEqual(r.cmd('RETR big')[0], 150)
            self.assertTrue(sock.recv(4096))
            for data, flags in pieces:
                r.sock.send(data, flags)
                time.sleep(0.05)
            self.assertEqual(r.reply()[:2], (426, 'transfer aborted.'), pieces)
            self.assertEqual(r.reply()[:2], (226, 'abort ok.'), pieces)
            ftpdata.recv_all(sock, timeout=10)     # closed by the server, not left hanging
        # An ABOR sent in one segment with its transfer command.
        sock = pasv_small(r)
        r.send(b'RETR big\r\nABOR\r\n')
        self.assertEqual([r.reply()[0] for _ in range(3)], [150, 426, 226])
        sock.close()
        self.assertEqual(r.cmd('NOOP')[0], 200)

    def test_other_lines_wait_for_the_end_of_the_transfer(self):
        self.srv.write_file('alice/m8', os.urandom(8 * MIB))
        r = self.login()
        sock = pasv_small(r)
        self.assertEqual(r.cmd('RETR m8')[0], 150)
        self.assertTrue(sock.recv(4096))
        # An ABOR behind other commands still aborts; the others are served
        # after the transfer, in their order.
        r.send(b'NOOP\r\nPWD\r\nABOR\r\nSYST\r\n')
        self.assertEqual([r.reply()[:2] for _ in range(5)],
                         [(426, 'transfer aborted.'), (226, 'abort ok.'), (200, 'ok'),
                          (257, '"/"'), (215, 'UNIX Type: L8')])
        sock.close()

    def test_a_line_longer_than_the_read_ahead_does_not_stop_the_watch(self):
        self.srv.write_file('alice/m8', os.urandom(8 * MIB))
        r = self.login()
        for tail in (b'', b'\r\nNOOP\r\n'):
            sock = pasv_small(r)
            self.assertEqual(r.cmd('RETR m8')[0], 150)
            self.assertTrue(sock.recv(4096))
            # 2,000 bytes, in pieces, while the transfer runs; ABOR after it.
            long_line = b'STOR ' + b'x' * 2000
            for i in range(0, len(long_line), 300):
                r.send(long_line[i:i + 300])
                time.sleep(0.02)
            r.send(b'\r\n' if not tail else tail)
            r.send(b'ABOR\r\n')
            want = [(426, 'transfer aborted.'), (226, 'abort ok.'),
                    (500, 'syntax error. command  unrecognized.')]
            if tail:
                want.append((200, 'ok'))
            self.assertEqual([r.reply()[:2] for _ in range(len(want))], want, tail)
            sock.close()
            # Nothing of the long line is left to be taken for a command.
            self.assertEqual(r.cmd('NOOP')[:2], (200, 'ok'))
        self.assertFalse(os.path.exists(self.srv.path('alice/' + 'x' * 2000)))

    def test_abor_while_the_server_waits_for_the_data_connection(self):
        r = self.login()
        # Passive: the client never connects.
        self.assertEqual(r.cmd('PASV')[0], 227)
        r.send(b'RETR m\r\n')
        time.sleep(0.3)
        r.send(b'ABOR\r\n')
        self.assertEqual([r.reply()[:2] for _ in range(2)],
                         [(425, 'data connection failed.'), (226, 'abort ok.')])
        self.assertEqual(r.cmd('NOOP')[:2], (200, 'ok'))
        # Active: the connect never completes (a port that drops SYNs is
        # out of reach here; a listener whose backlog is full stands in).
        act = ftpdata.Active()
        self.addCleanup(act.close)
        act.sock.listen(0)
        fillers = []
        for _ in range(8):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(act.sock.getsockname())
            fillers.append(s)
        self.addCleanup(lambda: [s.close() for s in fillers])
        self.assertEqual(r.cmd('PORT ' + act.port_arg)[0], 200)
        t0 = time.monotonic()
        r.send(b'LIST\r\n')
        time.sleep(0.3)
        r.send(b'ABOR\r\n')
        first = r.reply()[:2]
        print('active wait ended with', first)
        if first[0] == 150:
            # The kernel completed the connect after all: ABOR ends the listing.
            self.assertIn(r.reply()[0], (226, 426))
        else:
            self.assertEqual(first, (425, 'data connection failed.'))
            self.assertEqual(r.reply()[:2], (226, 'abort ok.'))
        self.assertLess(time.monotonic() - t0, 5)
        self.assertEqual(r.cmd('NOOP')[:2], (200, 'ok'))

    def test_abort_of_a_listing(self):
        count = big_directory(self.srv)
        r = self.login()
        r.cmd('CWD many')
        for verb in ('LIST', 'NLST'):
            sock = pasv_small(r)
            self.assertEqual(r.cmd(verb)[0], 150)
            self.assertTrue(sock.recv(4096))
            r.send(b'ABOR\r\n')
            self.assertEqual([r.reply()[:2] for _ in range(2)],
                             [(426, 'transfer aborted.'), (226, 'abort ok.')], verb)
            sock.close()
        data, _, last = ftpdata.listing(r)
        self.assertEqual((data.count(b'\r\n'), last[0]), (count, 226))


class CappedAbortOn(AbortOn):
    # One CPU: every download runs with its unsent bytes capped.
    ENV = {'DOVRA_TEST_CPUS': '1'}


class AbortOff(AbortCase):
    KEY = 0

    def test_abor_is_left_for_after_the_transfer(self):
        self.srv.write_file('alice/m8', os.urandom(8 * MIB))
        r = self.login()
        sock = pasv_small(r)
        self.assertEqual(r.cmd('RETR m8')[0], 150)
        r.sock.send(b'ABOR\r', 0)
        r.sock.send(b'\n', socket.MSG_OOB)
        time.sleep(0.3)
        data = ftpdata.recv_all(sock, timeout=20)
        self.assertEqual(len(data), 8 * MIB)
        self.assertEqual(r.reply()[:2], (226, 'ok.'))
        self.assertEqual(r.reply()[:2], (500, 'ABOR not implemented.'))
        self.assertEqual(r.cmd('ABOR')[:2], (500, 'ABOR not implemented.'))

    def test_ftplib_abort_after_closing_the_data_connection(self):
        # Without the key a client ends a transfer by closing the data
        # connection; ftplib's abort() then reads the 426 of the transfer.
        f = self.ftp()
        data = f.transfercmd('RETR big')
        self.assertTrue(data.recv(65536))
        data.close()
        self.assertEqual(f.abort(), '426 transfer aborted.')
        with self.assertRaises(ftplib.error_perm):
            f.getresp()     # the 500 of ABOR
        self.assertEqual(f.sendcmd('NOOP')[:3], '200')


@needs_clients('lftp')
class LftpInterrupted(AbortCase):
    """lftp's own job control: a download killed half-way (lftp sends ABOR
    led by IAC IP IAC DM), then `get -c`, which resumes with REST."""

    def run_lftp(self):
        tmp = tempfile.mkdtemp(prefix='dovra-abort-')
        self.addCleanup(shutil.rmtree, tmp, True)
        blob = random.Random(7).randbytes(64 * MIB)
        self.srv.write_file('alice/blob', blob)
        script = ('set cmd:fail-exit yes; set net:max-retries 2; set net:timeout 15; '
                  'set xfer:clobber on; set net:limit-rate 4M; '
                  'open -u alice,secret -p %d 127.0.0.1; lcd %s; '
                  'get blob &; sleep 2; kill all; sleep 1; '
                  'set net:limit-rate 0; get -c blob' % (self.srv.port, tmp))
        p = subprocess.run(['lftp', '-c', script], cwd=tmp, stdin=subprocess.DEVNULL,
                           env=dict(os.environ, HOME=tmp), capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors='replace'))
        with open(os.path.join(tmp, 'blob'), 'rb') as fh:
            self.assertEqual(md5_hex(fh.read()), md5_hex(blob))
        log = self.srv.log()
        self.assertRegex(log, r'<< REST [1-9]')
        return log

    def test_interrupted_and_resumed(self):
        log = self.run_lftp()
        self.assertIn('>> 426 transfer aborted.', log)
        self.assertIn('>> 226 abort ok.', log)


class LftpInterruptedKeyOff(LftpInterrupted):
    KEY = 0

    def test_interrupted_and_resumed(self):
        log = self.run_lftp()
        self.assertNotIn('abort ok.', log)


if __name__ == '__main__':
    unittest.main()
