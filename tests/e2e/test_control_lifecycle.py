"""The server's life around its sessions: start-up that fails (a thread, a
bind) and what it then does, an upload past the file size limit, and time-outs
while the wall clock is stepped."""

import os
import resource
import socket
import time
import unittest

from ftpdata import pasv
from harness import Raw, Server, wait_until


def shim_path():
    """The wall-clock shim (tests/shim/clockshift.cpp) of this build."""
    path = os.environ.get('DOVRA_CLOCKSHIFT')
    if not path:
        build = os.environ.get('DOVRA_BUILD') or os.path.join(
            os.path.dirname(os.path.abspath(__file__)), '..', '..', 'build', 'test')
        path = os.path.join(build, 'tests', 'libdovra_clockshift.so')
    if not os.path.exists(path):
        raise AssertionError('no clock shim at %s: build the dovra_clockshift target' % path)
    return path


def port_in_use():
    """A listening socket on 127.0.0.1 that the caller keeps open."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(('127.0.0.1', 0))
    s.listen(1)
    return s


def refuses_connections(port):
    try:
        socket.create_connection(('127.0.0.1', port), timeout=2).close()
        return False
    except OSError:
        return True


class Case(unittest.TestCase):
    def server(self, **kw):
        srv = Server(**kw)
        self.addCleanup(srv.cleanup)
        return srv

    def exit_status(self, srv, timeout=10):
        """The process's exit status once it has ended by itself."""
        self.assertTrue(wait_until(lambda: not srv.alive(), timeout), srv.log())
        return srv.proc.returncode


class StartFailures(Case):
    def test_a_thread_that_cannot_start_undoes_the_start_and_ends_the_process(self):
        for role in ('reaper', 'accept'):
            with self.subTest(thread=role):
                srv = self.server(env={'DOVRA_TEST_FAIL_THREAD': role})
                srv.start(wait=False)
                self.assertEqual(self.exit_status(srv), 1)
                log = srv.log()
                self.assertIn('pthread_create failed: Resource temporarily unavailable', log)
                self.assertRegex(log, r'main\(\d+\): failed to create server, ret=11\n')
                # It listened before the thread failed; nothing listens now.
                self.assertIn('listening on 127.0.0.1:%d' % srv.port, log)
                self.assertTrue(refuses_connections(srv.port))

    def test_a_connection_thread_that_cannot_start_is_counted_out_at_once(self):
        srv = self.server(config={'max_conns': 1, 'max_conns_per_ip': 1, 'max_ips': 1},
                          env={'DOVRA_TEST_FAIL_THREAD': 'connection'})
        srv.start()
        failures = lambda: srv.log().count('pthread_create failed for connection')
        admitted = lambda: srv.log().count('ips:1 conns:1')
        for i in range(3):
            # A client that comes before the last one is counted out is
            # refused by the limit of one, also without a reply and without
            # a line: then it tries again. The terminal lines of an admitted
            # one may reach the output a little after its close.
            for _attempt in range(20):
                with socket.create_connection(('127.0.0.1', srv.port), timeout=5) as s:
                    s.settimeout(5)
                    self.assertEqual(s.recv(100), b'')     # closed without a reply
                if wait_until(lambda: admitted() >= i + 1, 1.0):
                    break
            self.assertTrue(wait_until(lambda: failures() >= i + 1, 5), srv.log())
            self.assertEqual(failures(), i + 1, srv.log())
        # Each one was admitted with the limit of one: the one before it had
        # been counted out.
        self.assertEqual(srv.log().count('ips:1 conns:1'), 3)
        # The accept thread's lines carry its body's name.
        self.assertRegex(srv.log(), r'server_listen\(\d+\): new connection \d+ from 127\.0\.0\.1, ips:1 conns:1\n'
                                    r'server_listen\(\d+\): pthread_create failed for connection \d+')
        self.assertTrue(srv.alive())


class BindErrors(Case):
    def start_on_taken_port(self, **config):
        blocker = port_in_use()
        self.addCleanup(blocker.close)
        port = blocker.getsockname()[1]
        config['server_port'] = port
        srv = self.server(config=config)
        srv.start(wait=False)
        m = srv.wait_log(r'Bind Socket Error\.\n(.*)\n(.*)\n')
        self.assertRegex(m.group(1), r'bind 127\.0\.0\.1:%d failed: Address already in use$' % port)
        self.assertRegex(m.group(2), r'main\(\d+\): failed to create server, ret=1$')
        return srv

    def test_without_exit_on_bind_error_the_process_idles(self):
        for value in (None, 0):
            with self.subTest(exit_on_bind_error=value):
                srv = self.start_on_taken_port(exit_on_bind_error=value)
                time.sleep(1.2)
                self.assertTrue(srv.alive(), srv.log())

    def test_exit_on_bind_error_ends_the_process_with_status_1(self):
        srv = self.start_on_taken_port(exit_on_bind_error=1)
        self.assertEqual(self.exit_status(srv), 1)

    def test_a_low_port_without_the_capability_gets_a_hint(self):
        port = 999
        with open('/proc/sys/net/ipv4/ip_unprivileged_port_start') as f:
            if int(f.read()) <= port:
                self.skipTest('every user may bind port %d here' % port)
        srv = self.server(config={'server_port': port, 'file_log': 0})
        if os.geteuid() == 0:
            # Root has the capability: the server runs as nobody, which
            # drops it, in a tree that nobody may read.
            for d in (srv.workdir, srv.root):
                os.chmod(d, 0o755)
            srv.preexec = lambda: (os.setgid(65534), os.setuid(65534))
        srv.start(wait=False)
        m = srv.wait_log(r'Bind Socket Error\.\n(.*)\n(.*)\n')
        self.assertRegex(m.group(1), r'bind 127\.0\.0\.1:999 failed: Permission denied$')
        self.assertRegex(m.group(2), r'ports below 1024 need root or the capability '
                                     r'CAP_NET_BIND_SERVICE')
        time.sleep(1.2)
        self.assertTrue(srv.alive(), srv.log())


class FileSizeLimit(Case):
    LIMIT = 64 * 1024

    def test_an_upload_past_the_limit_fails_and_the_server_goes_on(self):
        srv = self.server()
        srv.preexec = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (self.LIMIT, self.LIMIT))
        srv.start()
        with Raw(srv.port, timeout=10) as r:
            r.login('alice', 'secret')
            sock = pasv(r)
            self.assertEqual(r.cmd('STOR big.bin')[0], 150)
            try:
                sock.sendall(b'x' * (300 * 1024))
            except OSError:
                pass    # the server may stop reading once the write failed
            sock.close()
            self.assertEqual(r.reply()[:2], (451, 'failed to write file.'))
            self.assertEqual(r.cmd('NOOP')[0], 200)
        self.assertTrue(srv.alive(), srv.log())
        self.assertLessEqual(os.path.getsize(srv.path('alice/big.bin')), self.LIMIT)
        with Raw(srv.port) as r:
            self.assertEqual(r.greeting[0], 220)


class WallClockSteps(Case):
    """The server runs with the shim, which shifts time(), gettimeofday()
    and CLOCK_REALTIME by the seconds in a file the test rewrites."""

    def start(self, conn_timeout):
        srv = self.server(config={'conn_timeout': conn_timeout})
        shift = os.path.join(srv.workdir, 'shift')
        self.step(shift, 0)
        asan = os.environ.get('ASAN_OPTIONS', 'detect_leaks=0')
        srv.env.update({
            'LD_PRELOAD': shim_path(),
            'DOVRA_CLOCK_SHIFT_FILE': shift,
            # The shim comes before the sanitizer's runtime in the process.
            'ASAN_OPTIONS': asan + ':verify_asan_link_order=0',
        })
        srv.start()
        return srv, shift

    @staticmethod
    def step(path, seconds):
        with open(path + '.tmp', 'w') as f:
            f.write('%d\n' % seconds)
        os.replace(path + '.tmp', path)

    def test_a_step_back_does_not_keep_an_idle_session(self):
        srv, shift = self.start(conn_timeout=3)
        with Raw(srv.port, timeout=10) as r:
            r.login('anonymous')
            self.step(shift, -3600)
            t0 = time.monotonic()
            self.assertTrue(r.wait_closed(timeout=3 + 2 + 1), srv.log())
            self.assertLess(time.monotonic() - t0, 3 + 2)
        srv.wait_log(r'timeout connection of user: anonymous')
        # The shown times did step: the daily file's lines are an hour behind.
        stamp = srv.file_log().rstrip('\n').split('\n')[-1][:8]
        h, m, s = (int(x) for x in stamp.split(':'))
        now = time.localtime()
        behind = (now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec - (h * 3600 + m * 60 + s)) % 86400
        self.assertLess(abs(behind - 3600), 10, stamp)

    def test_a_step_forward_does_not_cut_an_active_session(self):
        srv, shift = self.start(conn_timeout=4)
        with Raw(srv.port, timeout=10) as r:
            r.login('anonymous')
            self.assertEqual(r.cmd('NOOP')[0], 200)
            self.step(shift, 60)
            # Two of the reaper's passes see the clock a minute on.
            time.sleep(2.2)
            self.assertEqual(r.cmd('NOOP')[0], 200)
        self.assertNotIn('timeout connection', srv.log())


if __name__ == '__main__':
    unittest.main()
