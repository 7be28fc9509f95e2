#!/usr/bin/env python3
"""Byte-level comparison of two dovrad binaries.

Runs the same scripted sessions against each binary, each in a fresh scratch
directory holding an identical tree and a config.xml with the basic keys
only (no optional feature turned on), and writes for each run a transcript:
every control byte sent and received, every data-connection byte, the
resulting tree (names, kinds, modes, sizes, MD5s) and the server's terminal
and file logs. Only what legitimately varies is normalised: passive ports,
the times of files the sessions create, clock times in the logs, source
line numbers in log lines and the scratch directory's path.

  tools/compare_bytes.py OLD_DOVRAD NEW_DOVRAD [--out DIR] [--repeat-old]
                         [--only main,busy,...] [--keep]

writes each transcript and a unified diff old-vs-new.diff into DIR, prints
how many lines differ, and exits 1 when the transcripts differ. With
--repeat-old, OLD also runs a second time, and old-vs-old2.diff shows what
varies between two runs of one binary (timing), so that it can be told from
real differences. Build both binaries the same way (a release build without
sanitizers); a run of both takes about seven minutes.
"""

import argparse
import difflib
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_sessions import (  # noqa: E402
    HOST,
    WAIT,
    md5,
    build_tree,
    write_config,
    Ctl,
    pasv_port,
    transfer,
    login,
    SESSIONS,
)


# --- normalisation ---------------------------------------------------------

def today_patterns():
    now = time.time()
    pats = []
    for t in (now - 86400, now, now + 86400):
        for fn in (time.localtime, time.gmtime):
            tm = fn(t)
            pats.append((re.compile(time.strftime('%b %e', tm).encode() + rb' \d\d:\d\d'), b'<TODAY HH:MM>'))
            pats.append((re.compile(time.strftime('%b %e', tm).encode() + rb'  \d{4}'), b'<TODAY  YEAR>'))
            pats.append((re.compile(time.strftime('%Y%m%d', tm).encode() + rb'\d{6}'), b'<TODAY-MDTM>'))
    return pats


TODAY = today_patterns()


# The scratch directories of the runs so far: replies may show real paths.
WORK_PATHS = []


def norm_bytes(b):
    for w in WORK_PATHS:
        b = b.replace(w.encode(), b'<WORK>')
    b = re.sub(rb'\((\d+),(\d+),(\d+),(\d+),\d+,\d+\)', rb'(\1,\2,\3,\4,P1,P2)', b)
    b = re.sub(rb'\(\|\|\|\d+\|\)', rb'(|||PORT|)', b)
    b = re.sub(rb'^PORT 127,0,0,1,\d+,\d+\r\n$', rb'PORT 127,0,0,1,P1,P2\r\n', b)
    for pat, rep in TODAY:
        b = pat.sub(rep, b)
    return b


def norm_log(text, work):
    text = text.replace(work, '<WORK>')
    text = re.sub(r'^\d\d:\d\d:\d\d ', '', text, flags=re.M)
    text = re.sub(r'([A-Za-z_][A-Za-z_0-9]*)\(\d+\)', r'\1(N)', text)
    text = re.sub(r'\((\d+),(\d+),(\d+),(\d+),\d+,\d+\)', r'(\1,\2,\3,\4,P1,P2)', text)
    text = re.sub(r'\(\|\|\|\d+\|\)', '(|||PORT|)', text)
    text = re.sub(r'127\.0\.0\.1:\d+', '127.0.0.1:PORT', text)
    text = re.sub(r'PORT 127,0,0,1,\d+,\d+', 'PORT 127,0,0,1,P1,P2', text)
    b = text.encode('utf-8', 'surrogateescape')
    for pat, rep in TODAY:
        b = pat.sub(rep, b)
    return b.decode('utf-8', 'surrogateescape')


def render(rec):
    out = []
    for kind, data in rec:
        out.append('%s: %r' % (kind, norm_bytes(data)))
    return out


def snapshot(root):
    out = []
    for base, dirs, files in os.walk(root.encode()):
        dirs.sort()
        for n in sorted(dirs + files):
            p = os.path.join(base, n)
            rel = os.path.relpath(p, root.encode())
            st = os.lstat(p)
            mode = oct(stat.S_IMODE(st.st_mode))
            if stat.S_ISLNK(st.st_mode):
                out.append('L %r -> %r' % (rel, os.readlink(p)))
            elif stat.S_ISDIR(st.st_mode):
                out.append('D %r %s' % (rel, mode))
            else:
                with open(p, 'rb') as f:
                    data = f.read()
                out.append('F %r %s %d %s' % (rel, mode, len(data), md5(data)))
    return out


# --- runs ------------------------------------------------------------------

class Run:
    def __init__(self, binary, label, port, locale='C.UTF-8', **config):
        self.binary = binary
        self.locale = locale
        self.work = tempfile.mkdtemp(prefix='dovra-cmp-%s-' % label)
        WORK_PATHS.append(self.work)
        self.root = build_tree(self.work)
        self.port = port
        write_config(self.work, port, **config)
        self.out = open(os.path.join(self.work, 'terminal.txt'), 'wb')
        self.proc = None

    def start(self):
        env = dict(os.environ)
        env['LC_ALL'] = self.locale
        self.proc = subprocess.Popen([self.binary], cwd=self.work, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT, env=env)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection((HOST, self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        # That probe was one connection; let the reaper see it go.
        time.sleep(1.2)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.out.close()

    def logs(self):
        with open(os.path.join(self.work, 'terminal.txt'), 'rb') as f:
            term = f.read().decode('utf-8', 'surrogateescape')
        files = []
        logdir = os.path.join(self.work, 'logs')
        for n in sorted(os.listdir(logdir)):
            with open(os.path.join(logdir, n), 'rb') as f:
                files.append(f.read().decode('utf-8', 'surrogateescape'))
        return norm_log(term, self.work), norm_log(''.join(files), self.work)


def run_main(binary, label, port, locale='C.UTF-8', sessions=None):
    r = Run(binary, label, port, locale=locale)
    r.start()
    lines = ['=== locale %s' % locale]
    try:
        for name, fn in SESSIONS:
            if sessions is not None and name not in sessions:
                continue
            rec = []
            try:
                c = Ctl(port, rec)
                fn(c)
                c.read(0, drain=0.3)
                c.close()
            except OSError as e:
                rec.append(('X', ('session error: %r' % e).encode()))
            ended(lines, name, rec)
    finally:
        r.stop()
    lines.append('=== tree')
    lines += snapshot(r.root)
    return finish(r, lines)


def with_messages(r):
    with open(os.path.join(r.root, 'dovra.welcome'), 'wb') as f:
        f.write(b'welcome line one\nline two\r\nline three')
    with open(os.path.join(r.root, 'dovra.goodbye'), 'wb') as f:
        f.write(b'bye one\nbye two\n')


def ended(lines, name, rec):
    """Adds one session's transcript under its heading, then waits for the
    reaper to free the session before the next one starts."""
    lines.append('=== session %s' % name)
    lines += render(rec)
    time.sleep(1.2)


def finish(r, lines):
    term, filelog = r.logs()
    lines.append('=== terminal log')
    lines += term.splitlines()
    lines.append('=== file log')
    lines += filelog.splitlines()
    return lines, r.work


def run_busy(binary, label, port):
    """Busy refusals and admission refusals, message files."""
    r = Run(binary, label, port, max_ips=10, max_conns=10, max_conns_per_ip=10, reserved_ips=2)
    with_messages(r)
    r.start()
    lines = []
    try:
        rec = []
        conns = []
        for i in range(11):
            try:
                c = Ctl(port, rec)
                rec.append(('X', b'connection %d' % i))
                c.read()
                conns.append(c)
            except OSError as e:
                rec.append(('X', ('connect %d failed: %r' % (i, e)).encode()))
            time.sleep(0.2)
        for c in conns:
            c.close()
        lines.append('=== session busy')
        lines += render(rec)
        time.sleep(2.5)
        rec = []
        c = Ctl(port, rec)
        c.read()
        c.cmd(b'USER bob')
        c.cmd(b'QUIT')
        c.read(0, drain=0.3)
        c.close()
        ended(lines, 'goodbye', rec)
    finally:
        r.stop()
    return finish(r, lines)


def run_timeout(binary, label, port):
    """The idle time-out, after and before login."""
    r = Run(binary, label, port, conn_timeout=2)
    r.start()
    lines = []
    try:
        rec = []
        c = Ctl(port, rec)
        c.read()
        c.cmd(b'USER alice')
        c.cmd(b'PASS secret')
        rec.append(('X', b'silent for 5 s'))
        c.read(1, timeout=5, drain=0)
        c.close()
        ended(lines, 'timeout', rec)
        rec = []
        c = Ctl(port, rec)
        c.read()
        rec.append(('X', b'silent before login for 5 s'))
        c.read(1, timeout=5, drain=0)
        c.close()
        ended(lines, 'timeout before login', rec)
        rec = []
        c = Ctl(port, rec)
        login(c)
        c.cmd(b'PASV')
        rec.append(('X', b'RETR, and the client never connects'))
        c.cmd(b'RETR plain.txt', 2, timeout=3)
        c.read(1, timeout=3, drain=0)
        c.close()
        ended(lines, 'passive never connected', rec)
        # A download whose client stops reading, and an upload that stalls.
        for line in (b'RETR huge.bin', b'STOR stalled.bin'):
            rec = []
            c = Ctl(port, rec)
            login(c)
            reply = c.cmd(b'PASV')
            d = socket.create_connection((HOST, pasv_port(reply)), timeout=WAIT)
            d.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            c.send(line + b'\r\n')
            c.read(1, drain=0)
            if line.startswith(b'STOR'):
                d.sendall(b'x' * 10000)
            rec.append(('X', b'the client stalls for 6 s'))
            c.read(1, timeout=6, drain=0)
            d.close()
            c.close()
            ended(lines, 'stalled %r' % line, rec)
    finally:
        r.stop()
    return finish(r, lines)


def run_bind_error(binary, label, port):
    blocker = socket.socket()
    blocker.bind((HOST, port))
    blocker.listen(1)
    r = Run(binary, label, port)
    env = dict(os.environ)
    env['LC_ALL'] = 'C.UTF-8'
    r.proc = subprocess.Popen([r.binary], cwd=r.work, stdin=subprocess.DEVNULL,
                              stdout=r.out, stderr=subprocess.STDOUT, env=env)
    try:
        r.proc.wait(2)
        state = 'exited with %d' % r.proc.returncode
    except subprocess.TimeoutExpired:
        state = 'still running after 2 s'
    r.stop()
    blocker.close()
    term, filelog = r.logs()
    lines = ['=== bind error: %s' % state, '=== terminal log'] + term.splitlines()
    lines += ['=== file log'] + filelog.splitlines()
    return lines, r.work


def run_c_locale(binary, label, port):
    return run_main(binary, label, port, locale='C',
                    sessions=('listings', 'store', 'files', 'lines', 'final_tree'))


def run_no_root(binary, label, port):
    """server_root names a directory that does not exist."""
    r = Run(binary, label, port)
    write_config(r.work, port, server_root=os.path.join(r.work, 'missing'))
    r.start()
    rec = []
    try:
        c = Ctl(port, rec)
        c.read()
        c.cmd(b'USER alice')
        c.cmd(b'PASS secret')
        c.cmd(b'USER anonymous')
        c.cmd(b'QUIT')
        c.close()
        time.sleep(1.2)
    finally:
        r.stop()
    return finish(r, ['=== session without a server root'] + render(rec))


def run_messages(binary, label, port):
    """Message files at and past the reply buffer's size."""
    r = Run(binary, label, port)
    with open(os.path.join(r.root, 'dovra.welcome'), 'wb') as f:
        f.write(b''.join(b'%02d' % i + b'w' * 57 + b'\n' for i in range(100)))
    with open(os.path.join(r.root, 'dovra.goodbye'), 'wb') as f:
        f.write(b''.join(b'%02d' % i + b'g' * 57 + b'\n' for i in range(99)) + b'99' + b'g' * 57)
    r.start()
    rec = []
    try:
        c = Ctl(port, rec)
        c.read()
        c.cmd(b'QUIT')
        c.close()
        time.sleep(1.2)
        with open(os.path.join(r.root, 'dovra.welcome'), 'wb') as f:
            f.write(b'crlf one\r\ncrlf two\r\n\r\nlast\r\n')
        with open(os.path.join(r.root, 'dovra.goodbye'), 'wb') as f:
            f.write(b'')
        c = Ctl(port, rec)
        c.read()
        c.cmd(b'USER alice')
        c.cmd(b'BYE')
        c.close()
        time.sleep(1.2)
        os.unlink(os.path.join(r.root, 'dovra.welcome'))
        os.mkdir(os.path.join(r.root, 'dovra.welcome'))
        c = Ctl(port, rec)
        c.read()
        c.cmd(b'QUIT')
        c.close()
        time.sleep(1.2)
    finally:
        r.stop()
    return finish(r, ['=== session messages'] + render(rec))


def run_concurrency(binary, label, port):
    """Two sessions on one file: an upload in progress and a second upload,
    a download, a delete and a rename of it."""
    r = Run(binary, label, port)
    r.start()
    rec = []
    try:
        a = Ctl(port, rec)
        login(a)
        ra = a.cmd(b'PASV')
        da = socket.create_connection((HOST, pasv_port(ra)), timeout=WAIT)
        a.send(b'STOR shared.bin\r\n')
        a.read(1, drain=0)
        da.sendall(b'a' * 5000)
        time.sleep(0.3)
        b = Ctl(port, rec)
        login(b)
        transfer(b, 'PASV', b'STOR shared.bin', b'b' * 100)
        transfer(b, 'PASV', b'APPE shared.bin', b'c' * 100)
        transfer(b, 'PASV', b'RETR shared.bin')
        b.cmd(b'SIZE shared.bin')
        b.cmd(b'RNFR shared.bin')
        b.cmd(b'RNTO shared2.bin')
        b.cmd(b'RNFR shared2.bin')
        b.cmd(b'RNTO shared.bin')
        b.cmd(b'DELE shared.bin')
        da.sendall(b'a' * 5000)
        da.close()
        a.read(1)
        transfer(b, 'PASV', b'RETR shared.bin')
        a.cmd(b'QUIT')
        b.cmd(b'QUIT')
        a.close()
        b.close()
        time.sleep(1.2)
    finally:
        r.stop()
    lines = ['=== session concurrency'] + render(rec) + ['=== tree'] + snapshot(r.root)
    return finish(r, lines)


def free_port(preferred):
    """preferred when nothing holds it, else one the system picks."""
    for port in (preferred, 0):
        s = socket.socket()
        try:
            s.bind((HOST, port))
            return s.getsockname()[1]
        except OSError:
            continue
        finally:
            s.close()
    raise OSError('no free port')


def run_all(binary, label, base, only=None):
    lines = []
    works = []
    parts = [run_main, run_busy, run_timeout, run_bind_error, run_c_locale, run_no_root, run_messages,
             run_concurrency]
    for i, fn in enumerate(parts):
        if only is not None and fn.__name__[4:] not in only:
            continue
        part, work = fn(binary, label, free_port(base + i))
        lines += part
        works.append(work)
    return lines, works


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('old')
    ap.add_argument('new')
    ap.add_argument('--out', default=tempfile.mkdtemp(prefix='dovra-cmp-out-'))
    ap.add_argument('--port', type=int, default=24600)
    ap.add_argument('--repeat-old', action='store_true')
    ap.add_argument('--keep', action='store_true', help='keep the scratch directories')
    ap.add_argument('--only', help='run only these parts, comma-separated (main, busy, timeout, '
                    'bind_error, c_locale, no_root, messages, concurrency)')
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    runs = [('old', args.old), ('new', args.new)]
    if args.repeat_old:
        runs.insert(1, ('old2', args.old))
    results = {}
    for i, (label, binary) in enumerate(runs):
        lines, works = run_all(os.path.abspath(binary), label, args.port + 10 * i,
                               args.only.split(',') if args.only else None)
        results[label] = lines
        with open(os.path.join(args.out, label + '.txt'), 'w', errors='surrogateescape') as f:
            f.write('\n'.join(lines) + '\n')
        if not args.keep:
            for w in works:
                shutil.rmtree(w, True)
    status = 0
    for label in [l for l, _ in runs if l != 'old']:
        diff = list(difflib.unified_diff(results['old'], results[label], 'old', label,
                                         lineterm='', n=2))
        with open(os.path.join(args.out, 'old-vs-%s.diff' % label), 'w', errors='surrogateescape') as f:
            f.write('\n'.join(diff) + '\n')
        print('old vs %s: %d diff lines (%s)' % (label, len(diff),
                                                 os.path.join(args.out, 'old-vs-%s.diff' % label)))
        status |= bool(diff)
    return status


if __name__ == '__main__':
    sys.exit(main())
