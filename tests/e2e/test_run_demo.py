"""make run on a terminal: a quiet build, the banner, the demo users it
names, uploads where it says, the README's password recipe for the demo,
Ctrl-C ending it cleanly, and the refusal of a second make run (same tree or
same port) that leaves the first one alone.

Each test uses a build directory of its own and a free port, never the
source tree's build/ or port 2121."""

import ftplib
import io
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import readme
from harness import REPO, Raw, make_env, free_port, needs_clients, wait_until


class Terminal:
    """make run on a pseudo-terminal of its own, as a user starts it."""

    def __init__(self, build, port):
        self.out = b''
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                # As on a user's terminal, even when the tests were started
                # in the background (which ignores Ctrl-C's signal).
                signal.signal(signal.SIGINT, signal.SIG_DFL)
                signal.signal(signal.SIGQUIT, signal.SIG_DFL)
                os.chdir(REPO)
                os.execvpe('make', ['make', '--no-print-directory', 'run', 'B=' + build,
                                    'RUN_PORT=%d' % port], make_env())
            finally:
                os._exit(127)
        self.status = None

    def read_until(self, pattern, timeout):
        """Reads until pattern (bytes regex) matches the output or the
        terminal closes; returns the match or None."""
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern)
        while True:
            m = rx.search(self.out)
            if m or time.monotonic() >= deadline:
                return m
            r, _, _ = select.select([self.fd], [], [], 0.2)
            if r:
                try:
                    data = os.read(self.fd, 65536)
                except OSError:
                    data = b''
                if not data:
                    return rx.search(self.out)
                self.out += data

    def ctrl_c(self, timeout=15):
        os.write(self.fd, b'\x03')
        return self.wait(timeout)

    def wait(self, timeout):
        deadline = time.monotonic() + timeout
        while self.status is None and time.monotonic() < deadline:
            self.read_until(rb'\Z.', 0.2)  # keeps the terminal drained
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
        return self.status

    def close(self):
        if self.status is None:
            # Ends the whole session (make, the script and the server).
            try:
                os.killpg(os.getpgid(self.pid), signal.SIGKILL)
            except OSError:
                pass
            self.wait(5)
        try:
            os.close(self.fd)
        except OSError:
            pass

    def text(self):
        return self.out.decode('utf-8', 'replace').replace('\r\n', '\n')


def port_open(port):
    s = socket.socket()
    s.settimeout(1)
    try:
        s.connect(('127.0.0.1', port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def run_quietly(build, port, **env):
    """make run without a terminal, for the refusals (which end at once)."""
    return subprocess.run(['make', '--no-print-directory', 'run', 'B=' + build,
                           'RUN_PORT=%d' % port], cwd=REPO, env=dict(make_env(), **env),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True, timeout=300)


def banner(text):
    return re.search(r'^  dovrad serves the demo at (ftp://\S+)\n(.*?)^  Ctrl-C to stop\.$',
                     text, re.M | re.S)


@needs_clients('make', 'cmake')
class RunDemoTest(unittest.TestCase):

    def setUp(self):
        self.build = tempfile.mkdtemp(prefix='dovra-run-')
        self.addCleanup(shutil.rmtree, self.build, True)
        self.port = free_port()
        self.run_dir = os.path.join(self.build, 'run')

    def start(self):
        self.addCleanup(self.stop_leftovers)
        # A port that was free a moment ago may be taken meanwhile by another
        # test's data connection: then make run refuses, and a new one is tried.
        for _attempt in range(3):
            t = Terminal(self.build, self.port)
            self.addCleanup(t.close)
            if t.read_until(rb'Ctrl-C to stop\.|Bind Socket Error|already in use', 280):
                if b'Ctrl-C to stop.' in t.out:
                    return t
                # The script gives the server 10 s to listen before it stops it.
                t.wait(60)
                self.port = free_port()
                continue
            break
        self.fail('make run did not show its banner:\n' + t.text())

    def stop_leftovers(self):
        # A server a failed test left running, found by its pid file.
        try:
            with open(os.path.join(self.build, 'run.pid')) as f:
                os.kill(int(f.read()), signal.SIGKILL)
        except (OSError, ValueError):
            pass

    def test_banner_serves_as_it_says_and_ctrl_c_ends_cleanly(self):
        t = self.start()
        text = t.text()
        m = banner(text)
        self.assertTrue(m, text)
        self.assertEqual(m.group(1), 'ftp://127.0.0.1:%d/' % self.port)
        # The quiet build: nothing before the banner but the server's lines.
        before = text[:m.start()]
        for noise in ('-- Configuring', 'Building CXX', '[100%]', 'cmake', 'make['):
            self.assertNotIn(noise, before)
        self.assertRegex(text, r'listening on 127\.0\.0\.1:%d' % self.port)
        body = m.group(2)
        self.assertIn('users:   anonymous (no password, read-only), demo (password demo)', body)
        self.assertIn('%s/root/<user>/' % self.run_dir, body)
        self.assertIn('logs:    %s/logs/' % self.run_dir, body)

        # The TLS line works as shown: a certificate made for this copy
        # alone, offered, not required.
        tls = re.search(r'^  TLS: +(curl --ssl-reqd -k -u demo:demo (\S+))$', body, re.M)
        self.assertTrue(tls, body)
        self.assertEqual(tls.group(2), 'ftp://127.0.0.1:%d/README.txt' % self.port)
        got = subprocess.run(tls.group(1).split() + ['-sS', '--max-time', '30'],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(got.returncode, 0, got.stderr)
        with open(os.path.join(REPO, 'demo', 'root', 'demo', 'README.txt'), 'rb') as fh:
            self.assertEqual(got.stdout, fh.read())
        self.assertEqual(sorted(os.listdir(os.path.join(self.run_dir, 'tls'))),
                         ['demo-cert.pem', 'demo-key.pem'])
        self.assertFalse(os.path.exists(os.path.join(REPO, 'demo', 'tls')))
        self.assertRegex(text, r'TLS offered with ')

        # Every user the banner names logs in with the password it gives.
        self.assertEqual(sorted(os.listdir(os.path.join(self.run_dir, 'root'))),
                         ['anonymous', 'demo', 'dovra.welcome'])
        for user, password in (('anonymous', ''), ('demo', 'demo')):
            with Raw(self.port) as r:
                r.login(user, password)
        f = ftplib.FTP()
        f.connect('127.0.0.1', self.port, timeout=10)
        f.login('demo', 'demo')
        f.storbinary('STOR upload.txt', io.BytesIO(b'uploaded through make run\n'))
        f.quit()
        with open(os.path.join(self.run_dir, 'root', 'demo', 'upload.txt'), 'rb') as fh:
            self.assertEqual(fh.read(), b'uploaded through make run\n')
        self.assertFalse(os.path.exists(os.path.join(REPO, 'demo', 'root', 'demo', 'upload.txt')))
        logs = os.listdir(os.path.join(self.run_dir, 'logs'))
        self.assertTrue(logs)
        for name in logs:
            self.assertRegex(name, r'^\d{4}-\d\d-\d\d\.txt$')

        # The README's password recipe for the demo, line by line as written,
        # in this test's build folder and on its port.
        for line in readme.block('### A password account in the demo'):
            line = line.replace('build/', self.build + '/').replace(
                '127.0.0.1:2121', '127.0.0.1:%d' % self.port)
            r = subprocess.run(['bash', '-c', line], cwd=REPO, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, universal_newlines=True, timeout=60)
            self.assertEqual(r.returncode, 0, '%s\n%s' % (line, r.stdout))
        with Raw(self.port) as r:
            self.assertEqual(r.cmd('USER alice')[0], 331)
            self.assertEqual(r.cmd('PASS secret')[0], 230)

        self.assertEqual(t.ctrl_c(), 0, t.text())
        self.assertNotIn('make: ***', t.text())
        self.assertNotIn('Interrupt', t.text())
        self.assertTrue(wait_until(lambda: not port_open(self.port), 5))

    def test_failed_build_shows_its_output(self):
        r = run_quietly(self.build, self.port, CXX='/bin/false')
        self.assertNotEqual(r.returncode, 0)
        self.assertIn('Configuring incomplete', r.stdout)
        self.assertIn('make run: the build failed; its output is above and in %s/release-build.log'
                      % self.build, r.stdout)
        self.assertFalse(os.path.exists(self.run_dir))

    def test_second_run_refused_leaving_the_first_untouched(self):
        t = self.start()
        marker = os.path.join(self.run_dir, 'root', 'demo', 'kept.txt')
        with open(marker, 'w') as f:
            f.write('still here\n')
        other_build = tempfile.mkdtemp(prefix='dovra-run2-')
        self.addCleanup(shutil.rmtree, other_build, True)
        cases = [
            # same tree, same port; same tree, another port; another tree, same port
            (self.build, self.port, 'another make run is serving %s/run' % self.build),
            (self.build, free_port(), 'another make run is serving'),
            (other_build, self.port, 'port %d is already in use' % self.port),
        ]
        for build, port, message in cases:
            with self.subTest(build=build, port=port):
                r = run_quietly(build, port)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertIn(message, r.stdout)
                self.assertIn('Nothing was changed.', r.stdout)
                with open(marker) as f:
                    self.assertEqual(f.read(), 'still here\n')
                with Raw(self.port) as raw:
                    raw.login('demo', 'demo')
                    self.assertEqual(raw.cmd('SIZE kept.txt')[0], 213)
        self.assertFalse(os.path.exists(os.path.join(other_build, 'run')))
        self.assertEqual(t.ctrl_c(), 0, t.text())


if __name__ == '__main__':
    unittest.main()
