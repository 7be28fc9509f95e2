"""Pieces of the end-to-end tests over TLS: a self-signed certificate made
with the openssl command in the test server's own work directory, a
TestCase whose server offers TLS with it (explicit, and on an implicit
port when asked), Python ssl contexts that trust nothing but that
certificate, and a large file written once per module.

Every wait has a deadline, as in harness.py.
"""

import os
import random
import ssl
import subprocess

from harness import DovraCase, Server, _listening, free_port, needs_clients, wait_until

BIG_SIZE = 64 * 1024 * 1024 + 3     # not a multiple of any buffer


def make_cert(directory, name='dovra-test'):
    """directory/NAME.pem (certificate) and NAME.key (its RSA key, not
    encrypted), for CN and subjectAltName 127.0.0.1. Returns the paths."""
    cert = os.path.join(directory, name + '.pem')
    key = os.path.join(directory, name + '.key')
    p = subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2',
                        '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
                        '-keyout', key, '-out', cert],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=60)
    if p.returncode != 0:
        raise AssertionError('openssl req: %s' % p.stderr.decode(errors='replace'))
    return cert, key


def client_context(cert):
    """A client context that verifies the server against cert alone."""
    ctx = ssl.create_default_context(cafile=cert)
    ctx.check_hostname = False
    return ctx


def big_data(seed):
    """BIG_SIZE random bytes, the same for the same seed."""
    return random.Random(seed).randbytes(BIG_SIZE)


@needs_clients('openssl')
class TlsCase(DovraCase):
    """DovraCase whose server offers TLS with a certificate made in its
    work directory (self.cert, self.key). IMPLICIT adds tls_implicit_port
    (self.implicit_port), waited for like the plain port."""

    IMPLICIT = False

    def setUp(self):
        self.srv = Server(self.USERS, self.CONFIG, self.FILES, env=self.ENV)
        self.addCleanup(self.srv.cleanup)
        self.cert, self.key = make_cert(self.srv.workdir)
        self.srv.overrides.update(tls_cert_file=self.cert, tls_key_file=self.key)
        self.implicit_port = None
        if self.IMPLICIT:
            self.implicit_port = free_port()
            self.srv.overrides['tls_implicit_port'] = self.implicit_port
        self.srv.start()
        if self.IMPLICIT and not wait_until(
                lambda: _listening(self.implicit_port, None, self.srv.pid) is True, 10):
            self.fail('nothing listens on the implicit port %d:\n%s'
                      % (self.implicit_port, self.srv.log()))

    def context(self):
        return client_context(self.cert)
