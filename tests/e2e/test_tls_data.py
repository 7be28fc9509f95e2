"""Data connections under PROT P: protected transfers both ways in passive
and active mode, a data connection that does not speak TLS, ABOR during a
protected download, session resumption, uploads whose records reach the
server together, and a quick curl --ssl-reqd run."""

import ftplib
import io
import os
import socket
import ssl
import unittest

from harness import needs_clients
from tlsraw import TlsCase, client_context, read_until_closed

BIG = os.urandom(3 * 1024 * 1024 + 17)


class ProtectedTransfers(TlsCase):
    CONFIG = {'extended_commands': 1}
    FILES = {'alice/big.bin': BIG, 'alice/sub/x.txt': b'x'}

    def ftp(self, passive):
        f = ftplib.FTP_TLS(context=client_context(), timeout=20)
        f.connect(self.srv.host, self.srv.port)
        self.addCleanup(f.close)
        f.login('alice', 'secret')
        f.prot_p()
        f.set_pasv(passive)
        return f

    def test_both_directions_and_listings(self):
        for passive in (True, False):
            with self.subTest(passive=passive):
                f = self.ftp(passive)
                got = io.BytesIO()
                f.retrbinary('RETR big.bin', got.write)
                self.assertEqual(got.getvalue(), BIG)
                f.storbinary('STOR up.bin', io.BytesIO(BIG))
                f.storbinary('APPE up.bin', io.BytesIO(b'tail'))
                with open(self.srv.path('alice/up.bin'), 'rb') as fh:
                    self.assertEqual(fh.read(), BIG + b'tail')
                self.assertEqual(sorted(f.nlst()), ['big.bin', 'sub', 'up.bin'])
                lines = []
                f.retrlines('LIST', lines.append)
                self.assertEqual(len(lines), 3)
                facts = dict((name, fx) for name, fx in f.mlsd())
                self.assertEqual(facts['big.bin']['size'], str(len(BIG)))
                f.sendcmd('REST 1000')
                got = io.BytesIO()
                f.retrbinary('RETR big.bin', got.write)
                self.assertEqual(got.getvalue(), BIG[1000:])
                f.quit()

    def test_plain_data_connection_is_refused(self):
        f = self.ftp(True)
        for send in (b'', b'SSH-2.0-not-tls\r\n' * 20):
            with self.subTest(send=send):
                start = len(self.srv.log())
                data = f.makepasv()
                sock = socket.create_connection(data, timeout=5)
                f.putcmd('RETR big.bin')
                self.assertEqual(f.getresp()[:3], '150')
                try:
                    if send:
                        sock.sendall(send)
                    sock.shutdown(socket.SHUT_WR)
                except OSError:
                    pass    # the server may have closed (and reset) it already
                # An alert at most, never file data.
                self.assertLess(len(read_until_closed(sock)), 64)
                sock.close()
                with self.assertRaises(ftplib.error_temp) as cm:
                    f.voidresp()
                self.assertEqual(str(cm.exception), '425 TLS on the data connection failed.')
                self.srv.wait_log(r'TLS handshake on the data connection failed', 5, start)
        # The session goes on, protected.
        got = io.BytesIO()
        f.retrbinary('RETR sub/x.txt', got.write)
        self.assertEqual(got.getvalue(), b'x')

    def test_abor_during_protected_download(self):
        # Sparse and larger than any socket buffers: the download is still
        # running when ABOR comes.
        with open(self.srv.path('alice/huge.bin'), 'wb') as fh:
            fh.truncate(64 << 20)
        f = self.ftp(True)
        sock = f.transfercmd('RETR huge.bin')
        sock.recv(1000)
        # ABOR through the TLS control connection while the data waits
        # unread in the socket buffers.
        f.sock.sendall(b'ABOR\r\n')
        self.assertEqual(f.getline(), '426 transfer aborted.')
        self.assertEqual(f.getline(), '226 abort ok.')
        sock.close()
        self.assertEqual(f.sendcmd('NOOP'), '200 ok')


class ProtectedResumption(TlsCase):
    FILES = {'alice/x.txt': b'resume me'}

    def test_resumed_data_session(self):
        r = self.protected()
        start = len(self.srv.log())
        data = r.pasv()
        self.assertEqual(r.cmd('RETR x.txt')[0], 150)
        tls = r.data_tls(data)
        self.assertTrue(tls.session_reused)
        self.assertEqual(read_until_closed(tls), b'resume me')
        self.assertEqual(r.reply()[:2], (226, 'ok.'))
        self.srv.wait_log(r'TLS on the data connection: \S+ \S+, resumed', 5, start)


class RecordsTogether(TlsCase):
    """An upload whose records reach the server in one burst: the server
    reads several records at a time, so what follows a good record in the
    same read (more records, the client's close_notify, a damaged record)
    must each be met as if the records had come one by one."""

    def upload(self, name, damage):
        r = self.protected()
        sock = r.pasv()
        self.addCleanup(sock.close)
        self.assertEqual(r.cmd('STOR ' + name)[0], 150)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = r.ctx.wrap_bio(incoming, outgoing, session=r.sock.session)
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                sock.sendall(outgoing.read())
                chunk = sock.recv(65536)
                self.assertTrue(chunk, 'the server ended the handshake')
                incoming.write(chunk)
        sock.sendall(outgoing.read())
        # Records of 16 KiB and odd ones, 200 KiB in all, sent at once.
        good = os.urandom(200 * 1024 + 333)
        pos = 0
        for size in [16384] * 6 + [1, 5000, 16384, 77] + [16384] * 100:
            if pos >= len(good):
                break
            tls.write(good[pos:pos + size])
            pos += size
        burst = outgoing.read()
        if damage:
            tls.write(b'lost' * 100)
            bad = bytearray(outgoing.read())
            bad[-5] ^= 0x40     # in the record's tag
            burst += bytes(bad)
        else:
            try:
                tls.unwrap()
            except ssl.SSLWantReadError:
                pass
            burst += outgoing.read()
        sock.sendall(burst)
        try:
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        read_until_closed(sock)
        return r, good

    def test_burst_with_close_notify(self):
        r, good = self.upload('whole.bin', damage=False)
        self.assertEqual(r.reply()[0], 226)
        with open(self.srv.path('alice/whole.bin'), 'rb') as fh:
            self.assertEqual(fh.read(), good)

    def test_damaged_record_after_good_ones(self):
        start = len(self.srv.log())
        r, good = self.upload('cut.bin', damage=True)
        self.assertEqual(r.reply()[0], 426)
        # The records before the damaged one are on disk, and the log
        # names the TLS failure, not a reset.
        with open(self.srv.path('alice/cut.bin'), 'rb') as fh:
            self.assertEqual(fh.read(), good)
        self.srv.wait_log(r'TLS read: TLS: ', 5, start)
        self.assertEqual(r.cmd('NOOP')[0], 200)


@needs_clients('curl')
class CurlSmoke(TlsCase):
    FILES = {'alice/big.bin': BIG}

    def test_curl_ssl_reqd(self):
        out = os.path.join(self.scratch(), 'got.bin')
        url = 'ftp://alice:secret@%s:%d/' % (self.srv.host, self.srv.port)
        self.client(['curl', '-sS', '--ssl-reqd', '-k', '--max-time', '60', url + 'big.bin', '-o', out])
        with open(out, 'rb') as fh:
            self.assertEqual(fh.read(), BIG)
        self.client(['curl', '-sS', '--ssl-reqd', '-k', '--max-time', '60', '-T', out, url + 'up.bin'])
        with open(self.srv.path('alice/up.bin'), 'rb') as fh:
            self.assertEqual(fh.read(), BIG)
        self.assertIn('resumed', self.srv.log())


if __name__ == '__main__':
    unittest.main()
