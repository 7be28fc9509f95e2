"""Python's ftplib.FTP_TLS: login over AUTH TLS, prot_p(), a 64 MiB file
both ways and a tree in passive and active mode, and abort() during a
protected download and upload, after which the session goes on.

The context trusts the test's certificate alone, so a server that
presented another one fails the handshake. ftplib resumes the control
connection's TLS session on its data connections, as FileZilla does.
"""

import ftplib
import io
import os
import random
import ssl
import unittest

from harness import md5_hex, needs_clients, wait_until
from tlscert import TlsCase, big_data
from test_transfer_core import MIB, sparse

TREE = {
    'a.bin': random.Random(191).randbytes(4097),
    'empty': b'',
    'inner/b.bin': random.Random(192).randbytes(65536 + 1),
    'inner/deeper/c.txt': b'c\r\n' * 1000,
}


@needs_clients('openssl')
class FtplibTls(TlsCase):
    USERS = {'alice': 'secret'}
    CONFIG = {'extended_commands': 1}

    def ftp(self, passive=True):
        f = ftplib.FTP_TLS(context=self.context(), timeout=20)
        f.connect(self.srv.host, self.srv.port)
        self.addCleanup(f.close)
        f.login('alice', 'secret')     # AUTH TLS first: ftplib's FTP_TLS does it
        self.assertEqual(f.prot_p()[:3], '200')
        f.set_pasv(passive)
        return f

    def retr(self, f, name):
        out = io.BytesIO()
        f.retrbinary('RETR ' + name, out.write, blocksize=1 << 16)
        return out.getvalue()

    def test_large_file_both_ways(self):
        big = big_data(193)
        self.srv.write_file('alice/big.bin', big)
        start = len(self.srv.log())
        f = self.ftp()
        self.assertIsInstance(f.sock, ssl.SSLSocket)
        self.assertEqual(md5_hex(self.retr(f, 'big.bin')), md5_hex(big))
        f.storbinary('STOR back.bin', io.BytesIO(big), blocksize=1 << 16)
        with open(self.srv.path('alice/back.bin'), 'rb') as fh:
            self.assertEqual(md5_hex(fh.read()), md5_hex(big))
        f.quit()
        seen = self.commands_seen(start)
        self.assertEqual(seen[:4], ['AUTH', 'USER', 'PASS', 'PBSZ'])
        self.assertIn('<< PROT P', self.srv.log()[start:])

    def test_tree_passive_and_active(self):
        for name, passive in (('passive', True), ('active', False)):
            with self.subTest(mode=name):
                start = len(self.srv.log())
                f = self.ftp(passive)
                top = 'tree-' + name
                f.mkd(top)
                for d in ('inner', 'inner/deeper'):
                    f.mkd('%s/%s' % (top, d))
                for rel, data in TREE.items():
                    f.storbinary('STOR %s/%s' % (top, rel), io.BytesIO(data))
                for rel, data in TREE.items():
                    with open(self.srv.path('alice/%s/%s' % (top, rel)), 'rb') as fh:
                        self.assertEqual(fh.read(), data, rel)
                    self.assertEqual(self.retr(f, '%s/%s' % (top, rel)), data, rel)
                names = sorted(f.nlst(top + '/inner'))
                self.assertEqual([n.rsplit('/', 1)[-1] for n in names], ['b.bin', 'deeper'])
                facts = dict(f.mlsd(top))
                self.assertEqual(facts['a.bin']['size'], str(len(TREE['a.bin'])))
                lines = []
                f.retrlines('LIST ' + top, lines.append)
                self.assertEqual(sorted(l.split()[-1] for l in lines), ['a.bin', 'empty', 'inner'])
                f.quit()
                self.assertIn('<< PASV' if passive else '<< PORT 127,0,0,1,', self.srv.log()[start:])

    def test_abort_during_protected_transfers(self):
        # Far more than the socket buffers hold: the download is still
        # running when the client aborts it.
        sparse(self.srv.path('alice/huge'), 1024 * MIB)
        small = random.Random(194).randbytes(5000)
        self.srv.write_file('alice/small.bin', small)
        f = self.ftp()
        data = f.transfercmd('RETR huge')
        self.assertIsInstance(data, ssl.SSLSocket)
        self.assertEqual(data.recv(65536)[:1], b'\0')
        # FTP_TLS sends ABOR on the protected control connection (no urgent
        # data there) and reads the first reply.
        self.assertEqual(f.abort(), '426 transfer aborted.')
        self.assertEqual(f.getresp(), '226 abort ok.')
        data.close()
        # And during a protected upload: what arrived stays.
        data = f.transfercmd('STOR up.bin')
        data.sendall(small * 20)
        path = self.srv.path('alice/up.bin')
        self.assertTrue(wait_until(lambda: os.path.getsize(path) == len(small) * 20, 10))
        self.assertEqual(f.abort(), '426 transfer aborted.')
        self.assertEqual(f.getresp(), '226 abort ok.')
        data.close()
        with open(path, 'rb') as fh:
            self.assertEqual(fh.read(), small * 20)
        # The session is in step and its next protected transfer works.
        self.assertEqual(f.sendcmd('NOOP')[:3], '200')
        self.assertEqual(self.retr(f, 'small.bin'), small)
        self.assertEqual(f.sendcmd('ABOR'), '225 no transfer to abort.')
        f.quit()


if __name__ == '__main__':
    unittest.main()
