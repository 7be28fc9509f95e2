#!/usr/bin/env python3
"""make fresh-check: the README on bare Debian 12 and 13 machines.

For each suite (bookworm, and trixie when the archive serves it) it builds
once, cached in BUILD/fresh/SUITE/base, a minimal tree with debootstrap
(variant minbase: no make, no git, no compiler), plus the machine's local
certificate authorities. Each run copies that tree to BUILD/fresh/SUITE/chroot,
puts a bare clone of the committed source into it as /opt/dovrad.git, and
inside it with chroot, as root:

1. runs the lines of the README's quick-start block exactly as written, in
   order, with `sudo ` left out (root on a bare machine has none) and
   `<repository URL>` replaced by /opt/dovrad.git; `cd` lines move the
   following ones, `make run` runs on a terminal, gets a file downloaded
   through it with curl and is stopped with Ctrl-C;
2. runs the README's package lines (make deb, then apt-get install of the
   package), starts the unit's ExecStart by hand as the unit's account (no
   systemd runs in a chroot), runs the README's password recipe for the
   package and moves a file through the account with curl;
3. upgrades to a second build with a higher version, which must keep the
   account's files and serve them; then purges the package and checks what
   stays.

Prints each step's time and a summary; exits non-zero when a step failed.
`--dry-run` prints the lines it would run, without root.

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
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, 'tests', 'e2e'))
import readme  # noqa: E402  (the tests' reader of the README's blocks)

SUITES = ['bookworm', 'trixie']
PORT = 2121
CLONE_URL = '/opt/dovrad.git'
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


def served(suite):
    """True when the archive has the suite's Release file."""
    req = urllib.request.Request('%s/dists/%s/Release' % (mirror(), suite), method='HEAD')
    try:
        with urllib.request.urlopen(req, timeout=20) as r:
            return r.status == 200
    except OSError:
        return False


def quick_start_lines():
    """The quick start as root runs it here."""
    return [readme.as_root(line).replace('<repository URL>', CLONE_URL)
            for line in readme.block('## Quick start')]


def package_lines():
    return [readme.as_root(line) for line in readme.block('## The package and systemd')]


def recipe_lines(port):
    return [readme.as_root(line).replace('127.0.0.1:2121', '127.0.0.1:%d' % port)
            for line in readme.block('### A password account in the package')]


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
            print('  %-44s %-6s %7.0f s  %s' % (name, 'ok' if ok else 'FAILED', dt, note))
        return all(ok for _, ok, _, _ in self.rows)


def sh(cmd, **kw):
    return subprocess.run(cmd, **kw).returncode == 0


def build_base(base, suite):
    if os.path.exists(os.path.join(base, '.complete')):
        return True, 'cached in ' + base
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(os.path.dirname(base), exist_ok=True)
    ok = sh(['debootstrap', '--variant=minbase', suite, base, mirror()])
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
        self.cwd = '/root'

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

    def cmd(self, script, cwd=None):
        """argv running script with bash in the chroot, in cwd (the
        directory the README's lines have moved to), as a login shell of
        root on a fresh machine would."""
        env = ['env', '-i', 'HOME=/root', 'TERM=xterm', 'LANG=C.UTF-8',
               'PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin']
        # The machine is shared: the outer make's job counts, when given.
        env += ['%s=%s' % (k, os.environ[k]) for k in ('JOBS', 'CTEST_JOBS') if os.environ.get(k)]
        return ['chroot', self.path] + env + ['bash', '-c',
                                              'cd %s && %s' % (cwd or self.cwd, script)]

    def run(self, script, logpath, cwd=None, timeout=3600):
        """script in the chroot, its output appended to logpath; True when
        it ended with status 0."""
        with open(logpath, 'ab') as out:
            out.write(('\n$ %s\n' % script).encode())
            out.flush()
            return subprocess.run(self.cmd(script, cwd), stdout=out, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, timeout=timeout).returncode == 0

    def output(self, script, cwd=None):
        r = subprocess.run(self.cmd(script, cwd), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=120)
        return r.returncode, r.stdout

    def inside(self, path):
        return os.path.join(self.path, path.lstrip('/'))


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


def choose_port():
    if port_free(PORT):
        return PORT
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    log('127.0.0.1:%d is taken on this machine; using %d' % (PORT, port))
    return port


def quick_start(ch, logdir, port):
    """The quick-start lines in order; returns (ok, note)."""
    notes = []
    for n, line in enumerate(quick_start_lines(), 1):
        words = line.split('#', 1)[0].split()
        if words[:1] == ['cd'] and len(words) == 2:
            ch.cwd = os.path.normpath(os.path.join(ch.cwd, words[1]))
            continue
        logpath = os.path.join(logdir, 'quick-start-%d.log' % n)
        t0 = time.monotonic()
        if words[:2] == ['make', 'run']:
            ok, note = make_run(ch, line, logpath, port)
        else:
            ok = ch.run(line, logpath)
            note = summary_of(logpath)
        notes.append('%s: %s in %.0f s%s' % (line, 'ok' if ok else 'FAILED',
                                             time.monotonic() - t0, ' (%s)' % note if note else ''))
        if not ok:
            return False, '; '.join(notes) + '; see ' + logpath
    return True, '; '.join(notes)


def summary_of(logpath):
    with open(logpath, 'rb') as f:
        text = f.read().decode('utf-8', 'replace')
    m = re.findall(r'^\d+% tests passed.*$', text, re.M)
    installed = re.findall(r'^deps\.sh: apt-get install (.*)$', text, re.M)
    return '; '.join(['installed ' + i for i in installed] + m[-1:])


def make_run(ch, line, logpath, port):
    """line (make run) on a pseudo-terminal; once the banner is up, a curl
    download through it, then Ctrl-C. Passes when the file arrives whole and
    make ends with status 0 without an error line."""
    if port != PORT:
        line += ' RUN_PORT=%d' % port
    argv = ch.cmd(line)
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

    ok = read_until(rb'Ctrl-C to stop', 1800)
    notes.append('banner after %.0f s' % (time.monotonic() - t0))
    if ok:
        # curl comes with make run itself (its banner offers a curl line).
        r = subprocess.run(ch.cmd('curl -sS --max-time 20 -u demo:demo '
                                  'ftp://127.0.0.1:%d/README.txt' % port),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        with open(DEMO_FILE, 'rb') as f:
            ok = r.stdout == f.read()
        notes.append('curl %s (%d bytes)' % ('ok' if ok else 'FAILED', len(r.stdout)))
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
        os.waitpid(pid, 0)
    os.close(fd)
    with open(logpath, 'wb') as f:
        f.write(out)
    if rc != 0 or b'make: ***' in out:
        ok = False
    notes.append('status %s' % rc)
    return ok, ', '.join(notes)


def stop_all(pid, ch):
    """Ends a make run that Ctrl-C did not end: make's session, then the
    server, which has a process group of its own."""
    try:
        os.killpg(pid, signal.SIGTERM)
    except OSError:
        pass
    try:
        with open(ch.inside(os.path.join(ch.cwd, 'build', 'run.pid'))) as f:
            os.kill(int(f.read()), signal.SIGTERM)
    except (OSError, ValueError):
        pass


class Service:
    """The installed unit's ExecStart, run by hand in the chroot as the
    unit's account, in the unit's working directory, on port."""

    def __init__(self, ch, port, logpath):
        with open(ch.inside('/usr/lib/systemd/system/dovrad.service')) as f:
            self.unit = dict(re.findall(r'^(\w+)=(.*)$', f.read(), re.M))
        conf = ch.inside(os.path.join(self.unit['WorkingDirectory'], 'config.xml'))
        if port != PORT:
            with open(conf) as f:
                text = f.read()
            with open(conf, 'w') as f:
                f.write(re.sub(r'<server_port>\d+</server_port>',
                               '<server_port>%d</server_port>' % port, text))
        self.out = open(logpath, 'ab')
        argv = ch.cmd('exec setpriv --reuid=%s --regid=%s --init-groups %s'
                      % (self.unit['User'], self.unit['Group'], self.unit['ExecStart']),
                      cwd=self.unit['WorkingDirectory'])
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT)
        self.port = port

    def wait_listening(self):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and self.proc.poll() is None:
            s = socket.socket()
            s.settimeout(1)
            try:
                s.connect(('127.0.0.1', self.port))
                if s.recv(3) == b'220':
                    return True
            except OSError:
                pass
            finally:
                s.close()
            time.sleep(0.2)
        return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.out.close()


def transfer(ch, port, logpath, data, upload=True):
    """An upload as alice (when upload) and its download; True when the
    download gives data."""
    url = 'ftp://127.0.0.1:%d/fresh.txt' % port
    if upload:
        with open(ch.inside('/root/fresh.txt'), 'wb') as f:
            f.write(data)
        if not ch.run('curl -sS --max-time 20 --ssl-reqd --insecure -u alice:secret '
                      '-T /root/fresh.txt %s' % url,
                      logpath):
            return False
    rc, got = ch.output('curl -sS --max-time 20 --ssl-reqd --insecure -u alice:secret %s' % url)
    return rc == 0 and got == data


def package_life(ch, logdir, port):
    """Install from the README's lines, serve, upgrade, purge."""
    logpath = os.path.join(logdir, 'package.log')
    notes = []

    def fail(what):
        return False, '; '.join(notes + [what + ' FAILED, see ' + logpath])

    for line in package_lines():
        t0 = time.monotonic()
        if not ch.run(line, logpath):
            return fail(line)
        notes.append('%s: ok in %.0f s' % (line, time.monotonic() - t0))
    rc, version = ch.output('dovrad --version')
    if rc != 0:
        return fail('dovrad --version')
    version = version.decode().split()[-1]
    rc, page = ch.output('man -P cat dovrad')
    notes.append('man dovrad %s' % ('ok' if rc == 0 and b'small FTP server' in page else
                                    'not readable (no man on a bare machine)'))

    svc = Service(ch, port, logpath)
    try:
        if not svc.wait_listening():
            return fail('the installed ExecStart')
        for line in recipe_lines(port):
            if not ch.run(line, logpath):
                return fail(line)
        if not transfer(ch, port, logpath, b'through the fresh package\n'):
            return fail('upload and download as alice')
        notes.append('%s served, recipe and transfer ok' % version)
    finally:
        svc.stop()

    parts = version.split('.')
    higher = '.'.join(parts[:-1] + [str(int(parts[-1]) + 1)])
    for line in ('make deb DEB_VERSION=%s B=build/upgrade' % higher,
                 'apt-get install -y ./build/upgrade/deb/dovrad_%s_*.deb' % higher):
        if not ch.run(line, logpath):
            return fail(line)
    svc = Service(ch, port, logpath)
    try:
        rc, now = ch.output('dovrad --version')
        if not svc.wait_listening() or higher.encode() not in now:
            return fail('the upgraded ExecStart')
        if not transfer(ch, port, logpath, b'through the fresh package\n', upload=False):
            return fail('download after the upgrade')
        notes.append('upgrade to %s kept the files' % higher)
    finally:
        svc.stop()

    if not ch.run('apt-get purge -y dovrad', logpath):
        return fail('apt-get purge')
    rc, _ = ch.output('getent passwd dovrad')
    gone = rc != 0 and not os.path.exists(ch.inside('/etc/dovrad'))
    kept = os.path.isfile(ch.inside('/srv/dovrad/alice/.dovra/password'))
    if not (gone and kept):
        return fail('purge (account and configuration gone: %s, homes kept: %s)' % (gone, kept))
    notes.append('purge removed the account and /etc/dovrad, kept /srv/dovrad')
    return True, '; '.join(notes)


def check_suite(suite, fresh, steps):
    base = os.path.join(fresh, suite, 'base')
    work = os.path.join(fresh, suite, 'chroot')
    logdir = os.path.join(fresh, suite, 'logs')
    if not steps.run('%s: debootstrap' % suite, lambda: build_base(base, suite)):
        return

    def copy_tree():
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(logdir, ignore_errors=True)
        os.makedirs(logdir)
        ok = sh(['cp', '-a', base, work])
        clone = os.path.join(work, CLONE_URL.lstrip('/'))
        ok = ok and sh(['git', 'clone', '--quiet', '--bare', '--no-hardlinks', REPO, clone])
        # The machine's own certificate authorities (a TLS-inspecting proxy
        # in front of the package registries, for instance) belong to the
        # machine, not to the project: a fresh machine of this kind has them.
        local_ca = '/usr/local/share/ca-certificates'
        if os.path.isdir(local_ca):
            shutil.copytree(local_ca, os.path.join(work, local_ca.lstrip('/')),
                            dirs_exist_ok=True)
        head = subprocess.run(['git', '-C', clone, 'log', '-1', '--format=%h %s'],
                              stdout=subprocess.PIPE, universal_newlines=True).stdout.strip()
        return ok, 'clone of ' + head[:60]

    if not steps.run('%s: copy tree and bare clone' % suite, copy_tree):
        return
    with Chroot(work) as ch:
        port = choose_port()
        steps.run('%s: the README quick start' % suite, lambda: quick_start(ch, logdir, port))
        # Also after a failed test run, whose packages are installed by then.
        if os.path.isfile(ch.inside(os.path.join(ch.cwd, 'Makefile'))):
            steps.run('%s: package install, serve, upgrade, purge' % suite,
                      lambda: package_life(ch, logdir, port))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--build', default=os.path.join(REPO, 'build'))
    ap.add_argument('--suite', action='append', choices=SUITES,
                    help='check only this suite (repeatable); default: all the archive serves')
    ap.add_argument('--dry-run', action='store_true',
                    help='print the lines each step runs, and exit')
    opts = ap.parse_args()
    if opts.dry_run:
        print('quick start:')
        for line in quick_start_lines():
            print('  ' + line)
        print('package:')
        for line in package_lines() + recipe_lines(PORT):
            print('  ' + line)
        return 0
    if os.geteuid() != 0:
        log('needs root (debootstrap, mount, chroot)')
        return 1
    # A mount namespace of our own: whatever happens, no mount outlives us.
    if not os.environ.get('DOVRA_FRESH_NS') and shutil.which('unshare'):
        env = dict(os.environ, DOVRA_FRESH_NS='1')
        return subprocess.run(['unshare', '--mount', '--propagation', 'private',
                               sys.executable] + sys.argv, env=env).returncode

    fresh = os.path.join(os.path.abspath(opts.build), 'fresh')
    steps = Steps()
    t_all = time.monotonic()
    for suite in opts.suite or SUITES:
        if suite != SUITES[0] and not opts.suite and not served(suite):
            log('%s: the archive %s does not serve it; left out' % (suite, mirror()))
            continue
        check_suite(suite, fresh, steps)
    ok = steps.summary()
    print('  %-44s %-6s %7.0f s' % ('total', 'ok' if ok else 'FAILED', time.monotonic() - t_all))
    print('  logs: %s/<suite>/logs/' % fresh)
    return 0 if ok else 1


if __name__ == '__main__':
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
