#!/usr/bin/env python3
"""make fresh-check: the README's two commands on a fresh Debian 12 machine.

Builds (once, cached in BUILD/fresh/base) a minimal Debian 12 tree with
debootstrap holding only what a fresh machine of that kind has: the
compiler, make, CMake, Python 3, curl and wget, plus the machine's local
certificate authorities. Each run copies it to BUILD/fresh/chroot, puts a
clean clone of the committed tree into it, and
inside it with chroot runs `make test`, then `make run` on a terminal,
downloads a file through the demo with curl and stops it with Ctrl-C.
Prints each step's time and a summary; exits non-zero when a step failed.

Needs root. It mounts proc, sysfs, dev, dev/pts and a tmpfs on dev/shm
below the chroot, inside a mount namespace of its own where unshare is
available, and unmounts them when it ends, whatever happens.
"""

import argparse
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
SUITE = 'bookworm'
FRESH_PACKAGES = ['g++', 'make', 'cmake', 'python3', 'curl', 'wget']
PORT = 2121
# README.txt of the demo user, as make run serves it.
DEMO_FILE = os.path.join(REPO, 'demo', 'root', 'demo', 'README.txt')


def log(msg):
    print('fresh-check: ' + msg, flush=True)


def mirror():
    """The first Debian archive this machine's apt uses."""
    for path in ('/etc/apt/sources.list.d/debian.sources', '/etc/apt/sources.list'):
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        m = re.search(r'^URIs:\s*(\S+/debian)\s*$', text, re.M) or \
            re.search(r'^deb\s+(?:\[[^]]*\]\s+)?(\S+/debian)\s', text, re.M)
        if m:
            return m.group(1)
    return 'http://deb.debian.org/debian'


class Steps:
    def __init__(self):
        self.rows = []

    def run(self, name, fn):
        log('== %s' % name)
        t0 = time.monotonic()
        try:
            ok, note = fn()
        except Exception as e:  # a step's failure is reported, not raised
            ok, note = False, '%s: %s' % (type(e).__name__, e)
        dt = time.monotonic() - t0
        self.rows.append((name, ok, dt, note))
        log('%s %s in %.0f s%s' % (name, 'ok' if ok else 'FAILED', dt,
                                   (': ' + note) if note else ''))
        return ok

    def summary(self):
        print('\nfresh-check summary')
        for name, ok, dt, note in self.rows:
            print('  %-34s %-6s %7.0f s  %s' % (name, 'ok' if ok else 'FAILED', dt, note))
        return all(ok for _, ok, _, _ in self.rows)


def sh(cmd, **kw):
    return subprocess.run(cmd, **kw).returncode == 0


def build_base(base):
    if os.path.exists(os.path.join(base, '.complete')):
        return True, 'cached in ' + base
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(os.path.dirname(base), exist_ok=True)
    ok = sh(['debootstrap', '--variant=minbase', '--include=' + ','.join(FRESH_PACKAGES),
             SUITE, base, mirror()])
    if ok:
        open(os.path.join(base, '.complete'), 'w').close()
    return ok, 'made from ' + mirror()


class Chroot:
    """The chroot's mounts, made in order and unmade in reverse."""

    MOUNTS = [
        (['-t', 'proc', 'proc'], 'proc'),
        (['-t', 'sysfs', 'sysfs'], 'sys'),
        (['--bind', '/dev'], 'dev'),
        (['--bind', '/dev/pts'], 'dev/pts'),
        (['-t', 'tmpfs', 'tmpfs'], 'dev/shm'),
    ]

    def __init__(self, path):
        self.path = path
        self.mounted = []

    def __enter__(self):
        for args, rel in self.MOUNTS:
            target = os.path.join(self.path, rel)
            os.makedirs(target, exist_ok=True)
            if not sh(['mount'] + args + [target]):
                raise RuntimeError('mount %s failed' % target)
            self.mounted.append(target)
        shutil.copy('/etc/resolv.conf', os.path.join(self.path, 'etc', 'resolv.conf'))
        return self

    def __exit__(self, *exc):
        for target in reversed(self.mounted):
            if not sh(['umount', target]):
                sh(['umount', '-l', target])
        self.mounted = []
        return False

    def cmd(self, script):
        """argv running script with bash in the chroot, in the clone, as a
        login shell of root on a fresh machine would."""
        env = ['env', '-i', 'HOME=/root', 'TERM=xterm', 'LANG=C.UTF-8',
               'PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin']
        return ['chroot', self.path] + env + ['bash', '-c', 'cd /root/dovrad && ' + script]


def port_free(port):
    s = socket.socket()
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(('127.0.0.1', port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def make_test(ch, logpath):
    with open(logpath, 'wb') as out:
        rc = subprocess.run(ch.cmd('make test'), stdout=out, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL).returncode
    with open(logpath, 'rb') as f:
        text = f.read().decode('utf-8', 'replace')
    m = re.findall(r'^\d+% tests passed.*$', text, re.M)
    installed = re.findall(r'^deps\.sh: apt-get install .*$', text, re.M)
    note = '; '.join(installed + m[-1:]) or 'see %s' % logpath
    return rc == 0, note


def make_run(ch, logpath, port):
    """make run on a pseudo-terminal; once the banner is up, a curl download
    through it, then Ctrl-C. Passes when the file arrives whole and make
    ends with status 0 without an error line."""
    args = '' if port == PORT else ' RUN_PORT=%d' % port
    argv = ch.cmd('make run' + args)
    pid, fd = pty.fork()
    if pid == 0:
        # As on a user's terminal, even when this runs in the background
        # (which ignores Ctrl-C's signal).
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.signal(signal.SIGQUIT, signal.SIG_DFL)
        os.execvp(argv[0], argv)
    out = b''
    notes = []
    t0 = time.monotonic()

    def read_until(pattern, timeout):
        nonlocal out
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if re.search(pattern, out):
                return True
            r, _, _ = select.select([fd], [], [], 0.5)
            if r:
                try:
                    data = os.read(fd, 65536)
                except OSError:
                    return bool(re.search(pattern, out))
                if not data:
                    break
                out += data
        return bool(re.search(pattern, out))

    ok = read_until(rb'Ctrl-C to stop', 900)
    notes.append('banner after %.0f s' % (time.monotonic() - t0))
    got = b''
    if ok:
        r = subprocess.run(ch.cmd('curl -sS --max-time 20 -u demo:demo '
                                  'ftp://127.0.0.1:%d/README.txt' % port),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        got = r.stdout
        with open(DEMO_FILE, 'rb') as f:
            ok = got == f.read()
        notes.append('curl %s (%d bytes)' % ('ok' if ok else 'FAILED', len(got)))
    os.write(fd, b'\x03')
    rc = None
    deadline = time.monotonic() + 15
    while rc is None and time.monotonic() < deadline:
        read_until(rb'\Z.', 0.5)  # keeps the terminal drained
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            rc = os.waitstatus_to_exitcode(status)
    if rc is None:
        notes.append('Ctrl-C did not stop it within 15 s')
        ok = False
        stop_all(pid, ch)
        _, status = os.waitpid(pid, 0)
    os.close(fd)
    with open(logpath, 'wb') as f:
        f.write(out)
    if rc != 0 or b'make: ***' in out:
        ok = False
    notes.append('make run status %s' % rc)
    return ok, ', '.join(notes)


def stop_all(pid, ch):
    """Ends a make run that Ctrl-C did not end: make's session, then the
    server, which has a process group of its own."""
    try:
        os.killpg(pid, signal.SIGTERM)
    except OSError:
        pass
    try:
        with open(os.path.join(ch.path, 'root', 'dovrad', 'build', 'run.pid')) as f:
            os.kill(int(f.read()), signal.SIGTERM)
    except (OSError, ValueError):
        pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--build', default=os.path.join(REPO, 'build'))
    opts = ap.parse_args()
    if os.geteuid() != 0:
        log('needs root (debootstrap, mount, chroot)')
        return 1
    # A mount namespace of our own: whatever happens, no mount outlives us.
    if not os.environ.get('DOVRA_FRESH_NS') and shutil.which('unshare'):
        env = dict(os.environ, DOVRA_FRESH_NS='1')
        return subprocess.run(['unshare', '--mount', '--propagation', 'private',
                               sys.executable] + sys.argv, env=env).returncode

    fresh = os.path.join(os.path.abspath(opts.build), 'fresh')
    base = os.path.join(fresh, 'base')
    work = os.path.join(fresh, 'chroot')
    steps = Steps()
    t_all = time.monotonic()
    if not steps.run('debootstrap %s' % SUITE, lambda: build_base(base)):
        steps.summary()
        return 1

    def copy_tree():
        shutil.rmtree(work, ignore_errors=True)
        ok = sh(['cp', '-a', base, work])
        clone = os.path.join(work, 'root', 'dovrad')
        ok = ok and sh(['git', 'clone', '--quiet', '--no-hardlinks', REPO, clone])
        # The machine's own certificate authorities (a TLS-inspecting proxy
        # in front of the package registries, for instance) belong to the
        # machine, not to the project: a fresh machine of this kind has them.
        local_ca = '/usr/local/share/ca-certificates'
        if os.path.isdir(local_ca):
            shutil.copytree(local_ca, os.path.join(work, local_ca.lstrip('/')),
                            dirs_exist_ok=True)
        head = subprocess.run(['git', '-C', clone, 'log', '-1', '--format=%h %s'],
                              stdout=subprocess.PIPE, universal_newlines=True).stdout.strip()
        return ok, 'clone of ' + head

    if steps.run('copy tree and clean clone', copy_tree):
        with Chroot(work) as ch:
            steps.run('make test', lambda: make_test(ch, os.path.join(fresh, 'make-test.log')))
            port = PORT if port_free(PORT) else 0
            if port == 0:
                s = socket.socket()
                s.bind(('127.0.0.1', 0))
                port = s.getsockname()[1]
                s.close()
                log('127.0.0.1:%d is taken on this machine; make run RUN_PORT=%d' % (PORT, port))
            steps.run('make run, curl, Ctrl-C',
                      lambda: make_run(ch, os.path.join(fresh, 'make-run.log'), port))
    ok = steps.summary()
    print('  %-34s %-6s %7.0f s' % ('total', 'ok' if ok else 'FAILED', time.monotonic() - t_all))
    print('  logs: %s/make-test.log, %s/make-run.log' % (fresh, fresh))
    return 0 if ok else 1


if __name__ == '__main__':
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
