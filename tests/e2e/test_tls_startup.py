"""Start-up with TLS settings the server cannot serve: it names the file and
the reason, and exits non-zero rather than serve in the clear; `dovrad
--check` reports the same."""

import os
import subprocess
import unittest

from harness import Server, dovrad_path
from tlsraw import make_cert


class StartupRefusals(unittest.TestCase):

    def setUp(self):
        self.srv = Server()
        self.addCleanup(self.srv.cleanup)
        d = self.srv.workdir
        self.cert, self.key = make_cert(d)
        self.other_cert, self.other_key = make_cert(d, 'other', key_type='ec:' + self.ec_params(d))
        self.garbage = os.path.join(d, 'garbage.pem')
        with open(self.garbage, 'w') as f:
            f.write('-----BEGIN PRIVATE KEY-----\nnot base64 at all\n-----END PRIVATE KEY-----\n')

    @staticmethod
    def ec_params(d):
        path = os.path.join(d, 'ec.param')
        subprocess.run(['openssl', 'ecparam', '-name', 'prime256v1', '-out', path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        return path

    def cases(self):
        missing = os.path.join(self.srv.workdir, 'missing.pem')
        return [
            ({'tls_cert_file': missing, 'tls_key_file': self.key},
             'tls_cert_file %s cannot be read: No such file or directory' % missing),
            ({'tls_cert_file': self.cert, 'tls_key_file': missing},
             'tls_key_file %s cannot be read: No such file or directory' % missing),
            ({'tls_cert_file': self.cert, 'tls_key_file': self.other_key},
             'tls_key_file %s does not belong to the certificate of tls_cert_file %s: key values mismatch'
             % (self.other_key, self.cert)),
            ({'tls_cert_file': self.cert, 'tls_key_file': self.garbage},
             'tls_key_file %s holds no usable PEM key' % self.garbage),
            ({'tls_cert_file': self.key, 'tls_key_file': self.key},
             'tls_cert_file %s holds no usable PEM certificate' % self.key),
            ({'tls_cert_file': self.cert}, 'tls_cert_file is set without tls_key_file; TLS needs both'),
            ({'tls_key_file': self.key}, 'tls_key_file is set without tls_cert_file; TLS needs both'),
            ({'tls_required': 1}, 'tls_required is set, but TLS needs tls_cert_file and tls_key_file'),
            ({'tls_implicit_port': 9990},
             'tls_implicit_port is set, but TLS needs tls_cert_file and tls_key_file'),
        ]

    def test_check_warns_of_one_port_for_both(self):
        self.srv.overrides = {'tls_cert_file': self.cert, 'tls_key_file': self.key, 'server_port': 2121,
                              'tls_implicit_port': 2121}
        self.srv._write_config(2121)
        check = subprocess.run([dovrad_path(), '--check'], cwd=self.srv.workdir, timeout=30,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(check.returncode, 1)
        self.assertIn('warning: tls_implicit_port 2121 is server_port too: the second listener cannot bind, '
                      'so the server does not start', check.stdout.decode())

    def test_refused_with_reason(self):
        for config, reason in self.cases():
            with self.subTest(config=sorted(config)):
                self.srv.overrides = dict(config)
                self.srv.start(wait=False)
                rc = self.srv.proc.wait(30)
                self.assertEqual(rc, 1)
                log = self.srv.log()
                self.assertIn('dovrad: TLS cannot be offered: ' + reason, log)
                self.assertIn('server_create', log)     # the log line too
                self.assertNotIn('listening on', log)
                self.srv.stop()
                check = subprocess.run([dovrad_path(), '--check'], cwd=self.srv.workdir, timeout=30,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                self.assertEqual(check.returncode, 1)
                self.assertIn('warning: TLS cannot be offered, so the server does not start: ' + reason,
                              check.stdout.decode())
                open(self.srv.out_path, 'w').close()

    def test_check_reports_offered_tls(self):
        self.srv.overrides = {'tls_cert_file': self.cert, 'tls_key_file': self.key, 'tls_required': 1,
                              'tls_implicit_port': 9990}
        self.srv._write_config(self.srv.port or 2121)
        check = subprocess.run([dovrad_path(), '--check'], cwd=self.srv.workdir, timeout=30,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = check.stdout.decode()
        self.assertIn('TLS: offered with %s and %s; implicit TLS on port 9990\n' % (self.cert, self.key), out)
        self.assertRegex(out, r'tls_required +1 +\(file\)')
        self.assertNotIn('warning: TLS', out)


if __name__ == '__main__':
    unittest.main()
