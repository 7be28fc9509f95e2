#!/usr/bin/env python3
"""Throughput, session-rate, latency, listing and memory figures of dovrad,
side by side with vsftpd as a peer when it can be had.

    python3 bench/bench.py --dovrad build/release/dovrad --work build/bench
        [--size-mib 1024] [--rounds 3] [--duration 3] [--conns 1000] [--no-peer]

Both servers serve the same fixture tree on 127.0.0.1 to the local user
"dovrabench" with a password: a file of --size-mib MiB, a 4 KiB file and a
directory of 10,000 entries. dovrad runs from a benchmark configuration in
WORK/dovrad; the peer is started by bench/peer-vsftpd.sh (which installs it
with apt-get when missing and ends only what it started). The ceiling of
dovrad's transfer design, a bare loop of 2,048-byte read() and send() calls,
is measured by dovra-ceiling (built beside dovrad) in the same run.

Every figure is the median of --rounds rounds; every transfer has a deadline
and every rate test runs for --duration seconds. The client is this script,
the Python standard library only; the 16-client session rate uses 16
processes so that the client is not one interpreter lock. The table goes to
standard output and the figures to WORK/results.json.
"""

import argparse
import hashlib
import json
import multiprocessing
import os
import resource
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

USER = 'dovrabench'
PASSWORD = 'bench-Pw-7341'
HOST = '127.0.0.1'
SMALL_SIZE = 4096
LIST_ENTRIES = 10000
HERE = os.path.dirname(os.path.abspath(__file__))
# Connections per round of a rate test, at most. With every closed
# connection tying up a port for a minute, an unbounded loop would empty the
# machine's ephemeral port range for everybody on it.
MAX_CYCLES = 12000


class FtpError(Exception):
    pass


# --- a small FTP client -----------------------------------------------------

class Ftp:
    """One control connection. Replies are read with a buffer of our own so
    that a NOOP costs one send and (usually) one recv."""

    def __init__(self, port, timeout=30.0):
        self.timeout = timeout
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
                raise FtpError('control connection closed')
            self.buf += chunk

    def reply(self):
        line = self._line()
        code = line[:3]
        if line[3:4] == b'-':
            while True:
                more = self._line()
                if more[:3] == code and more[3:4] == b' ':
                    break
        try:
            return int(code), line
        except ValueError:
            raise FtpError('not a reply: %r' % line)

    def expect(self, *codes):
        code, line = self.reply()
        if code not in codes:
            raise FtpError('expected %s, got %r' % (codes, line))
        return line

    def cmd(self, text, *codes):
        self.sock.sendall(text.encode() + b'\r\n')
        return self.expect(*codes) if codes else self.reply()

    def login(self):
        code, line = self.cmd('USER ' + USER)
        if code == 331:
            self.cmd('PASS ' + PASSWORD, 230)
        elif code != 230:
            raise FtpError('USER: %r' % line)
        self.cmd('TYPE I', 200)

    def pasv(self):
        line = self.cmd('PASV', 227).decode('latin-1')
        nums = line[line.index('(') + 1:line.index(')')].split(',')
        port = int(nums[4]) * 256 + int(nums[5])
        data = socket.create_connection(('.'.join(nums[:4]), port), timeout=self.timeout)
        return data

    def fetch(self, command, deadline):
        """Sends a command that answers over a passive data connection
        (RETR, LIST) and returns the number of bytes received."""
        data = self.pasv()
        try:
            self.cmd(command, 125, 150)
            total = drain(data, deadline)
        finally:
            abort_close(data)
        self.expect(226, 250)
        return total

    def retr(self, name, deadline):
        return self.fetch('RETR ' + name, deadline)

    def stor(self, name, path, deadline):
        """Uploads the file at path as name; returns its size."""
        data = self.pasv()
        try:
            self.cmd('STOR ' + name, 125, 150)
            with open(path, 'rb') as f:
                sent = data.sendfile(f)
            if time.monotonic() > deadline:
                raise FtpError('upload past its deadline')
            data.shutdown(socket.SHUT_WR)
        finally:
            data.close()
        self.expect(226, 250)
        return sent

    def list(self, path, deadline):
        return self.fetch('LIST ' + path, deadline)

    def quit(self):
        try:
            self.cmd('QUIT')
        except (OSError, FtpError):
            pass
        abort_close(self.sock)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def abort_close(sock):
    """Closes with a reset rather than a FIN. The connection then leaves no
    TIME_WAIT behind on either side, which at thousands of connections a
    second would exhaust the ephemeral ports, passive data ports included.
    Only for connections whose data has all been read."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    except OSError:
        pass
    sock.close()


def drain(sock, deadline):
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    total = 0
    while True:
        n = sock.recv_into(view)
        if n == 0:
            return total
        total += n
        if time.monotonic() > deadline:
            raise FtpError('transfer past its deadline after %d bytes' % total)


# --- statistics ---------------------------------------------------------------

def pct(samples, q):
    if not samples:
        return None
    s = sorted(samples)
    return s[min(len(s) - 1, int(round(q * (len(s) - 1))))]


def median_of(rounds):
    """Median per key over a list of dicts of figures (None values skipped)."""
    out = {}
    for key in rounds[0]:
        vals = [r[key] for r in rounds if r.get(key) is not None]
        out[key] = statistics.median(vals) if vals else None
    return out


MIB = 1024.0 * 1024.0


# --- the measurements -----------------------------------------------------------

class Bench:
    def __init__(self, args, port, pids, name, fresh=None):
        self.args = args
        self.port = port
        self.pids = pids          # callable: the server's process ids
        self.name = name
        # For a server that keeps freed memory for reuse, a callable that
        # starts a fresh one for each memory round: (port, pids, stop).
        self.fresh = fresh
        self.size = args.size_mib * 1024 * 1024
        self.big = os.path.join(args.home, 'big.bin')
        # At least 50 MiB/s, or the transfer fails.
        self.xfer_time = 30.0 + args.size_mib / 50.0

    def deadline(self):
        return time.monotonic() + self.xfer_time

    def session(self):
        f = Ftp(self.port)
        f.login()
        return f

    def download_one(self):
        f = self.session()
        try:
            t = time.monotonic()
            n = f.retr('big.bin', self.deadline())
            dt = time.monotonic() - t
        finally:
            f.quit()
        if n != self.size:
            raise FtpError('downloaded %d of %d bytes' % (n, self.size))
        return {'down1': n / MIB / dt}

    def upload_one(self):
        f = self.session()
        name = 'up-%s.bin' % self.name
        try:
            t = time.monotonic()
            f.stor(name, self.big, self.deadline())
            dt = time.monotonic() - t
        finally:
            f.quit()
            remove(os.path.join(self.args.home, name))
        return {'up1': self.size / MIB / dt}

    def parallel(self, upload, n=4):
        sessions = [self.session() for _ in range(n)]
        errors = []
        names = ['up-%s-%d.bin' % (self.name, i) for i in range(n)]
        deadline = time.monotonic() + 2 * self.xfer_time

        def run(i):
            try:
                if upload:
                    sessions[i].stor(names[i], self.big, deadline)
                elif sessions[i].retr('big.bin', deadline) != self.size:
                    errors.append('short download')
            except (OSError, FtpError) as e:
                errors.append(str(e))

        threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
        t = time.monotonic()
        for th in threads:
            th.start()
        for th in threads:
            th.join(2 * self.xfer_time + 10)
        dt = time.monotonic() - t
        for s in sessions:
            s.quit()
        for name in names:
            remove(os.path.join(self.args.home, name))
        if errors or any(th.is_alive() for th in threads):
            raise FtpError('parallel %s: %s' % ('upload' if upload else 'download', errors))
        return {('up4' if upload else 'down4'): n * self.size / MIB / dt}

    def session_rate(self, clients):
        duration = self.args.duration
        start = time.time() + (0.5 if clients > 1 else 0.0)
        job = (self.port, start, duration, MAX_CYCLES // clients)
        if clients == 1:
            results = [session_worker(job)]
        else:
            ctx = multiprocessing.get_context('fork')
            with ctx.Pool(clients) as pool:
                results = pool.map(session_worker, [job] * clients)
        lat = [x for r in results for x in r[1]]
        errors = sum(r[2] for r in results)
        count = sum(r[0] for r in results)
        if count == 0:
            raise FtpError('no session completed (%d errors)' % errors)
        k = 'sess%d' % clients
        return {k: count / max(r[3] for r in results), k + '_p50': pct(lat, 0.5) * 1e3,
                k + '_p99': pct(lat, 0.99) * 1e3, k + '_err': errors}

    def noop(self):
        f = self.session()
        lat = []
        try:
            end = time.monotonic() + self.args.duration
            while True:
                t = time.monotonic()
                if t >= end:
                    break
                f.cmd('NOOP', 200)
                lat.append(time.monotonic() - t)
        finally:
            f.quit()
        return {'noop': len(lat) / self.args.duration, 'noop_p99': pct(lat, 0.99) * 1e3}

    def small_files(self):
        f = self.session()
        count = 0
        try:
            end = time.monotonic() + self.args.duration
            t0 = time.monotonic()
            while time.monotonic() < end and count < MAX_CYCLES:
                if f.retr('small.bin', self.deadline()) != SMALL_SIZE:
                    raise FtpError('short 4 KiB download')
                count += 1
            dt = time.monotonic() - t0
        finally:
            f.quit()
        return {'small': count / dt}

    def listing(self):
        f = self.session()
        try:
            t = time.monotonic()
            n = f.list('dir10k', time.monotonic() + 120)
            dt = time.monotonic() - t
        finally:
            f.quit()
        if n < LIST_ENTRIES * 20:
            raise FtpError('listing of %d bytes is too short for %d entries' % (n, LIST_ENTRIES))
        return {'list10k': dt}

    def memory(self):
        """Resident growth per idle logged-in connection. A threaded server
        keeps the stacks and heap of ended connections for reuse, which the
        earlier steps have filled, so it gets a fresh process here."""
        n = self.args.conns
        port, pids, stop_fresh = self.fresh() if self.fresh else (self.port, self.pids, None)
        conns = []
        errors = []
        lock = threading.Lock()
        deadline = time.monotonic() + 180

        def opener(count):
            # Sixteen at a time: a peer that hashes passwords slowly would
            # otherwise take minutes for a thousand logins.
            for _ in range(count):
                if time.monotonic() > deadline:
                    errors.append('opening %d connections took too long' % n)
                    return
                try:
                    f = Ftp(port)
                    with lock:
                        conns.append(f)
                    f.login()
                except (OSError, FtpError) as e:
                    errors.append(str(e))
                    return

        try:
            before = pss_kib(pids())
            threads = [threading.Thread(target=opener, args=(n // 16 + (i < n % 16),))
                       for i in range(16)]
            for th in threads:
                th.start()
            for th in threads:
                th.join(200)
            if errors or len(conns) != n:
                raise FtpError('%d of %d connections: %s' % (len(conns), n, errors[:1]))
            time.sleep(0.5)
            after = pss_kib(pids())
        finally:
            for c in conns:
                c.quit()
            if stop_fresh:
                stop_fresh()
            else:
                time.sleep(1.5)  # let the peer's session processes end
        return {'mem': (after - before) / n}

    def run(self):
        steps = [
            ('download, 1 session', self.download_one),
            ('upload, 1 session', self.upload_one),
            ('download, 4 sessions', lambda: self.parallel(False)),
            ('upload, 4 sessions', lambda: self.parallel(True)),
            ('sessions, 1 client', lambda: self.session_rate(1)),
            ('sessions, 16 clients', lambda: self.session_rate(16)),
            ('NOOP', self.noop),
            ('4 KiB downloads', self.small_files),
            ('LIST of 10,000', self.listing),
            ('memory', self.memory),
        ]
        figures = {}
        for title, fn in steps:
            rounds = []
            t = time.monotonic()
            for _ in range(self.args.rounds):
                try:
                    rounds.append(fn())
                except (OSError, FtpError) as e:
                    print('  %s: %s: %s' % (self.name, title, e), flush=True)
            if rounds:
                figures.update(median_of(rounds))
            print('  %s: %-22s %5.1f s  %s' % (self.name, title, time.monotonic() - t,
                                               fmt_figs(rounds[-1] if rounds else {})),
                  flush=True)
        return figures


def session_worker(arg):
    """Connect, greeting, USER, PASS, QUIT until the end of the window or
    limit cycles; returns (cycles, latencies, errors, seconds)."""
    port, start, duration, limit = arg
    delay = start - time.time()
    if delay > 0:
        time.sleep(delay)
    t0 = time.monotonic()
    end = t0 + duration
    lat = []
    errors = 0
    while len(lat) + errors < limit:
        t = time.monotonic()
        if t >= end:
            break
        try:
            f = Ftp(port, timeout=10)
            f.cmd('USER ' + USER, 331)
            f.cmd('PASS ' + PASSWORD, 230)
            f.cmd('QUIT', 221)
            abort_close(f.sock)
            lat.append(time.monotonic() - t)
        except (OSError, FtpError):
            errors += 1
            time.sleep(0.01)
    return len(lat), lat, errors, time.monotonic() - t0


def fmt_figs(d):
    return ' '.join('%s=%.4g' % (k, v) for k, v in d.items() if v is not None)


def remove(path):
    try:
        os.unlink(path)
    except OSError:
        pass


# --- processes and memory ------------------------------------------------------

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


def wait_greeting(port, proc, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            f = Ftp(port, timeout=2)
            f.quit()
            return True
        except (OSError, FtpError):
            time.sleep(0.1)
    return False


def stop(proc, timeout=15):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout)


def free_port():
    s = socket.socket()
    s.bind((HOST, 0))
    port = s.getsockname()[1]
    s.close()
    return port


# --- fixture ----------------------------------------------------------------------

def make_fixture(args):
    """WORK/tree/dovrabench: big.bin, small.bin, dir10k/ (kept between runs
    when already right), and the dovrad password file."""
    home = args.home
    os.makedirs(home, exist_ok=True)
    big = os.path.join(home, 'big.bin')
    size = args.size_mib * 1024 * 1024
    if not os.path.exists(big) or os.path.getsize(big) != size:
        print('writing %d MiB fixture' % args.size_mib, flush=True)
        block = os.urandom(1 << 20)
        with open(big, 'wb') as f:
            for _ in range(args.size_mib):
                f.write(block)
    with open(os.path.join(home, 'small.bin'), 'wb') as f:
        f.write(os.urandom(SMALL_SIZE))
    d = os.path.join(home, 'dir10k')
    os.makedirs(d, exist_ok=True)
    if len(os.listdir(d)) != LIST_ENTRIES:
        shutil.rmtree(d)
        os.makedirs(d)
        for i in range(LIST_ENTRIES):
            open(os.path.join(d, 'entry-%05d.txt' % i), 'wb').close()
    for name in os.listdir(home):
        if name.startswith('up-'):
            remove(os.path.join(home, name))
    os.makedirs(os.path.join(home, '.dovra'), mode=0o700, exist_ok=True)
    with open(os.path.join(home, '.dovra', 'password'), 'w') as f:
        f.write(hashlib.md5(PASSWORD.encode()).hexdigest() + '\n')
    # Warm the page cache, so that both servers read the file from memory.
    with open(big, 'rb') as f:
        while f.read(1 << 24):
            pass


def dovrad_config(args, port):
    d = os.path.join(args.work, 'dovrad')
    os.makedirs(d, exist_ok=True)
    # Logging off, as for the peer; generous limits so that the limits are
    # never what is measured; a time-out longer than any step.
    cfg = """<?xml version="1.0"?>
<config>
<server_root>%s</server_root>
<server_ip>%s</server_ip>
<server_port>%d</server_port>
<max_ips>16</max_ips>
<max_conns>60000</max_conns>
<max_conns_per_ip>60000</max_conns_per_ip>
<conn_timeout>900</conn_timeout>
<reserved_ips>0</reserved_ips>
<terminal_log>0</terminal_log>
<file_log directory="%s">0</file_log>
</config>
""" % (os.path.join(args.work, 'tree'), HOST, port, os.path.join(d, 'logs'))
    with open(os.path.join(d, 'config.xml'), 'w') as f:
        f.write(cfg)
    return d


def start_dovrad(args):
    """A dovrad on a free port with the benchmark configuration; returns
    (port, process, output file)."""
    port = free_port()
    d = dovrad_config(args, port)
    out = open(os.path.join(d, 'output.txt'), 'ab')
    proc = subprocess.Popen([args.dovrad], cwd=d, stdin=subprocess.DEVNULL,
                            stdout=out, stderr=subprocess.STDOUT)
    if not wait_greeting(port, proc, 15):
        stop(proc)
        out.close()
        raise SystemExit('dovrad did not greet on %s:%d (see %s/output.txt)' % (HOST, port, d))
    return port, proc, out


def run_dovrad(args):
    port, proc, out = start_dovrad(args)

    def fresh():
        p2, proc2, out2 = start_dovrad(args)

        def end():
            stop(proc2)
            out2.close()
        return p2, (lambda: [proc2.pid]), end

    try:
        print('dovrad pid %d on %s:%d' % (proc.pid, HOST, port), flush=True)
        return Bench(args, port, lambda: [proc.pid], 'dovrad', fresh).run()
    finally:
        stop(proc)
        out.close()


def run_peer(args):
    port = free_port()
    d = os.path.join(args.work, 'peer')
    os.makedirs(d, exist_ok=True)
    log = open(os.path.join(d, 'output.txt'), 'wb')
    proc = subprocess.Popen(['bash', os.path.join(HERE, 'peer-vsftpd.sh'), d, str(port),
                             args.home, PASSWORD],
                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    try:
        # Installing the package may take a while on a fresh machine.
        if not wait_greeting(port, proc, 400):
            with open(os.path.join(d, 'output.txt')) as f:
                print('no peer: ' + f.read().strip().replace('\n', '; '), flush=True)
            return None
        with open(os.path.join(d, 'vsftpd.pid')) as f:
            vs_pid = int(f.read())
        try:
            with open(os.path.join(d, 'vsftpd.version')) as f:
                args.peer_version = f.read().strip()
        except OSError:
            pass
        print('vsftpd %s pid %d on %s:%d' % (args.peer_version, vs_pid, HOST, port), flush=True)
        return Bench(args, port, lambda: tree(vs_pid), 'vsftpd').run()
    finally:
        stop(proc)
        log.close()


def run_ceiling(args):
    exe = args.ceiling
    if not os.path.exists(exe):
        print('no %s: the ceiling is not measured' % exe, flush=True)
        return None
    proc = subprocess.Popen([exe, os.path.join(args.home, 'big.bin')],
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        port = int(proc.stdout.readline())
        size = args.size_mib * 1024 * 1024
        rates = []
        for _ in range(args.rounds):
            s = socket.create_connection((HOST, port), timeout=30)
            t = time.monotonic()
            n = drain(s, t + 30 + args.size_mib / 50.0)
            dt = time.monotonic() - t
            s.close()
            if n != size:
                raise SystemExit('ceiling: %d of %d bytes' % (n, size))
            rates.append(n / MIB / dt)
        print('  ceiling: %s MiB/s' % ' '.join('%.0f' % r for r in rates), flush=True)
        return statistics.median(rates)
    finally:
        stop(proc)


# --- the table --------------------------------------------------------------------

ROWS = [
    # key, label, unit, format, higher is better
    ('down1', 'download, 1 session', 'MiB/s', '%.0f', True),
    ('up1', 'upload, 1 session', 'MiB/s', '%.0f', True),
    ('down4', 'download, 4 sessions (aggregate)', 'MiB/s', '%.0f', True),
    ('up4', 'upload, 4 sessions (aggregate)', 'MiB/s', '%.0f', True),
    ('ceiling', 'ceiling: 2,048-byte read+send loop', 'MiB/s', '%.0f', True),
    ('frac', 'download, 1 session / ceiling', '', '%.2f', True),
    ('sess1', 'sessions/s, 1 client', '/s', '%.0f', True),
    ('sess1_p50', 'session p50, 1 client', 'ms', '%.2f', False),
    ('sess1_p99', 'session p99, 1 client', 'ms', '%.2f', False),
    ('sess16', 'sessions/s, 16 clients', '/s', '%.0f', True),
    ('sess16_p50', 'session p50, 16 clients', 'ms', '%.2f', False),
    ('sess16_p99', 'session p99, 16 clients', 'ms', '%.2f', False),
    ('noop', 'NOOP round trips/s, 1 session', '/s', '%.0f', True),
    ('noop_p99', 'NOOP p99', 'ms', '%.3f', False),
    ('small', '4 KiB downloads/s, 1 session', '/s', '%.0f', True),
    ('list10k', 'LIST of 10,000 entries', 's', '%.3f', False),
    ('mem', 'memory per idle logged-in connection', 'KiB', '%.1f', False),
]


def table(ours, peer, ceiling):
    for figs in (ours, peer):
        if figs is not None:
            figs['ceiling'] = ceiling
            if ceiling and figs.get('down1'):
                figs['frac'] = figs['down1'] / ceiling
    lines = ['| figure | dovrad | vsftpd | dovrad/vsftpd |', '|---|---:|---:|---:|']
    for key, label, unit, fmt, higher in ROWS:
        a = ours.get(key)
        b = peer.get(key) if peer else None
        sa = (fmt % a) if a is not None else 'n/a'
        sb = (fmt % b) if b is not None else 'n/a'
        if key == 'ceiling' or a is None or not b:
            ratio = '-'
        else:
            ratio = '%.2f%s' % (a / b, '' if higher else ' (lower is better)')
        name = label + (' (%s)' % unit if unit else '')
        lines.append('| %s | %s | %s | %s |' % (name, sa, sb, ratio))
    for figs, who in ((ours, 'dovrad'), (peer, 'vsftpd')):
        for n in (1, 16):
            if figs and figs.get('sess%d_err' % n):
                lines.append('')
                lines.append('%s: %d failed session cycles with %d clients (median of rounds)'
                             % (who, figs['sess%d_err' % n], n))
    return '\n'.join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--dovrad', required=True, help='the dovrad binary (a release build)')
    ap.add_argument('--work', required=True, help='scratch folder for the fixture and configs')
    ap.add_argument('--ceiling', help='the dovra-ceiling binary (default: beside dovrad)')
    ap.add_argument('--size-mib', type=int, default=1024, help='size of the large file')
    ap.add_argument('--rounds', type=int, default=3, help='rounds per figure (median)')
    ap.add_argument('--duration', type=float, default=3.0, help='seconds per rate test')
    ap.add_argument('--conns', type=int, default=1000, help='idle connections for memory')
    ap.add_argument('--no-peer', action='store_true', help='measure dovrad only')
    args = ap.parse_args()
    args.dovrad = os.path.abspath(args.dovrad)
    args.work = os.path.abspath(args.work)
    args.home = os.path.join(args.work, 'tree', USER)
    args.peer_version = '?'
    if not args.ceiling:
        args.ceiling = os.path.join(os.path.dirname(args.dovrad), 'dovra-ceiling')
    if not os.access(args.dovrad, os.X_OK):
        raise SystemExit('no dovrad at %s' % args.dovrad)

    # One descriptor per idle connection in this process.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.conns + 256
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(want, soft)), hard))

    t0 = time.monotonic()
    make_fixture(args)
    print('machine: %d cores, %s; file %d MiB, %d rounds, %.1f s per rate test'
          % (os.cpu_count(), os.uname().release, args.size_mib, args.rounds, args.duration),
          flush=True)
    ceiling = run_ceiling(args)
    ours = run_dovrad(args)
    peer = None if args.no_peer else run_peer(args)
    text = table(ours, peer, ceiling)
    print()
    print(text)
    print('\n(%.0f s in all)' % (time.monotonic() - t0))
    with open(os.path.join(args.work, 'results.json'), 'w') as f:
        json.dump({'cores': os.cpu_count(), 'size_mib': args.size_mib, 'rounds': args.rounds,
                   'duration': args.duration, 'conns': args.conns,
                   'peer_version': args.peer_version if peer else None,
                   'dovrad': ours, 'vsftpd': peer, 'ceiling': ceiling}, f, indent=1)
    return 0


if __name__ == '__main__':
    sys.exit(main())
