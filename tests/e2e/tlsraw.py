"""TLS pieces of the end-to-end tests: a self-signed certificate made with
the openssl command in the test's own directory, a raw control connection
that can switch to TLS after AUTH, and a TestCase base whose server offers
TLS.

Certificates are never shared between tests; each server gets its own pair
in its scratch directory.
"""

import os
import socket
import ssl
import subprocess

from harness import DovraCase, Raw, Server


def make_cert(directory, name='server', cn='localhost', key_type='rsa:2048'):
    """Writes <name>.crt and <name>.key (PEM, no pass phrase) into
    directory; returns their paths."""
    cert = os.path.join(directory, name + '.crt')
    key = os.path.join(directory, name + '.key')
    subprocess.run(['openssl', 'req', '-x509', '-newkey', key_type, '-nodes', '-keyout', key,
                    '-out', cert, '-days', '2', '-subj', '/CN=' + cn],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    return cert, key


def client_context():
    """A client context that takes the test's self-signed certificate."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def tls_server(config=None, **kw):
    """A Server (not started) with a certificate of its own and TLS on."""
    srv = Server(config=config, **kw)
    cert, key = make_cert(srv.workdir)
    srv.overrides.setdefault('tls_cert_file', cert)
    srv.overrides.setdefault('tls_key_file', key)
    srv.cert = cert
    return srv


class TlsRaw(Raw):
    """A raw control connection that knows AUTH TLS: starttls() sends it and
    wraps the socket; replies and commands then go through TLS."""

    def __init__(self, port, host='127.0.0.1', timeout=5, greet=True, implicit=False, **kw):
        if not implicit:
            self.ctx = client_context()
            super().__init__(port, host, timeout=timeout, greet=greet, **kw)
            return
        self.ctx = client_context()
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock = self.ctx.wrap_socket(self.sock)
        self.buf = b''
        self.greeting = self.reply() if greet else None

    def starttls(self, word='AUTH TLS'):
        reply = self.cmd(word)
        if reply[0] != 234:
            raise AssertionError('%s: %r' % (word, reply))
        if self.buf:
            raise AssertionError('bytes after the 234 in the clear: %r' % self.buf)
        self.sock = self.ctx.wrap_socket(self.sock)
        return reply

    def data_tls(self, sock):
        """Wraps a connected data socket as the client side of TLS,
        resuming the control connection's session."""
        session = self.sock.session if isinstance(self.sock, ssl.SSLSocket) else None
        return self.ctx.wrap_socket(sock, session=session)

    def pasv(self):
        """EPSV, then a plain data socket connected to the port it names."""
        code, text, _ = self.cmd('EPSV')
        if code != 229:
            raise AssertionError('EPSV: %r' % text)
        port = int(text.split('|||')[1].split('|')[0])
        return socket.create_connection(('127.0.0.1', port), timeout=5)


def read_until_closed(sock, timeout=10):
    sock.settimeout(timeout)
    data = b''
    while True:
        try:
            chunk = sock.recv(65536)
        except (ssl.SSLError, ConnectionResetError):
            return data
        if not chunk:
            return data
        data += chunk


def tls_build():
    """False for a server built without TLS (CTest says so in
    DOVRA_TLS_BUILD); True otherwise."""
    return os.environ.get('DOVRA_TLS_BUILD', '1') not in ('0', 'OFF', 'FALSE', '')


class TlsCase(DovraCase):
    """DovraCase whose server offers TLS with a certificate of its own.
    Skipped in a build without TLS, which refuses the keys (that refusal has
    its own test, test_build_without_tls)."""

    def setUp(self):
        if not tls_build():
            self.skipTest('built without TLS (DOVRAD_TLS=OFF)')
        self.srv = tls_server(self.CONFIG, users=self.USERS, files=self.FILES, env=self.ENV)
        self.addCleanup(self.srv.cleanup)
        self.srv.start()

    def tls_raw(self, **kw):
        r = TlsRaw(self.srv.port, self.srv.host, **kw)
        self.addCleanup(r.close)
        return r

    def protected(self, user='alice', password='secret'):
        """A session over explicit TLS, logged in, with PBSZ 0 and PROT P."""
        r = self.tls_raw()
        r.starttls()
        r.login(user, password)
        r.cmd('PBSZ 0')
        r.cmd('PROT P')
        return r
