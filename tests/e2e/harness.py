"""Shared pieces of the end-to-end tests: a dovrad process in a scratch
directory of its own, a raw control connection, and a TestCase base.

Every test server gets its own work directory (config.xml, server root, log
directory) and a free port on 127.0.0.1. Every wait has a deadline; nothing
here sleeps for a fixed long time.

The binary is $DOVRAD (set by CTest); without it, build/test/dovrad of the
source tree.
"""

import atexit
import functools
import hashlib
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

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

# CI installs every client (tools/deps.sh), so there a missing one is a fault.
IN_CI = os.environ.get('CI') == 'true'

# Markers of a sanitizer report in the server's output.
SANITIZER_MARKERS = (
    'ERROR: AddressSanitizer',
    'ERROR: LeakSanitizer',
    'WARNING: ThreadSanitizer',
    'runtime error:',
)


def dovrad_path():
    path = os.environ.get('DOVRAD')
    if path:
        return path
    return os.path.join(REPO, 'build', 'test', 'dovrad')


_OPEN_COPIES = {}


def runnable_by_others(path):
    """path, or a copy of it in a directory every user may enter when a
    directory above path is closed to others (a clone in root's 0700 home,
    as the README's quick start makes on a bare machine): a test that runs a
    binary as another account needs one. The copies go when the tests end."""
    d = os.path.dirname(os.path.abspath(path))
    while d != '/':
        if not os.stat(d).st_mode & 0o001:
            break
        d = os.path.dirname(d)
    else:
        return path
    if path not in _OPEN_COPIES:
        folder = tempfile.mkdtemp(prefix='dovra-open-')
        os.chmod(folder, 0o755)
        atexit.register(shutil.rmtree, folder, True)
        _OPEN_COPIES[path] = os.path.join(folder, os.path.basename(path))
        shutil.copy2(path, _OPEN_COPIES[path])
        os.chmod(_OPEN_COPIES[path], 0o755)
    return _OPEN_COPIES[path]


def needs_clients(*names):
    """Decorator of a test class or method that runs the named programs.
    When one is missing the tests are skipped with a reason naming it, and
    in CI (CI=true) they fail instead: there nothing may be left out."""
    missing = [n for n in names if shutil.which(n) is None]
    return needs(missing, 'tools/deps.sh run test installs it')


def node_modules():
    """Where make test installs the npm packages of tests/e2e/node: <build
    folder>/node/node_modules, next to the test build."""
    build = os.environ.get('DOVRA_BUILD') or os.path.join(REPO, 'build', 'test')
    return os.path.join(os.path.dirname(os.path.abspath(build)), 'node', 'node_modules')


def needs_node_packages(*packages):
    """As needs_clients, for node and npm packages of tests/e2e/node."""
    missing = [] if shutil.which('node') else ['node']
    missing += [p for p in packages if not os.path.isdir(os.path.join(node_modules(), p))]
    return needs(missing, 'make test installs it with tools/npm-deps.sh')


def needs(missing, hint):
    """The decorator behind needs_clients: skips (outside CI) or fails (in
    CI) when the list of missing things is not empty."""
    if not missing:
        return lambda obj: obj
    reason = 'client not installed: %s (%s)' % (' '.join(missing), hint)
    if not IN_CI:
        return unittest.skip(reason)

    def fail(*_args, **_kw):
        raise AssertionError('CI=true and ' + reason)

    def decorate(obj):
        if isinstance(obj, type):
            obj.setUpClass = classmethod(fail)
            return obj
        return functools.wraps(obj)(fail)
    return decorate


def tsan_build():
    """True for a server built with ThreadSanitizer (DOVRA_TSAN in the build's
    CMake cache, or DOVRA_TSAN=1 in the environment): slower, and with memory
    figures of its own."""
    if os.environ.get('DOVRA_TSAN') == '1':
        return True
    build = os.environ.get('DOVRA_BUILD')
    if not build:
        return False
    try:
        with open(os.path.join(build, 'CMakeCache.txt')) as f:
            return 'DOVRA_TSAN:BOOL=ON' in f.read()
    except OSError:
        return False


def make_env():
    """The environment for a make that a test starts: without the outer
    make's job server, which the test does not pass on."""
    env = dict(os.environ)
    for k in ('MAKEFLAGS', 'MAKELEVEL', 'MFLAGS', 'MAKEOVERRIDES'):
        env.pop(k, None)
    env.setdefault('ASAN_OPTIONS', 'detect_leaks=0')
    return env


# Listening ports come from below the system's ephemeral range, where no
# outgoing connection of another test can take the port between the choice
# and the server's bind, and below the passive ranges of test_deploy_*.
LISTEN_SPAN = (10000, 20000)


def _ephemeral_low():
    try:
        with open('/proc/sys/net/ipv4/ip_local_port_range') as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0


def free_port(host='127.0.0.1'):
    """A TCP port that was free a moment ago: a random one of LISTEN_SPAN
    that binds (without SO_REUSEADDR, so nothing at all uses it), or, when
    the ephemeral range reaches down into that span, one the system picks."""
    lo, hi = LISTEN_SPAN[0], min(LISTEN_SPAN[1], _ephemeral_low())
    rng = random.Random()
    for _ in range(100 if hi > lo else 0):
        port = rng.randrange(lo, hi)
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((host, port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind((host, 0))
        return s.getsockname()[1]
    finally:
        s.close()


def md5_hex(data):
    if isinstance(data, str):
        data = data.encode('utf-8')
    return hashlib.md5(data).hexdigest()


def tree_md5(top):
    """relative path -> md5 of every file below top (directories alone do
    not appear)."""
    out = {}
    for base, _dirs, files in os.walk(top):
        for f in files:
            p = os.path.join(base, f)
            with open(p, 'rb') as fh:
                out[os.path.relpath(p, top)] = md5_hex(fh.read())
    return out


def write_tree(top, files):
    """Writes {relative path: bytes} below top, parents included."""
    for rel, data in files.items():
        p = os.path.join(top, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, 'wb') as f:
            f.write(data)


def wait_until(predicate, timeout, interval=0.02):
    """Polls predicate until it returns a true value or timeout passes;
    returns the last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def _hex_addr(host):
    """host as /proc/net/tcp writes a local IPv4 address."""
    return '%08X' % int.from_bytes(socket.inet_aton(host), 'little')


FOREIGN = 'foreign'


def _listening(port, host=None, pid=None):
    """True when some socket is in LISTEN state on port (Linux /proc), on
    host or on every address when host is given, and, with pid, when that
    socket is one of that process's descriptors; FOREIGN when only other
    processes listen there; False when nobody does; None when /proc cannot
    tell. With parallel tests another server may hold the port this one was
    given, and must not count."""
    wanted = None if host is None else (_hex_addr(host), '00000000')
    found = None
    inodes = set()
    for name in ('/proc/net/tcp', '/proc/net/tcp6'):
        try:
            with open(name) as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        found = False
        for line in lines:
            parts = line.split()
            if len(parts) < 10:
                continue
            local, state = parts[1], parts[3]
            addr, lport = local.rsplit(':', 1)
            if state == '0A' and int(lport, 16) == port and (wanted is None or addr in wanted):
                inodes.add(parts[9])
    if not inodes:
        return found
    if pid is None:
        return True
    try:
        fds = os.listdir('/proc/%d/fd' % pid)
    except OSError:
        return None
    for fd in fds:
        try:
            link = os.readlink('/proc/%d/fd/%s' % (pid, fd))
        except OSError:
            continue
        if link.startswith('socket:[') and link[8:-1] in inodes:
            return True
    return FOREIGN


class Server:
    """One dovrad process in a scratch directory.

    users:  name -> password (str/bytes) or None for a user without a
            password file; None gives {'anonymous': None, 'alice': 'secret'}.
            A password is stored as the MD5 digest in <home>/.dovra/password.
    config: config keys overriding the test defaults. A value of None leaves
            the key out of the file. 'file_log:directory' is the attribute of
            file_log.
    files:  path relative to the server root -> bytes (or str), written
            before the start; parent directories are created.
    env:    variables added to the server's environment (test hooks).
    config_xml: when given, the bytes (or str) of config.xml instead of the
            generated file, with @PORT@, @ROOT@ and @LOGS@ replaced by the
            chosen port, the server root and the log directory; False writes
            no config.xml at all.
    """

    DEFAULTS = {
        'server_root': None,        # filled in: <workdir>/root
        'server_ip': '127.0.0.1',
        'server_port': None,        # filled in: a free port
        'max_ips': 50,
        'max_conns': 100,
        'max_conns_per_ip': 100,
        'conn_timeout': 30,
        'reserved_ips': 0,
        'terminal_log': 1,
        'file_log': 1,
        'file_log:directory': None,  # filled in: <workdir>/logs
    }

    def __init__(self, users=None, config=None, files=None, config_xml=None, env=None):
        self.users = {'anonymous': None, 'alice': 'secret'} if users is None else users
        self.overrides = dict(config or {})
        self.files = dict(files or {})
        self.config_xml = config_xml
        self.env = dict(env or {})
        self.workdir = tempfile.mkdtemp(prefix='dovra-e2e-')
        self.root = os.path.join(self.workdir, 'root')
        self.logdir = os.path.join(self.workdir, 'logs')
        self.out_path = os.path.join(self.workdir, 'output.txt')
        self.proc = None
        self.pid = None
        self.port = None
        self.host = '127.0.0.1'
        self.config = {}
        self._out = None
        # Called in the child before exec (set descriptors or limits).
        self.preexec = None
        # The server binary, when not the one dovrad_path() names.
        self.binary = None
        # Command-line arguments, and the directory to start in (default:
        # the work directory).
        self.args = []
        self.cwd = None
        # A descriptor for the server's standard output in place of the
        # output file (a pipe, say); standard error still goes to the file.
        self.stdout = None
        self._log_start = 0
        self._port_taken = False
        os.makedirs(self.root)
        for name, password in self.users.items():
            self.add_user(name, password)
        for rel, data in self.files.items():
            self.write_file(rel, data)

    # --- the tree -------------------------------------------------------

    def add_user(self, name, password=None):
        home = os.path.join(self.root, name)
        os.makedirs(home, exist_ok=True)
        if password is not None:
            os.makedirs(os.path.join(home, '.dovra'), exist_ok=True)
            with open(os.path.join(home, '.dovra', 'password'), 'w') as f:
                f.write(md5_hex(password) + '\n')
        return home

    def write_file(self, rel, data):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(data, str):
            data = data.encode('utf-8')
        with open(path, 'wb') as f:
            f.write(data)
        return path

    def path(self, rel):
        return os.path.join(self.root, rel)

    # --- configuration ----------------------------------------------------

    def _build_config(self, port):
        cfg = dict(self.DEFAULTS)
        cfg['server_root'] = self.root
        cfg['server_port'] = port
        cfg['file_log:directory'] = self.logdir
        cfg.update(self.overrides)
        self.config = cfg
        directory = cfg.pop('file_log:directory', None)
        lines = ['<?xml version="1.0"?>', '<config>']
        for key, value in cfg.items():
            if key == 'file_log':
                continue
            if value is not None:
                lines.append('  <%s>%s</%s>' % (key, value, key))
        file_log = cfg.get('file_log')
        if file_log is not None or directory is not None:
            # The reader knows no entities: values are written as they are.
            attr = '' if directory is None else ' directory="%s"' % directory
            lines.append('  <file_log%s>%s</file_log>'
                         % (attr, '' if file_log is None else file_log))
        lines.append('</config>')
        cfg['file_log:directory'] = directory
        return '\n'.join(lines) + '\n'

    def _write_config(self, port):
        path = os.path.join(self.workdir, 'config.xml')
        text = self._build_config(port)
        if self.config_xml is False:
            if os.path.exists(path):
                os.unlink(path)
            return
        if isinstance(text, str):
            text = text.encode('utf-8')
        if self.config_xml is not None:
            text = self.config_xml
            if isinstance(text, str):
                text = text.encode('utf-8')
            for key, value in ((b'@PORT@', port), (b'@ROOT@', self.root),
                               (b'@LOGS@', self.logdir)):
                text = text.replace(key, str(value).encode('utf-8'))
        with open(path, 'wb') as f:
            f.write(text)

    # --- process ------------------------------------------------------------

    def start(self, wait=True, timeout=15):
        """Starts dovrad in the work directory. With wait, returns once the
        port listens (retrying with a new port when it was taken meanwhile);
        raises AssertionError when the process dies or does not listen."""
        fixed_port = 'server_port' in self.overrides
        for _attempt in range(3):
            ip = self.overrides.get('server_ip', '127.0.0.1')
            self.host = ip if ip else '127.0.0.1'
            # Probed on the address the server binds: another server may
            # hold the port on another loopback address.
            if fixed_port:
                port = self.overrides.get('server_port')
            else:
                port = free_port(self._own_address() or '127.0.0.1')
            self.port = port
            self._write_config(port)
            self._launch()
            if not wait:
                return self
            if self._wait_listening(timeout):
                return self
            log = self.log()
            if self._port_taken and not fixed_port:
                self.stop()
                continue
            self.stop()
            raise AssertionError('dovrad did not start listening on port %s:\n%s'
                                 % (port, log))
        raise AssertionError('dovrad: no free port after 3 attempts')

    def _own_address(self):
        """The dotted address the server is configured to listen on, or
        None when it has none of its own (absent, empty, every address, or
        not an address)."""
        ip = self.overrides.get('server_ip', '127.0.0.1')
        if not ip or not isinstance(ip, str) or ip.count('.') != 3 or ip == '0.0.0.0':
            return None
        try:
            socket.inet_aton(ip)
        except OSError:
            return None
        return ip

    def _launch(self):
        self._log_start = len(self.log())
        self._port_taken = False
        self._out = open(self.out_path, 'ab')
        env = dict(os.environ)
        env.setdefault('ASAN_OPTIONS', 'detect_leaks=0')
        env.update(self.env)
        own_stdout = self.stdout is not None
        # A server run as another account must be able to reach its binary.
        binary = self.binary or dovrad_path()
        if self.preexec:
            binary = runnable_by_others(binary)
        self.proc = subprocess.Popen([binary] + list(self.args),
                                     cwd=self.cwd or self.workdir,
                                     stdin=subprocess.DEVNULL,
                                     stdout=self.stdout if own_stdout else self._out,
                                     stderr=self._out if own_stdout else subprocess.STDOUT,
                                     env=env, preexec_fn=self.preexec)
        self.pid = self.proc.pid

    def _wait_listening(self, timeout):
        deadline = time.monotonic() + timeout
        start = self._log_start     # this attempt's output only
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            state = _listening(self.port, self._own_address(), self.pid) if self.port else None
            if state is True:
                return True
            if state == FOREIGN or (state is False and 'Bind Socket Error.' in self.log()[start:]):
                self._port_taken = True
                return False    # start() tries another port
            if state is None and re.search(r'listening on \S+:%d\b' % self.port, self.log()):
                return True
            time.sleep(0.02)
        return False

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, timeout=10):
        """Ends the process by its PID: SIGTERM, then SIGKILL."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            try:
                self.proc.send_signal(signal.SIGTERM)
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout)
        rc = self.proc.returncode
        self.proc = None
        if self._out:
            self._out.close()
            self._out = None
        return rc

    def cleanup(self):
        self.stop()
        if not os.environ.get('DOVRA_KEEP'):
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()
        return False

    # --- output ---------------------------------------------------------------

    def log(self):
        """Everything the process wrote to its terminal (stdout and stderr)."""
        try:
            with open(self.out_path, 'rb') as f:
                return f.read().decode('utf-8', 'replace')
        except OSError:
            return ''

    def file_log(self, directory=None):
        """The contents of every daily log file in directory (default: the
        configured log directory), in name order."""
        parts = []
        directory = directory or self.config.get('file_log:directory') or self.logdir
        if os.path.isdir(directory):
            for name in sorted(os.listdir(directory)):
                path = os.path.join(directory, name)
                if os.path.isfile(path):
                    with open(path, 'rb') as f:
                        parts.append(f.read().decode('utf-8', 'replace'))
        return ''.join(parts)

    def wait_log(self, regex, timeout=5, start=0):
        """Polls the terminal output (from offset start) until regex matches;
        returns the match. Raises AssertionError with the output on time-out."""
        pattern = re.compile(regex)
        found = wait_until(lambda: pattern.search(self.log(), start), timeout)
        if not found:
            raise AssertionError('no %r in the server output within %ss:\n%s'
                                 % (regex, timeout, self.log()[-4000:]))
        return found

    def counts(self, source=None):
        """(ips, conns) from the "new connection" line of a fresh client
        (which counts itself); None when that client is not greeted. The
        client quits at once; the reaper frees it within about a second."""
        start = len(self.log())
        try:
            with Raw(self.port, self.host, source=source, timeout=5, greet=False) as r:
                if r.reply()[0] != 220:
                    return None
                m = self.wait_log(r'new connection \d+ from \S+, ips:(\d+) conns:(\d+)',
                                  5, start)
                r.cmd('QUIT')
        except (OSError, EOFError):
            return None
        return int(m.group(1)), int(m.group(2))

    def wait_alone(self, timeout=10):
        """True once a fresh client is the only one counted. Probes are
        1.2 s apart, so each earlier probe has been reaped."""
        return bool(wait_until(lambda: self.counts() == (1, 1), timeout, interval=1.2))

    def sanitizer_report(self):
        """The first sanitizer report line in the output, or None."""
        log = self.log()
        for marker in SANITIZER_MARKERS:
            i = log.find(marker)
            if i >= 0:
                return log[max(0, i - 200):i + 2000]
        return None


class Raw:
    """A raw control connection. By default it reads the greeting into
    .greeting; greet=False leaves the first reply unread (busy and refusal
    tests)."""

    def __init__(self, port, host='127.0.0.1', source=None, timeout=5, greet=True):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect((host, port))
        self.buf = b''
        self.greeting = self.reply() if greet else None

    def _line(self):
        while b'\n' not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError('connection closed; unread: %r' % self.buf)
            self.buf += chunk
        line, self.buf = self.buf.split(b'\n', 1)
        return line + b'\n'

    def reply(self):
        """Reads one complete reply: (code, text, raw). A multi-line reply
        ends with the line of the same code followed by a space; its text
        joins the lines' texts with LF."""
        raw = first = self._line()
        if len(first) < 4 or not first[:3].isdigit():
            raise AssertionError('not a reply line: %r' % first)
        code = first[:3]
        texts = [first[4:].rstrip(b'\r\n')]
        if first[3:4] == b'-':
            while True:
                line = self._line()
                raw += line
                texts.append(line[4:].rstrip(b'\r\n') if line[:3] == code else line.rstrip(b'\r\n'))
                if line[:3] == code and line[3:4] == b' ':
                    break
        text = b'\n'.join(texts).decode('utf-8', 'replace')
        return int(code), text, raw

    def send(self, data):
        if isinstance(data, str):
            data = data.encode('utf-8')
        self.sock.sendall(data)

    def cmd(self, line):
        """Sends line + CRLF and returns the reply."""
        if isinstance(line, str):
            line = line.encode('utf-8')
        self.send(line + b'\r\n')
        return self.reply()

    def login(self, user, password=None):
        """USER (and PASS when asked for); asserts 230 and returns the reply."""
        r = self.cmd('USER ' + user)
        if r[0] == 331:
            r = self.cmd('PASS ' + (password or ''))
        if r[0] != 230:
            raise AssertionError('login as %s failed: %r' % (user, r))
        return r

    def read_all(self, timeout=5):
        """Reads until the server closes; returns the bytes (buffered ones
        included). Raises socket.timeout when the server keeps it open."""
        self.sock.settimeout(timeout)
        data, self.buf = self.buf, b''
        while True:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                return data
            if not chunk:
                return data
            data += chunk

    def wait_closed(self, timeout=5):
        """True when the server closes the connection within timeout."""
        try:
            self.read_all(timeout)
            return True
        except socket.timeout:
            return False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class DovraCase(unittest.TestCase):
    """Starts a Server per test from USERS, CONFIG and FILES as self.srv,
    stops it in tearDown, fails the test on a sanitizer report or a crashed
    server, and prints the server output when the test failed."""

    USERS = None
    CONFIG = None
    FILES = None
    ENV = None

    def setUp(self):
        self.srv = Server(self.USERS, self.CONFIG, self.FILES, env=self.ENV)
        self.addCleanup(self.srv.cleanup)
        self.srv.start()

    def raw(self, **kw):
        """A Raw connection to self.srv, closed at the end of the test."""
        r = Raw(self.srv.port, self.srv.host, **kw)
        self.addCleanup(r.close)
        return r

    def scratch(self, prefix='dovra-client-'):
        """A temporary directory removed at the end of the test."""
        path = tempfile.mkdtemp(prefix=prefix)
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def client(self, argv, expect=0, timeout=120, **kw):
        """Runs a client program to its end (standard input empty unless
        input= is given) and returns the CompletedProcess; with expect not
        None, asserts that exit status and shows the output otherwise."""
        if 'input' not in kw:
            kw['stdin'] = subprocess.DEVNULL
        p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=timeout, **kw)
        if expect is not None and p.returncode != expect:
            self.fail('%s: exit %d, expected %d\nstdout:\n%s\nstderr:\n%s' % (
                ' '.join(argv), p.returncode, expect, p.stdout.decode(errors='replace')[-3000:],
                p.stderr.decode(errors='replace')[-3000:]))
        return p

    def commands_seen(self, start=0):
        """The command words the server logged from offset start of its
        output, in order."""
        return re.findall(r'<< (\S+)', self.srv.log()[start:])

    def _failed(self):
        outcome = getattr(self, '_outcome', None)
        if outcome is None:
            return False
        if getattr(outcome, 'success', True) is False:
            return True
        result = getattr(outcome, 'result', None)
        if result is not None and hasattr(result, 'failures'):
            return any(t is self for t, _ in result.failures + result.errors)
        errors = getattr(outcome, 'errors', [])
        return any(exc for _, exc in errors)

    def tearDown(self):
        crashed = self.srv.proc is not None and not self.srv.alive()
        rc = self.srv.stop()
        report = self.srv.sanitizer_report()
        if self._failed() or crashed or report:
            print('\n==== dovrad output (%s) ====\n%s==== end ====' %
                  (self.id(), self.srv.log()))
        if report:
            self.fail('sanitizer report:\n' + report)
        if crashed:
            self.fail('dovrad ended by itself with status %s' % rc)
