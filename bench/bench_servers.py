"""The processes of the benchmark: reading a server's CPU time and memory
from /proc, the servers themselves (dovrad from a benchmark configuration,
the peers through bench/peers.sh), a small control-connection client, and the
driver of dovra-bench-client. bench.py says what is measured."""

import os
import random
import select
import signal
import socket
import struct
import subprocess
import time

# The peers' local account (bench/peers.sh creates it); DOVRA_BENCH_USER
# names another, for a second benchmark on the same machine.
USER = os.environ.get('DOVRA_BENCH_USER', 'dovrabench')
PASSWORD = 'bench-Pw-7341'
HOST = '127.0.0.1'
HERE = os.path.dirname(os.path.abspath(__file__))
CLK_TCK = os.sysconf('SC_CLK_TCK')


class BenchError(Exception):
    pass

# --- processes, CPU and memory -------------------------------------------------

def children_of():
    kids = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open('/proc/%s/stat' % entry) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(')') + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(entry))
    return kids


def tree(pid):
    kids = children_of()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def cpu_seconds(pids):
    """utime + stime + cutime + cstime of the processes. Summed over a whole
    tree, this counts every process once: a live one by its own time, an
    ended one inside the parent that reaped it."""
    total = 0
    for pid in pids:
        try:
            with open('/proc/%d/stat' % pid) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(')') + 2:].split()
        total += sum(int(x) for x in fields[11:15])
    return total / CLK_TCK


def pss_kib(pids):
    """Proportional resident set of the processes, in KiB: shared pages are
    split between the processes that share them, so a forking server is not
    counted many times over for the same library pages."""
    total = 0
    for pid in pids:
        try:
            with open('/proc/%d/smaps_rollup' % pid) as f:
                for line in f:
                    if line.startswith('Pss:'):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def loadavg():
    with open('/proc/loadavg') as f:
        return float(f.read().split()[0])


def stop(proc, timeout=15):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout)


# Listening ports come from below the system's ephemeral range, where no
# outgoing connection can take one between the choice and the server's bind
# (a peer that starts after its package is fetched binds seconds later), and
# apart from the spans the end-to-end tests use.
LISTEN_SPAN = (20000, 26000)


def free_port():
    """A port that was free a moment ago: a random one of LISTEN_SPAN that
    binds without SO_REUSEADDR, or, when the ephemeral range reaches down
    into that span, one the system picks."""
    try:
        with open('/proc/sys/net/ipv4/ip_local_port_range') as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 0
    hi = min(LISTEN_SPAN[1], low)
    for _ in range(100 if hi > LISTEN_SPAN[0] else 0):
        port = random.randrange(LISTEN_SPAN[0], hi)
        s = socket.socket()
        try:
            s.bind((HOST, port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    s = socket.socket()
    s.bind((HOST, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def remove(path):
    try:
        os.unlink(path)
    except OSError:
        pass


# --- a small control-connection client, for greetings and the probe -----------

class Ftp:
    def __init__(self, port, timeout=10.0):
        self.sock = socket.create_connection((HOST, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b''
        self.expect(220)

    def _line(self):
        while True:
            i = self.buf.find(b'\n')
            if i >= 0:
                line, self.buf = self.buf[:i + 1], self.buf[i + 1:]
                return line
            chunk = self.sock.recv(65536)
            if not chunk:
                raise BenchError('control connection closed')
            self.buf += chunk

    def reply(self):
        line = self._line()
        if line[3:4] == b'-':
            while True:
                more = self._line()
                if more[:3] == line[:3] and more[3:4] == b' ':
                    break
        try:
            return int(line[:3]), line
        except ValueError:
            raise BenchError('not a reply: %r' % line)

    def expect(self, *codes):
        code, line = self.reply()
        if code not in codes:
            raise BenchError('expected %s, got %r' % (codes, line))
        return line

    def cmd(self, text, *codes):
        self.sock.sendall(text.encode() + b'\r\n')
        return self.expect(*codes) if codes else self.reply()

    def login(self):
        code, line = self.cmd('USER ' + USER)
        if code == 331:
            self.cmd('PASS ' + PASSWORD, 230)
        elif code != 230:
            raise BenchError('USER: %r' % line)
        self.cmd('TYPE I', 200)

    def pasv(self, rcvbuf=None):
        line = self.cmd('PASV', 227).decode('latin-1')
        nums = line[line.index('(') + 1:line.index(')')].split(',')
        data = socket.socket()
        if rcvbuf:
            data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        data.settimeout(10)
        data.connect(('.'.join(nums[:4]), int(nums[4]) * 256 + int(nums[5])))
        return data

    def close(self):
        abort_close(self.sock)


def abort_close(sock):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    except OSError:
        pass
    sock.close()


def wait_greeting(port, proc, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            Ftp(port, timeout=2).close()
            return True
        except (OSError, BenchError):
            time.sleep(0.1)
    return False


# --- the client process -----------------------------------------------------------

class Client:
    """One dovra-bench-client run: set-up, then the measured part between
    "go" and "done", during which the server's CPU time is taken."""

    def __init__(self, args, port, mode, *params, timeout=120, tls=False):
        cmd = ([args.client] + (['--tls'] if tls else []) + [str(port), USER, PASSWORD, mode]
               + [str(p) for p in params])
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, bufsize=0)
        self.deadline = time.monotonic() + timeout
        self.buf = b''

    def _line(self):
        fd = self.proc.stdout.fileno()
        while b'\n' not in self.buf:
            left = self.deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise BenchError('client timed out')
            chunk = os.read(fd, 4096)
            if not chunk:
                raise BenchError('client ended')
            self.buf += chunk
        line, self.buf = self.buf.split(b'\n', 1)
        return line.decode().split()

    def ready(self):
        words = self._line()
        if words[0] != 'ready':
            raise BenchError('client: %r' % words)
        if int(words[2]) != 0:
            raise BenchError('%s of %d sessions failed to set up'
                             % (words[2], int(words[1]) + int(words[2])))

    def go(self):
        self.proc.stdin.write(b'go\n')
        words = self._line()
        if words[0] != 'done':
            raise BenchError('client: %r' % words)
        return [float(w) for w in words[1:]]

    def end(self):
        """Lets the client quit its sessions; returns what it wrote on its
        standard error."""
        try:
            self.proc.stdin.write(b'quit\n')
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        err = self.proc.stderr.read().decode(errors='replace').strip()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return err


def measured(args, server, mode, *params, timeout=120, at_ready=None, tls=False):
    """Runs one client (over explicit TLS with tls); returns (figures of
    its done line, CPU seconds of the server in the measured part, what
    at_ready returned)."""
    c = Client(args, server.port, mode, *params, timeout=timeout, tls=tls)
    try:
        c.ready()
        extra = at_ready() if at_ready else None
        cpu0 = cpu_seconds(server.pids())
        done = c.go()
        cpu = cpu_seconds(server.pids()) - cpu0
    except (BenchError, OSError) as e:
        raise BenchError('%s (client: %s)' % (e, c.end() or '-'))
    return done, cpu, extra, c.end()


# --- the servers ------------------------------------------------------------------

class Server:
    def __init__(self, name, port, pids, version, fresh=None):
        self.name = name
        self.port = port
        self.pids = pids          # callable: the process ids of the server's tree
        self.version = version
        # For a server that keeps freed memory for reuse: a callable that
        # starts a fresh one for the memory step, returning a Server and a
        # callable that stops it.
        self.fresh = fresh
        # The Server that the TLS steps measure (this one for a peer that
        # offers TLS beside plain FTP), or None.
        self.tls = None


def dovrad_config(args, name, port, timeout=900, extra=''):
    d = os.path.join(args.work, name)
    os.makedirs(d, exist_ok=True)
    # Logging off, as for the peers; limits far above what is opened; a
    # time-out longer than any step unless a step sets its own.
    cfg = """<?xml version="1.0"?>
<config>
<server_root>%s</server_root>
<server_ip>%s</server_ip>
<server_port>%d</server_port>
<max_ips>16</max_ips>
<max_conns>60000</max_conns>
<max_conns_per_ip>60000</max_conns_per_ip>
<conn_timeout>%d</conn_timeout>
<reserved_ips>0</reserved_ips>
<terminal_log>0</terminal_log>
<file_log directory="%s">0</file_log>
%s</config>
""" % (os.path.join(args.work, 'tree'), HOST, port, timeout, os.path.join(d, 'logs'), extra)
    with open(os.path.join(d, 'config.xml'), 'w') as f:
        f.write(cfg)
    return d


class Dovrad:
    """A dovrad process on a free port, from a configuration of its own."""

    def __init__(self, args, binary, name, timeout=900, extra=''):
        self.port = free_port()
        d = dovrad_config(args, name, self.port, timeout, extra)
        self.out = open(os.path.join(d, 'output.txt'), 'ab')
        self.proc = subprocess.Popen([binary], cwd=d, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        if not wait_greeting(self.port, self.proc, 15):
            self.stop()
            raise SystemExit('%s did not greet on %s:%d (see %s/output.txt)'
                             % (binary, HOST, self.port, d))

    def server(self, name, fresh=None):
        return Server(name, self.port, lambda: [self.proc.pid], '', fresh)

    def stop(self):
        stop(self.proc)
        self.out.close()


def peer_env(args):
    """peers.sh's environment: with the benchmark's certificate, every peer
    offers TLS with it."""
    env = dict(os.environ)
    if getattr(args, 'tls_cert', None):
        env['PEER_TLS_CERT'], env['PEER_TLS_KEY'] = args.tls_cert, args.tls_key
    return env


class Peers:
    """vsftpd, pure-ftpd and proftpd, run by bench/peers.sh until stop()."""

    NAMES = ('vsftpd', 'pure-ftpd', 'proftpd')

    def __init__(self, args):
        self.dir = os.path.join(args.work, 'peers')
        os.makedirs(self.dir, exist_ok=True)
        self.ports = {name: free_port() for name in self.NAMES}
        self.log = open(os.path.join(self.dir, 'output.txt'), 'wb')
        self.proc = subprocess.Popen(
            ['bash', os.path.join(HERE, 'peers.sh'), self.dir, args.home, PASSWORD,
             str(self.ports['vsftpd']), str(self.ports['pure-ftpd']), str(self.ports['proftpd'])],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            env=peer_env(args))

    def servers(self):
        out = []
        # Fetching a package may take a while on a fresh machine.
        deadline = time.monotonic() + 400
        for name in self.NAMES:
            pidfile = os.path.join(self.dir, name + '.pid')
            while time.monotonic() < deadline and not os.path.exists(pidfile):
                if self.proc.poll() is not None:
                    break
                time.sleep(0.2)
            try:
                with open(pidfile) as f:
                    pid = int(f.read())
                with open(os.path.join(self.dir, name + '.version')) as f:
                    version = f.read().strip()
            except (OSError, ValueError):
                continue
            if not wait_greeting(self.ports[name], self.proc, 30):
                continue
            out.append(Server(name, self.ports[name], lambda pid=pid: tree(pid), version))
            print('%s %s pid %d on %s:%d' % (name, version, pid, HOST, self.ports[name]),
                  flush=True)
        if len(out) < len(self.NAMES):
            with open(os.path.join(self.dir, 'output.txt')) as f:
                print('peers: ' + f.read().strip().replace('\n', '; '), flush=True)
        return out

    def stop(self):
        stop(self.proc, timeout=30)
        self.log.close()
