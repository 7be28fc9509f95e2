"""tls_required as real clients meet it: curl, lftp and ftplib with and
without TLS against tls_required 1 (accounts with a password need TLS,
anonymous may stay in the clear) and 2 (every login and every data
connection need TLS).
"""

import ftplib
import io
import os
import unittest

from harness import needs_clients
from tlscert import TlsCase

README = b'readable by anyone\n'
NOTE = b'for alice only\n'


class RequiredBase(TlsCase):
    USERS = {'anonymous': None, 'alice': 'secret'}
    FILES = {'anonymous/readme.txt': README, 'alice/note.txt': NOTE}

    def curl(self, *args, expect=0):
        return self.client(['curl', '-sS', '--max-time', '30', '--cacert', self.cert] + list(args),
                           expect=expect)

    def url(self, path):
        return 'ftp://127.0.0.1:%d/%s' % (self.srv.port, path)

    def lftp(self, script):
        tmp = self.scratch('dovra-lftp-req-')
        env = dict(os.environ, HOME=tmp, LFTP_HOME=os.path.join(tmp, '.lftp'))
        full = ('set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 10; '
                'set ssl:ca-file %s; set ssl:check-hostname no; '
                'open -u alice,secret -p %d 127.0.0.1; %s' % (self.cert, self.srv.port, script))
        return self.client(['lftp', '-c', full], cwd=tmp, env=env, expect=None)


@needs_clients('curl', 'lftp', 'openssl')
class RequiredForPasswords(RequiredBase):
    CONFIG = {'tls_required': 1}

    def test_password_logins_need_tls_anonymous_does_not(self):
        # curl without TLS: the refused USER is a failed login (67).
        p = self.curl('-u', 'alice:secret', self.url('note.txt'), expect=67)
        self.assertIn(b'530', p.stderr)
        self.assertNotIn('<< PASS', self.srv.log())
        self.assertEqual(self.curl('--ssl-reqd', '-u', 'alice:secret', self.url('note.txt')).stdout,
                         NOTE)
        self.assertEqual(self.curl(self.url('readme.txt')).stdout, README)
        # ftplib in the clear gets the reply that names AUTH TLS.
        f = ftplib.FTP(timeout=10)
        f.connect(self.srv.host, self.srv.port)
        self.addCleanup(f.close)
        with self.assertRaises(ftplib.error_perm) as cm:
            f.login('alice', 'secret')
        self.assertRegex(str(cm.exception), r'^530 .*AUTH TLS')
        # lftp asks for TLS by itself when the server offers it.
        p = self.lftp('cat note.txt')
        self.assertEqual((p.returncode, p.stdout), (0, NOTE), p.stderr)


@needs_clients('curl', 'lftp', 'openssl')
class RequiredForEverything(RequiredBase):
    CONFIG = {'tls_required': 2}

    def test_clear_logins_and_clear_data_are_refused(self):
        self.curl(self.url('readme.txt'), expect=67)
        # TLS for the login only (--ftp-ssl-control): the data command is
        # refused with the reply that names PROT P.
        p = self.curl('--ftp-ssl-control', '-u', 'alice:secret', self.url('note.txt'), expect=None)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn('>> 521 data connections need TLS: send PROT P first.', self.srv.log())
        self.assertEqual(self.curl('--ssl-reqd', '-u', 'alice:secret', self.url('note.txt')).stdout,
                         NOTE)
        # lftp protects its data connections by default. (With
        # ftp:ssl-protect-data off it gets 521 and keeps trying until its
        # own time-out.)
        p = self.lftp('cat note.txt')
        self.assertEqual((p.returncode, p.stdout), (0, NOTE), p.stderr)
        # ftplib: FTP_TLS without prot_p() is refused, with it served.
        f = ftplib.FTP_TLS(context=self.context(), timeout=10)
        f.connect(self.srv.host, self.srv.port)
        self.addCleanup(f.close)
        f.login('alice', 'secret')
        with self.assertRaises(ftplib.error_perm) as cm:
            f.retrbinary('RETR note.txt', io.BytesIO().write)
        self.assertTrue(str(cm.exception).startswith('521 '), cm.exception)
        f.prot_p()
        out = io.BytesIO()
        f.retrbinary('RETR note.txt', out.write)
        self.assertEqual(out.getvalue(), NOTE)
        f.quit()


if __name__ == '__main__':
    unittest.main()
