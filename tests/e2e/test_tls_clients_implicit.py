"""Real clients on the implicit TLS port (tls_implicit_port, TLS from the
first byte, the legacy ftps:// of port 990): curl and lftp with ftps://
URLs, rclone --ftp-tls, basic-ftp's secure: "implicit", openssl s_client,
and the hostile handshakes of test_tls_hostile (plus plain FTP) on this
port, against a server that goes on serving.
"""

import os
import random
import re
import unittest

import test_clients_basicftp as basicftp
import test_tls_clients_lftp as lftp
import test_tls_clients_openssl as sclient
import test_tls_clients_rclone as rclone
import test_tls_hostile as hostile
from harness import md5_hex, needs_clients, needs_node_packages, tree_md5
from tlscert import TlsCase


@needs_clients('curl', 'openssl')
class CurlImplicit(TlsCase):
    IMPLICIT = True
    USERS = {'alice': 'secret'}
    FILES = {'alice/data.bin': random.Random(174).randbytes(300001)}

    def curl(self, *args):
        return self.client(['curl', '-sS', '--max-time', '60', '--connect-timeout', '10',
                            '--cacert', self.cert, '-u', 'alice:secret'] + list(args))

    def test_ftps_url(self):
        url = 'ftps://127.0.0.1:%d/' % self.implicit_port
        want = self.srv.files['alice/data.bin']
        start = len(self.srv.log())
        self.assertEqual(md5_hex(self.curl(url + 'data.bin').stdout), md5_hex(want))
        self.assertEqual(md5_hex(self.curl('--disable-epsv', url + 'data.bin').stdout),
                         md5_hex(want))
        src = os.path.join(self.scratch(), 'up.bin')
        with open(src, 'wb') as f:
            f.write(want[:123457])
        self.curl('-T', src, url + 'up.bin')
        with open(self.srv.path('alice/up.bin'), 'rb') as f:
            self.assertEqual(f.read(), want[:123457])
        listing = self.curl(url).stdout.decode()
        self.assertEqual(sorted(l.split()[-1] for l in listing.splitlines()), ['data.bin', 'up.bin'])
        # No AUTH on the implicit port: TLS from the first byte.
        self.assertNotIn('AUTH', self.commands_seen(start))
        # The plain port still serves plain FTP beside it.
        plain = self.client(['curl', '-sS', '--max-time', '30', '-u', 'alice:secret',
                             'ftp://127.0.0.1:%d/data.bin' % self.srv.port]).stdout
        self.assertEqual(md5_hex(plain), md5_hex(want))


@needs_clients('lftp', 'openssl')
class LftpImplicit(lftp.LftpTls):
    IMPLICIT = True

    def test_ftps_url(self):
        start = len(self.srv.log())
        where = 'ftps://127.0.0.1:%d' % self.implicit_port
        work = os.path.join(self.tmp, 'w')
        os.makedirs(work)
        self.lftp('lcd %s; mirror tree down; mirror -R down again' % work, where=where)
        want = {k: md5_hex(v) for k, v in lftp.TREE.items()}
        self.assertEqual(tree_md5(os.path.join(work, 'down')), want)
        self.assertEqual(tree_md5(self.srv.path('alice/again')), want)
        self.assertNotIn('AUTH', self.commands_seen(start))


class RcloneImplicit(rclone.RcloneTls):
    IMPLICIT = True

    def test_copy_both_ways(self):
        tls = {'RCLONE_FTP_PORT': str(self.implicit_port), 'RCLONE_FTP_TLS': 'true'}
        start = len(self.srv.log())
        self.copy_both_ways(tls, rclone.LOCAL)
        self.assertNotIn('AUTH', self.commands_seen(start))


@needs_node_packages('basic-ftp')
class BasicFtpImplicit(TlsCase, basicftp.BasicFtpExtended):
    IMPLICIT = True

    def session_args(self):
        return ['implicit', self.cert], self.implicit_port

    def test_session(self):
        start = len(self.srv.log())
        super().test_session()
        self.assertNotIn('AUTH', self.commands_seen(start))


class SClientImplicit(sclient.SClientBase):
    IMPLICIT = True

    def test_implicit_port(self):
        out, _ = self.s_client(port=self.implicit_port, starttls=False)
        self.assertIn('Verify return code: 0 (ok)', out)
        # The greeting comes after the handshake, inside TLS.
        replies = re.findall(r'^(\d{3}) ', out, re.M)
        self.assertEqual(replies, ['220', '331', '230', '257', '221'], out)


class HostileImplicit(hostile.HostileBase):
    IMPLICIT = True
    CONFIG = {'conn_timeout': 3}

    def test_bad_handshakes(self):
        hello = hostile.client_hello()
        self.bad_handshakes(self.implicit, [
            ('garbage', random.Random(213).randbytes(3000)),
            ('truncated', hello[:40]),
            ('alert', hostile.ALERT),
            ('plain FTP', b'USER alice\r\nPASS secret\r\n'),
        ])

    def test_stalled_handshake_is_cut(self):
        self.stalled_handshake(self.implicit)


if __name__ == '__main__':
    unittest.main()
