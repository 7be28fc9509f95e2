#!/usr/bin/env python3
"""Server CPU of wildcard listings over a large directory.

    python3 bench/wildcards.py --dovrad build/release/dovrad [--entries 100000]
        [--work DIR] [--rounds 3]

Starts dovrad with extended_commands on 127.0.0.1, fills one directory with
--entries empty files, and lists it with NLST and patterns built to make a
backtracking matcher work hard (a 1,024-byte "*[*[*[...", the same at 255
bytes, "*a*a*a...b" and "*?*?..." at 255 bytes) and with a plain pattern
that matches a tenth of the names. For each it prints the server's CPU time
(user and system, from /proc/PID/stat, around the listing alone), the
median of the rounds, and what glibc's fnmatch(3) takes for the same
pattern over the same names in this process, for comparison.
"""

import argparse
import ctypes
import os
import re
import shutil
import socket
import statistics
import subprocess
import tempfile
import time

TIMEOUT = 120


def cpu_seconds(pid):
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


class Control:
    def __init__(self, port):
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=TIMEOUT)
        self.buf = b''
        self.reply()

    def reply(self):
        while True:
            m = re.search(rb'(?m)^(\d{3}) [^\n]*\n', self.buf)
            if m:
                self.buf = self.buf[m.end():]
                return int(m.group(1))
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError('control connection closed')
            self.buf += chunk

    def cmd(self, line):
        self.sock.sendall(line.encode('latin-1') + b'\r\n')
        return self.reply()

    def pasv(self):
        self.sock.sendall(b'PASV\r\n')
        while b'\n' not in self.buf or not re.search(rb'227 [^\n]*\n', self.buf):
            self.buf += self.sock.recv(65536)
        m = re.search(rb'227 [^\n]*\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)[^\n]*\n', self.buf)
        self.buf = self.buf[m.end():]
        n = [int(x) for x in m.groups()]
        return socket.create_connection(('%d.%d.%d.%d' % tuple(n[:4]), n[4] * 256 + n[5]), timeout=TIMEOUT)


def listing(ctl, pattern):
    data_sock = ctl.pasv()
    if ctl.cmd('NLST ' + pattern) != 150:
        data_sock.close()
        raise RuntimeError('NLST refused')
    data = []
    while True:
        chunk = data_sock.recv(1 << 16)
        if not chunk:
            break
        data.append(chunk)
    data_sock.close()
    got = b''.join(data).count(b'\r\n')
    if ctl.reply() != 226:
        raise RuntimeError('NLST did not end with 226')
    return got


def fnmatch_seconds(pattern, names):
    libc = ctypes.CDLL(None)
    libc.fnmatch.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    p = pattern.encode('latin-1')
    t0 = time.process_time()
    for n in names:
        libc.fnmatch(p, n, 0)
    return time.process_time() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--dovrad', required=True)
    ap.add_argument('--entries', type=int, default=100000)
    ap.add_argument('--rounds', type=int, default=3)
    ap.add_argument('--work', default=None)
    ap.add_argument('--no-fnmatch', action='store_true', help='skip the fnmatch comparison')
    args = ap.parse_args()

    work = args.work or tempfile.mkdtemp(prefix='dovra-wild-')
    os.makedirs(work, exist_ok=True)
    root = os.path.join(work, 'root')
    many = os.path.join(root, 'bench', 'many')
    if not os.path.isdir(many) or len(os.listdir(many)) != args.entries:
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(many)
        for i in range(args.entries):
            os.close(os.open(os.path.join(many, 'file-%06d.txt' % i), os.O_CREAT | os.O_WRONLY, 0o644))
    names = [('file-%06d.txt' % i).encode() for i in range(args.entries)]

    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    with open(os.path.join(work, 'config.xml'), 'w') as f:
        f.write('<config><server_root>%s</server_root><server_ip>127.0.0.1</server_ip>'
                '<server_port>%d</server_port><max_ips>4</max_ips><max_conns>4</max_conns>'
                '<max_conns_per_ip>4</max_conns_per_ip><conn_timeout>600</conn_timeout>'
                '<reserved_ips>0</reserved_ips><terminal_log>0</terminal_log><file_log>0</file_log>'
                '<extended_commands>1</extended_commands></config>\n' % (root, port))
    proc = subprocess.Popen([os.path.abspath(args.dovrad)], cwd=work, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                ctl = Control(port)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        ctl.cmd('USER bench')
        ctl.cmd('CWD many')
        patterns = [
            ('"*[*[..." 1,024 bytes', ('*[' * 512)),
            ('"*[*[..." 255 bytes', ('*[' * 128)[:255]),
            ('"*a*a...*b" 255 bytes', '*a' * 127 + 'b'),
            ('"*?*?..." 254 bytes', '*?' * 127),
            ('"*[0-9]9.t?t" (a tenth)', '*[0-9]9.t?t'),
        ]
        print('dovrad wildcard listings: NLST over %d entries, %d rounds, server CPU (median)'
              % (args.entries, args.rounds))
        print('%-28s %10s %8s %14s' % ('pattern', 'server s', 'lines', 'fnmatch s'))
        for label, pattern in patterns:
            spent = []
            lines = 0
            for _ in range(args.rounds):
                before = cpu_seconds(proc.pid)
                lines = listing(ctl, pattern)
                spent.append(cpu_seconds(proc.pid) - before)
            ref = '-' if args.no_fnmatch else '%.3f' % fnmatch_seconds(pattern, names)
            print('%-28s %10.3f %8d %14s' % (label, statistics.median(spent), lines, ref))
        ctl.cmd('QUIT')
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        if args.work is None:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
