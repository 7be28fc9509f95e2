"""Several instances behind a TCP balancer that speaks the PROXY protocol:
proxy_from set and absent over raw sockets, then two instances behind
HAProxy (TCP mode, send-proxy), each on its own loopback address and
passive range, both serving one server root, driven by curl, lftp and
ftplib.

Addresses: the balancer connects from BALANCER; clients come from
127.0.0.20 and up; the instances listen on 127.0.0.2 and 127.0.0.3.
"""

import ftplib
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import ftpdata
from harness import (DovraCase, Raw, Server, _listening, free_port, md5_hex, needs, needs_clients,
                     wait_until)
from test_deploy_passive import PortForward, free_range

# Debian installs it in /usr/sbin, which a PATH may lack.
HAPROXY = shutil.which('haproxy') or ('/usr/sbin/haproxy' if os.access('/usr/sbin/haproxy', os.X_OK)
                                      else None)
CURL = shutil.which('curl')
LFTP = shutil.which('lftp')

BALANCER = '127.0.0.10'
DATA = random.Random(151).randbytes(200 * 1024 + 5)


def proxy_line(src, dst='127.0.0.1', sport=40000, dport=21):
    return ('PROXY TCP4 %s %s %d %d\r\n' % (src, dst, sport, dport)).encode()


class ProxyProtocol(DovraCase):
    """proxy_from set: a balancer's connection is the client's it names."""

    CONFIG = {'proxy_from': BALANCER, 'max_conns_per_ip': 1, 'audit_log': 1,
              'login_fail_delay': 0}
    FILES = {'alice/data.bin': DATA}

    def via_balancer(self, line, greet=True):
        r = Raw(self.srv.port, source=BALANCER, greet=False)
        self.addCleanup(r.close)
        r.send(line)
        if greet:
            r.greeting = r.reply()
            self.assertEqual(r.greeting[0], 220)
        return r

    def test_the_source_address_stands_for_the_client(self):
        r = self.via_balancer(proxy_line('127.0.0.20'))
        self.srv.wait_log(r'new connection \d+ from 127\.0\.0\.20, ips:1 conns:1')
        r.login('alice', 'secret')
        self.srv.wait_log(r'login alice from 127\.0\.0\.20')
        # Limits: one connection per client address, whoever carries it.
        second = self.via_balancer(proxy_line('127.0.0.20', sport=40001), greet=False)
        self.assertEqual(second.read_all(5), b'', 'a second connection of 127.0.0.20 was served')
        third = self.via_balancer(proxy_line('127.0.0.21', sport=40002))
        third.cmd('QUIT')
        # PORT must name the client, not the balancer.
        active = ftpdata.Active(BALANCER)
        self.addCleanup(active.close)
        self.assertEqual(r.cmd('PORT ' + active.port_arg)[0], 500)
        active20 = ftpdata.Active('127.0.0.20')
        self.addCleanup(active20.close)
        self.assertEqual(r.cmd('PORT ' + active20.port_arg)[0], 200)
        self.assertEqual(r.cmd('RETR data.bin')[0], 150)
        self.assertEqual(md5_hex(ftpdata.recv_all(active20.accept())), md5_hex(DATA))
        self.assertEqual(r.reply()[0], 226)
        # The passive peer must be the client too: the balancer's own
        # address is turned away, the client's taken.
        code, text, _ = r.cmd('PASV')
        port = ftpdata.parse_pasv(text)[1]
        stranger = ftpdata.connect('127.0.0.1', port, source=BALANCER)
        self.addCleanup(stranger.close)
        client = ftpdata.connect('127.0.0.1', port, source='127.0.0.20')
        self.assertEqual(r.cmd('RETR data.bin')[0], 150)
        self.assertEqual(md5_hex(ftpdata.recv_all(client)), md5_hex(DATA))
        self.assertEqual(r.reply()[0], 226)
        self.srv.wait_log(r'refused data connection from 127\.0\.0\.10')
        self.srv.wait_log(r'sent /data.bin %d bytes in \d+ ms to alice at 127\.0\.0\.20: complete'
                          % len(DATA))

    def test_unknown_is_served_under_the_balancer(self):
        r = self.via_balancer(b'PROXY UNKNOWN\r\n')
        self.srv.wait_log(r'new connection \d+ from 127\.0\.0\.10, ips:1')
        r.login('anonymous')

    def test_connections_without_a_valid_line_are_closed_unanswered(self):
        cases = [
            b'USER alice\r\n',                                    # a client, not the balancer
            b'PROXY TCP6 ::1 ::1 40000 21\r\n',
            b'PROXY TCP4 127.0.0.20 127.0.0.1 40000\r\n',
            b'PROXY TCP4 127.0.0.20 127.0.0.1 40000 21\n',
            b'P' * 120,
            b'',                                                  # silent: closed after 1 s
        ]
        for line in cases:
            with self.subTest(line=line):
                t0 = time.monotonic()
                r = self.via_balancer(line, greet=False) if line else \
                    Raw(self.srv.port, source=BALANCER, greet=False)
                self.assertEqual(r.read_all(5), b'')
                r.close()
                if not line:
                    self.assertGreaterEqual(time.monotonic() - t0, 0.9)
        self.assertEqual(self.srv.log().count('no valid PROXY line from balancer 127.0.0.10'),
                         len(cases))
        self.assertNotIn('new connection', self.srv.log())

    def test_a_silent_balancer_holds_up_nobody(self):
        # The line is awaited on the connection's own thread: meanwhile
        # other clients, through the balancer or not, are served.
        silent = Raw(self.srv.port, source=BALANCER, greet=False)
        self.addCleanup(silent.close)
        direct = self.raw(source='127.0.0.21')
        self.assertEqual(direct.greeting[0], 220)
        proxied = self.via_balancer(proxy_line('127.0.0.22'))
        proxied.login('anonymous')
        self.assertFalse(silent.wait_closed(0.05), 'the silent connection was closed already')
        self.assertTrue(silent.wait_closed(5))
        self.srv.wait_log(r'no valid PROXY line from balancer 127\.0\.0\.10')

    def test_a_line_from_anyone_else_is_an_unknown_command(self):
        r = self.raw(source='127.0.0.20')
        self.assertEqual(r.cmd(proxy_line('192.0.2.7').rstrip().decode())[2],
                         b'500 syntax error. command PROXY unrecognized.\r\n')
        r.login('anonymous')
        self.srv.wait_log(r'login anonymous from 127\.0\.0\.20')


class ProxyProtocolAbsent(DovraCase):

    def test_a_balancer_is_a_client_like_any_other(self):
        r = self.raw(source=BALANCER)
        self.assertEqual(r.cmd(proxy_line('127.0.0.20').rstrip().decode())[2],
                         b'500 syntax error. command PROXY unrecognized.\r\n')
        r.login('anonymous')
        self.srv.wait_log(r'new connection \d+ from 127\.0\.0\.10')


HAPROXY_CONFIG = '''
global
    maxconn 200

defaults
    mode tcp
    timeout connect 5s
    timeout client 60s
    timeout server 60s

frontend ftp
    bind 127.0.0.1:%(front)d
    default_backend dovrad

backend dovrad
    balance roundrobin
    source %(balancer)s
    server a 127.0.0.2:%(a)d send-proxy
    server b 127.0.0.3:%(b)d send-proxy
'''


@needs([] if HAPROXY else ['haproxy'], 'tools/deps.sh run test installs it')
class BehindHaproxy(unittest.TestCase):
    """Two instances behind HAProxy: what one takes in, the other gives out."""

    def setUp(self):
        haproxy = HAPROXY
        self.instances = []
        routes = []
        root = None
        for name, ip in (('a', '127.0.0.2'), ('b', '127.0.0.3')):
            lo = free_range(4, hosts=(ip, '127.0.0.1'), span=(26000, 32000))
            routes.append((lo, lo + 3, ip))
            config = {'server_ip': ip, 'pasv_address': ip, 'pasv_min_port': lo,
                      'pasv_max_port': lo + 3, 'proxy_from': BALANCER, 'audit_log': 1,
                      'max_conns_per_ip': 2, 'login_fail_delay': 0}
            if root:
                config['server_root'] = root
            srv = Server(config=config)
            self.addCleanup(srv.cleanup)
            srv.start()
            root = root or srv.root
            self.instances.append(srv)
        os.makedirs(os.path.join(root, 'alice', 'in'), exist_ok=True)
        # The balancer's host also forwards each instance's passive range to
        # it, keeping the client's address, for clients that open the data
        # connection to the address they reached (EPSV; lftp, which takes a
        # 227 that names another loopback address for a mistake).
        self.nat = PortForward('127.0.0.1', routes)
        self.addCleanup(self.nat.stop)
        self.tmp = tempfile.mkdtemp(prefix='dovra-haproxy-')
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.hlog = open(os.path.join(self.tmp, 'haproxy.out'), 'wb')
        self.addCleanup(self.hlog.close)
        self.haproxy = None
        self.addCleanup(self.stop_haproxy)
        # The front's port was free a moment ago; when it is lost before
        # HAProxy binds it, HAProxy ends and another port is tried.
        for _attempt in range(3):
            self.front = free_port()
            cfg = os.path.join(self.tmp, 'haproxy.cfg')
            with open(cfg, 'w') as f:
                f.write(HAPROXY_CONFIG % {'front': self.front, 'balancer': BALANCER,
                                          'a': self.instances[0].port,
                                          'b': self.instances[1].port})
            # -db: stay in the foreground, so the test stops it by its PID.
            self.haproxy = subprocess.Popen([haproxy, '-db', '-f', cfg],
                                            stdin=subprocess.DEVNULL,
                                            stdout=self.hlog, stderr=subprocess.STDOUT)
            state = wait_until(self.front_listens, 10)
            if state is True:
                break
            self.stop_haproxy()
        else:
            self.fail('HAProxy did not listen on its front:\n' + self.haproxy_output())
        self.root = root
        self.local = os.path.join(self.tmp, 'local.bin')
        with open(self.local, 'wb') as f:
            f.write(DATA)

    def tearDown(self):
        if DovraCase._failed(self):
            for srv in self.instances:
                print('\n==== dovrad at %s ====\n%s' % (srv.host, srv.log()))
            print('==== haproxy ====\n%s==== end ====' % self.haproxy_output())

    def front_listens(self):
        """True once HAProxy itself listens on the front (no probe
        connection: it would reach an instance as a client); 'ended' once
        it has ended."""
        if self.haproxy.poll() is not None:
            return 'ended'
        state = _listening(self.front, '127.0.0.1', self.haproxy.pid)
        return state if state is True else False

    def haproxy_output(self):
        with open(os.path.join(self.tmp, 'haproxy.out'), 'rb') as f:
            return f.read().decode('utf-8', 'replace')

    def stop_haproxy(self):
        if self.haproxy is not None and self.haproxy.poll() is None:
            os.kill(self.haproxy.pid, signal.SIGTERM)
            try:
                self.haproxy.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(self.haproxy.pid, signal.SIGKILL)
                self.haproxy.wait(10)

    def which(self, regex):
        """The instances (their index) whose log matches regex."""
        return [i for i, s in enumerate(self.instances) if re.search(regex, s.log())]

    def round_trip(self, name, upload, download, source):
        """upload() then download() in two sessions through the balancer:
        the upload lands on one instance, the download comes from the
        other, byte for byte; both see the client's address."""
        target = os.path.join(self.root, 'alice', 'in', name)
        upload()
        with open(target, 'rb') as f:
            self.assertEqual(md5_hex(f.read()), md5_hex(DATA))
        up = self.which(r'received /in/%s %d bytes in \d+ ms from alice at %s: complete'
                        % (re.escape(name), len(DATA), re.escape(source)))
        self.assertEqual(len(up), 1, 'upload seen by %s' % up)
        got = download()
        self.assertEqual(md5_hex(got), md5_hex(DATA))
        down = self.which(r'sent /in/%s %d bytes in \d+ ms to alice at %s: complete'
                          % (re.escape(name), len(DATA), re.escape(source)))
        self.assertEqual(len(down), 1, 'download seen by %s' % down)
        self.assertNotEqual(up, down, 'both on one instance')
        for srv in self.instances:
            self.assertNotRegex(srv.log(), r'new connection \d+ from 127\.0\.0\.1[0]?,')

    def run_tool(self, args):
        p = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout.decode('utf-8', 'replace'))

    @needs_clients('curl')
    def test_curl(self):
        curl = CURL
        url = 'ftp://alice:secret@127.0.0.1:%d/in/c.bin' % self.front
        opts = [curl, '-sS', '--max-time', '30', '--interface', '127.0.0.20']
        out = os.path.join(self.tmp, 'c.out')

        def upload():
            # EPSV: the data connection goes to the balancer's address.
            self.run_tool(opts + ['-T', self.local, url])
            self.assertEqual(self.nat.forwarded, 1)

        def download():
            # PASV, following the 227 reply straight to the instance.
            self.run_tool(opts + ['--disable-epsv', '--no-ftp-skip-pasv-ip', '-o', out, url])
            self.assertEqual(self.nat.forwarded, 1)
            with open(out, 'rb') as f:
                return f.read()
        self.round_trip('c.bin', upload, download, '127.0.0.20')

    @needs_clients('lftp')
    def test_lftp(self):
        lftp = LFTP
        base = ('set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 15; '
                'set ftp:passive-mode on; set ftp:prefer-epsv no; set ftp:ssl-allow no; '
                'set ftp:ignore-pasv-address no; set ftp:fix-pasv-address no; '
                'set net:socket-bind-ipv4 127.0.0.21; '
                'open -u alice,secret -p %d 127.0.0.1; ' % self.front)
        out = os.path.join(self.tmp, 'l.out')

        def download():
            self.run_tool([lftp, '-c', base + 'get in/l.bin -o %s; bye' % out])
            with open(out, 'rb') as f:
                return f.read()
        self.round_trip('l.bin', lambda: self.run_tool(
            [lftp, '-c', base + 'put %s -o in/l.bin; bye' % self.local]), download, '127.0.0.21')
        self.assertEqual(self.nat.forwarded, 2)

    def test_ftplib(self):
        def session():
            f = ftplib.FTP(timeout=20, source_address=('127.0.0.22', 0))
            f.connect('127.0.0.1', self.front)
            # Follow the 227 reply to the instance, not the balancer.
            f.trust_server_pasv_ipv4_address = True
            f.login('alice', 'secret')
            return f

        def upload():
            f = session()
            with open(self.local, 'rb') as src:
                f.storbinary('STOR in/f.bin', src)
            f.quit()

        def download():
            f = session()
            parts = []
            f.retrbinary('RETR in/f.bin', parts.append)
            f.quit()
            return b''.join(parts)
        self.round_trip('f.bin', upload, download, '127.0.0.22')
        self.assertEqual(self.nat.forwarded, 0)

    def test_limits_and_direct_connections(self):
        # Each instance allows two connections per client address; round
        # robin puts 1st, 3rd, 5th on a and 2nd, 4th, 6th on b.
        held = []
        for i in range(4):
            r = Raw(self.front, source='127.0.0.23')
            held.append(r)
            self.addCleanup(r.close)
        fifth = Raw(self.front, source='127.0.0.23', greet=False)
        self.addCleanup(fifth.close)
        self.assertEqual(fifth.read_all(5), b'', 'a fifth connection of one client was served')
        sixth = Raw(self.front, source='127.0.0.24')
        self.addCleanup(sixth.close)
        sixth.login('anonymous')
        for srv in self.instances:
            self.assertEqual(len(re.findall(r'new connection \d+ from 127\.0\.0\.23,', srv.log())), 2)
        # Straight from the balancer's address, without the line: refused.
        a = self.instances[0]
        with Raw(a.port, a.host, source=BALANCER, greet=False) as r:
            r.send(b'USER anonymous\r\n')
            self.assertEqual(r.read_all(5), b'')
        a.wait_log(r'no valid PROXY line from balancer 127\.0\.0\.10')
        # From anyone else, a PROXY line is just an unknown command.
        with Raw(a.port, a.host, source='127.0.0.25') as r:
            self.assertEqual(r.cmd('PROXY TCP4 192.0.2.7 127.0.0.2 40000 21')[2],
                             b'500 syntax error. command PROXY unrecognized.\r\n')
            r.login('anonymous')
        a.wait_log(r'login anonymous from 127\.0\.0\.25')


if __name__ == '__main__':
    unittest.main()
