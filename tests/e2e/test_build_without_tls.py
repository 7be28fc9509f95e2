"""A server built without TLS (DOVRAD_TLS=OFF) refuses a configuration that
asks for TLS, naming the reason, and serves everything else as before.
CTest runs this module only for such a build."""

import subprocess
import unittest

from harness import DovraCase, Server, dovrad_path


class WithoutTlsBuild(unittest.TestCase):

    def test_tls_keys_refused(self):
        srv = Server()
        self.addCleanup(srv.cleanup)
        with open(srv.path('cert.pem'), 'w') as f:
            f.write('not read: the build cannot serve TLS anyway\n')
        cases = [
            ({'tls_cert_file': srv.path('cert.pem'), 'tls_key_file': srv.path('cert.pem')},
             'this dovrad was built without TLS (DOVRAD_TLS=OFF)'),
            ({'tls_required': 2}, 'tls_required is set, but TLS needs tls_cert_file and tls_key_file'),
        ]
        for config, reason in cases:
            with self.subTest(config=sorted(config)):
                srv.overrides = dict(config)
                srv.start(wait=False)
                self.assertEqual(srv.proc.wait(30), 1)
                self.assertIn('dovrad: TLS cannot be offered: ' + reason, srv.log())
                self.assertNotIn('listening on', srv.log())
                check = subprocess.run([dovrad_path(), '--check'], cwd=srv.workdir, timeout=30,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                self.assertEqual(check.returncode, 1)
                self.assertIn(reason, check.stdout.decode())
                srv.stop()
                open(srv.out_path, 'w').close()


class PlainStillServed(DovraCase):

    def test_auth_unknown(self):
        r = self.raw()
        self.assertEqual(r.cmd('AUTH TLS')[:2], (500, 'syntax error. command AUTH unrecognized.'))
        r.login('alice', 'secret')


if __name__ == '__main__':
    unittest.main()
