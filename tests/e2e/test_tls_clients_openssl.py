"""openssl s_client -starttls ftp against the server, the way an operator
checks a certificate (test_tls_clients_implicit checks the implicit port). The server must present the configured certificate (it
verifies against that file alone), prefer TLS 1.3, accept 1.2, refuse
older versions and use no compression; a login then works over the
protected control connection.
"""

import os
import re
import unittest

from harness import needs_clients
from tlscert import TlsCase

SESSION = b'USER alice\nPASS secret\nPWD\nQUIT\n'


@needs_clients('openssl')
class SClientBase(TlsCase):
    USERS = {'alice': 'secret'}

    def s_client(self, *args, port=None, starttls=True, text=SESSION):
        argv = ['openssl', 's_client', '-connect', '127.0.0.1:%d' % (port or self.srv.port),
                '-CAfile', self.cert, '-verify_return_error', '-crlf', '-ign_eof']
        if starttls:
            argv += ['-starttls', 'ftp']
        # Its exit status tells little: 1 when the server closed without
        # close_notify after QUIT, which is allowed.
        p = self.client(argv + list(args), input=text, timeout=60, expect=None)
        return p.stdout.decode(errors='replace'), p.stderr.decode(errors='replace')


class SClient(SClientBase):

    def test_certificate_versions_and_a_login(self):
        cases = [
            # (options, protocol the handshake must settle on)
            ([], 'TLSv1.3'),
            (['-tls1_3'], 'TLSv1.3'),
            (['-tls1_2'], 'TLSv1.2'),
        ]
        for opts, proto in cases:
            with self.subTest(opts=opts):
                out, err = self.s_client(*opts)
                self.assertIn('Verify return code: 0 (ok)', out)
                self.assertRegex(out, r'New, %s, Cipher is ' % re.escape(proto))
                self.assertIn('Compression: NONE', out)
                # OpenSSL 3.0 prints "CN = x", 3.5 (Debian 13) "CN=x".
                self.assertRegex(out + err, r'subject=CN ?= ?127\.0\.0\.1')
                replies = re.findall(r'^(\d{3}) ', out, re.M)
                self.assertEqual(replies[-4:], ['331', '230', '257', '221'], out)

    def test_sessions_resume(self):
        # What a data connection does with the control connection's
        # session; here two control connections, one after the other.
        for proto in ('-tls1_3', '-tls1_2'):
            with self.subTest(version=proto):
                saved = os.path.join(self.srv.workdir, 'session' + proto)
                out, _ = self.s_client(proto, '-sess_out', saved)
                self.assertIn('New, TLSv1.', out)
                out, _ = self.s_client(proto, '-sess_in', saved)
                self.assertIn('Reused, TLSv1.', out)
                self.assertIn('230 ', out)

    def test_versions_below_1_2_are_refused(self):
        # The client allows them (security level 0); the server must not.
        for opt in ('-tls1_1', '-tls1'):
            with self.subTest(version=opt):
                out, err = self.s_client(opt, '-cipher', 'DEFAULT@SECLEVEL=0')
                self.assertIn('Cipher is (NONE)', out)
                self.assertNotIn('230 ', out)
        # And the server serves the next client as before.
        out, _ = self.s_client()
        self.assertIn('230 ', out)


if __name__ == '__main__':
    unittest.main()
