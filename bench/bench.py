#!/usr/bin/env python3
"""Transfer, CPU, listing, session and memory figures of dovrad, side by side
with vsftpd, pure-ftpd and proftpd as peers, in interleaved rounds.

    python3 bench/bench.py --dovrad build/release/dovrad --work build/bench
        [--rounds 3] [--size-mib 1024] [--many-mib 256] [--up-mib 512]
        [--up16-mib 256] [--duration 3] [--conns 1000] [--baseline OLD_DOVRAD] [--no-peer]
        [--steps down1,list10k,...] [--no-probe] [--no-flood] [--no-tls] [--keep-fixture]

All servers serve one fixture tree on 127.0.0.1 to the local user
"dovrabench" with a password: a file of --size-mib MiB, one of --many-mib MiB
for the 200-session download, a 16 MiB file that 1 and 10 sessions download
again and again (PASV, RETR, 226, and again), a 4 KiB file downloaded the same
way, and directories of 10,000 and 100,000 entries. Uploads send --up-mib MiB
per session with 1 and 4 sessions, --up16-mib MiB with 16. dovrad runs from a benchmark configuration in WORK/dovrad;
the peers are started by bench/peers.sh, which takes them from their Debian
packages and removes what it created when it ends. All servers run for the
whole benchmark; every step measures each of them in turn, round after
round, the order turning each round, so that other load on the machine falls
on all of them alike.

The client is dovra-bench-client (bench/client.cpp, built beside dovrad):
threads in C++ that discard downloads in the kernel and upload with
sendfile(), so that the client is never the bottleneck. The CPU time of a
server is read from /proc/PID/stat (user and system time, of every process
of the server's tree, with the time of ended children the tree has reaped)
right before and right after the measured part of a step, so logins and set-up
are not counted. Rates and times are the medians of the rounds; CPU per GiB
is the sum over the rounds divided by the data moved, which averages out the
clock tick; the ratio to the best peer is the median of the per-round ratios.

The TLS rows (bench/bench_tls.py, unless --no-tls) measure explicit TLS
with one self-signed certificate made by openssl: dovrad in a second process
that offers TLS, the peers offering it beside plain FTP, and the client with
a full handshake per control connection and PROT P.

Besides the side-by-side table: the slow-client probe (a dovrad with
conn_timeout 3: clients downloading and uploading at 50 KiB/s for 15 s, and
one that stops reading), and the garbage flood (32 connections that never log
in send 64-byte garbage lines; CPU seconds per MB the server consumed). With
--baseline, an older dovrad binary takes part in both, as "before", and in
the side-by-side steps as the column "before" (which is no peer: the ratio
and the goals compare dovrad with the peers alone).

The table goes to standard output and WORK/table.md, the figures to
WORK/results.json. Unless --keep-fixture is given, the fixture and the
servers' scratch folders are removed at the end.
"""

import argparse
import hashlib
import json
import os
import shutil
import statistics
import sys
import time

from bench_servers import (BenchError, Dovrad, HOST, PASSWORD, Peers, USER, loadavg, measured,
                           pss_kib, remove)
from bench_probes import flood, probe
import bench_tls

SMALL_SIZE = 4096
LOOP_MIB = 16
MIB = 1024.0 * 1024.0
GIB = 1024.0 * MIB
# Connections per round of a rate test, at most: every closed connection
# can tie up a port, and an unbounded loop would empty the machine's
# ephemeral port range for everybody on it.
MAX_CYCLES = 12000


# --- the side-by-side steps ---------------------------------------------------------

class Steps:
    def __init__(self, args):
        self.args = args
        self.big = os.path.join(args.home, 'big.bin')
        self.big_size = args.size_mib * 1024 * 1024
        self.many_size = args.many_mib * 1024 * 1024
        self.up_size = min(args.up_mib, args.size_mib) * 1024 * 1024
        self.up16_size = min(args.up16_mib, args.size_mib) * 1024 * 1024
        # At least 50 MiB/s per session, or the step fails.
        self.xfer_time = 60.0 + args.size_mib / 50.0

    def xfer(self, s, key, what, n, path, size, tls=False):
        args = [what, n, self.xfer_time, path]
        if what == 'put':
            args += [self.big, size]
        try:
            (moved, secs, errors), cpu, _, err = measured(self.args, s, 'xfer', *args,
                                                          timeout=self.xfer_time + 120, tls=tls)
        finally:
            if what == 'put':
                for i in range(n):
                    remove(os.path.join(self.args.home, '%s-%d' % (path, i)))
        if errors or (what != 'list' and moved != n * size):
            raise BenchError('%d of %d sessions failed, %d of %d bytes: %s'
                             % (errors, n, moved, n * size, err))
        out = {key: moved / MIB / secs, key + '_cpu': cpu, key + '_gib': moved / GIB}
        if what == 'list':
            if moved < size:
                raise BenchError('listing of %d bytes is too short' % moved)
            out = {key: secs, key + '_cpu': cpu}
        return out

    def loop(self, s, key, name, n):
        """n sessions that download name again and again: downloads per
        second, MiB/s and the CPU of the measured part."""
        (count, secs, errors, moved), cpu, _, err = measured(
            self.args, s, 'loop', name, n, self.args.duration, MAX_CYCLES)
        if errors or count == 0:
            raise BenchError('%d of %d sessions failed after %d downloads: %s'
                             % (errors, n, count, err))
        return {key: count / secs, key + '_mib': moved / MIB / secs, key + '_cpu': cpu,
                key + '_gib': moved / GIB}

    def sessions(self, s, threads, tls=False):
        (count, secs, errors, p50, p99), _, _, _ = measured(
            self.args, s, 'sessions', threads, self.args.duration, MAX_CYCLES, tls=tls)
        if count == 0:
            raise BenchError('no session completed')
        k = ('tls_sess%d' if tls else 'sess%d') % threads
        return {k: count / secs, k + '_p50': p50, k + '_p99': p99, k + '_err': errors}

    def memory(self, s, tls=False):
        """Resident growth per idle logged-in session. A threaded server
        keeps the stacks and heap of ended connections for reuse, which the
        earlier steps have filled, so it gets a fresh process here."""
        target, stop_fresh = s.fresh() if s.fresh else (s, None)
        try:
            before = pss_kib(target.pids())
            n = self.args.conns
            _, _, after, _ = measured(self.args, target, 'idle', n, timeout=240, tls=tls,
                                      at_ready=lambda: (time.sleep(0.5), pss_kib(target.pids()))[1])
        finally:
            if stop_fresh:
                stop_fresh()
            else:
                time.sleep(1.5)   # let the session processes end
        return {'tls_mem' if tls else 'mem': (after - before) / n}

    def table(self):
        return [
            ('down1', lambda s: self.xfer(s, 'down1', 'get', 1, 'big.bin', self.big_size)),
            ('down4', lambda s: self.xfer(s, 'down4', 'get', 4, 'big.bin', self.big_size)),
            ('down200', lambda s: self.xfer(s, 'down200', 'get', 200, 'many.bin', self.many_size)),
            ('up1', lambda s: self.xfer(s, 'up1', 'put', 1, 'up-1', self.up_size)),
            ('up4', lambda s: self.xfer(s, 'up4', 'put', 4, 'up-4', self.up_size)),
            ('up16', lambda s: self.xfer(s, 'up16', 'put', 16, 'up-16', self.up16_size)),
            ('loop1', lambda s: self.loop(s, 'loop1', 'loop.bin', 1)),
            ('loop10', lambda s: self.loop(s, 'loop10', 'loop.bin', 10)),
            ('list10k', lambda s: self.xfer(s, 'list10k', 'list', 1, 'dir10k', 10000 * 20)),
            ('list100k', lambda s: self.xfer(s, 'list100k', 'list', 1, 'dir100k', 100000 * 20)),
            ('small', lambda s: self.loop(s, 'small', 'small.bin', 1)),
            ('sess1', lambda s: self.sessions(s, 1)),
            ('sess16', lambda s: self.sessions(s, 16)),
            ('mem', self.memory),
        ] + (bench_tls.steps(self) if self.args.tls_cert else [])


def run_side_by_side(args, servers):
    """results[name][key] is the list of per-round values."""
    results = {s.name: {} for s in servers}
    steps = Steps(args)
    wanted = set(args.steps.split(',')) if args.steps else None
    loads = []
    for key, fn in steps.table():
        if wanted and key not in wanted:
            continue
        t = time.monotonic()
        load0 = loadavg()
        for r in range(args.rounds):
            order = servers[r % len(servers):] + servers[:r % len(servers)]
            for s in order:
                try:
                    figs = fn(s)
                except (OSError, BenchError) as e:
                    print('  %s: %s: %s' % (s.name, key, e), flush=True)
                    figs = {}
                for k, v in figs.items():
                    results[s.name].setdefault(k, [None] * args.rounds)[r] = v
        loads.append((key, load0, loadavg()))
        print('  %-9s %5.1f s  load %.1f  %s' % (
            key, time.monotonic() - t, loadavg(),
            '  '.join('%s %s' % (s.name, fmt_list(results[s.name].get(key))) for s in servers)),
            flush=True)
    return results, loads


def fmt_list(vals):
    if not vals:
        return 'n/a'
    return '/'.join('%.4g' % v if v is not None else '-' for v in vals)


# --- fixture -------------------------------------------------------------------------------

def make_fixture(args):
    home = args.home
    os.makedirs(home, exist_ok=True)

    def data_file(name, mib):
        path = os.path.join(home, name)
        if not os.path.exists(path) or os.path.getsize(path) != mib * 1024 * 1024:
            block = os.urandom(1 << 20)
            with open(path, 'wb') as f:
                for _ in range(mib):
                    f.write(block)
        # Warm the page cache, so that every server reads from memory.
        with open(path, 'rb') as f:
            while f.read(1 << 24):
                pass

    data_file('big.bin', args.size_mib)
    data_file('many.bin', args.many_mib)
    data_file('loop.bin', LOOP_MIB)
    with open(os.path.join(home, 'small.bin'), 'wb') as f:
        f.write(os.urandom(SMALL_SIZE))
    for name, count in (('dir10k', 10000), ('dir100k', 100000)):
        d = os.path.join(home, name)
        os.makedirs(d, exist_ok=True)
        if len(os.listdir(d)) != count:
            shutil.rmtree(d)
            os.makedirs(d)
            for i in range(count):
                os.close(os.open(os.path.join(d, 'entry-%06d.txt' % i),
                                 os.O_WRONLY | os.O_CREAT, 0o644))
    for name in os.listdir(home):
        if name.startswith('up-'):
            remove(os.path.join(home, name))
    os.makedirs(os.path.join(home, '.dovra'), mode=0o700, exist_ok=True)
    with open(os.path.join(home, '.dovra', 'password'), 'w') as f:
        f.write(hashlib.md5(PASSWORD.encode()).hexdigest() + '\n')


# --- the table ------------------------------------------------------------------------------

# key, label, unit, format, higher is better, goal: None, 'peer' (at least
# the best peer), ('cpu', factor) (CPU per GiB within factor of the best
# peer's) or ('max', value)
ROWS = [
    ('down1', 'download, 1 session', 'MiB/s', '%.0f', True, 'peer'),
    ('down4', 'download, 4 sessions (aggregate)', 'MiB/s', '%.0f', True, 'peer'),
    ('down200', 'download, 200 sessions (aggregate)', 'MiB/s', '%.0f', True, 'peer'),
    ('up1', 'upload, 1 session', 'MiB/s', '%.0f', True, 'peer'),
    ('up4', 'upload, 4 sessions (aggregate)', 'MiB/s', '%.0f', True, 'peer'),
    ('up16', 'upload, 16 sessions (aggregate)', 'MiB/s', '%.0f', True, 'peer'),
    ('loop1', '16 MiB RETR loop, 1 session', '/s', '%.1f', True, 'peer'),
    ('loop1_mib', '16 MiB RETR loop, 1 session', 'MiB/s', '%.0f', True, 'peer'),
    ('loop10', '16 MiB RETR loop, 10 sessions', '/s', '%.1f', True, 'peer'),
    ('loop10_mib', '16 MiB RETR loop, 10 sessions', 'MiB/s', '%.0f', True, 'peer'),
    ('down1_cpg', 'server CPU, download 1', 's/GiB', '%.3f', False, ('cpu', 1.5)),
    ('down4_cpg', 'server CPU, download 4', 's/GiB', '%.3f', False, ('cpu', 1.5)),
    ('down200_cpg', 'server CPU, download 200', 's/GiB', '%.3f', False, ('cpu', 1.5)),
    ('up1_cpg', 'server CPU, upload 1', 's/GiB', '%.3f', False, ('cpu', 1.5)),
    ('up4_cpg', 'server CPU, upload 4', 's/GiB', '%.3f', False, ('cpu', 1.5)),
    ('up16_cpg', 'server CPU, upload 16', 's/GiB', '%.3f', False, ('cpu', 1.5)),
    ('loop1_cpg', 'server CPU, RETR loop 1', 's/GiB', '%.3f', False, ('cpu', 1.5)),
    ('loop10_cpg', 'server CPU, RETR loop 10', 's/GiB', '%.3f', False, ('cpu', 1.5)),
    ('list10k', 'LIST of 10,000 entries', 's', '%.4f', False, 'peer'),
    ('list100k', 'LIST of 100,000 entries', 's', '%.3f', False, 'peer'),
    ('small', '4 KiB downloads/s, 1 session', '/s', '%.0f', True, None),
    ('sess1', 'sessions/s, 1 client', '/s', '%.0f', True, None),
    ('sess1_p99', 'session p99, 1 client', 'ms', '%.2f', False, None),
    ('sess16', 'sessions/s, 16 clients', '/s', '%.0f', True, None),
    ('sess16_p99', 'session p99, 16 clients', 'ms', '%.2f', False, None),
    ('mem', 'memory per idle logged-in session', 'KiB', '%.1f', False, ('max', 25.0)),
] + bench_tls.ROWS


def figure(results, name, key):
    """The figure of one server: the median of its rounds, or for CPU per
    GiB the CPU of all rounds over the data of all rounds."""
    r = results.get(name, {})
    if key.endswith('_cpg'):
        base = key[:-4]
        pairs = [(c, g) for c, g in zip(r.get(base + '_cpu', []), r.get(base + '_gib', []))
                 if c is not None and g]
        return sum(c for c, _ in pairs) / sum(g for _, g in pairs) if pairs else None
    vals = [v for v in r.get(key, []) if v is not None]
    return statistics.median(vals) if vals else None


def round_ratio(results, ours, peer, key):
    """The median over rounds of ours/peer, each round's two figures taken
    side by side; for CPU per GiB, the ratio of the two figures."""
    if key.endswith('_cpg'):
        a, b = figure(results, ours, key), figure(results, peer, key)
        return a / b if a is not None and b else None
    pairs = [(a, b) for a, b in zip(results.get(ours, {}).get(key, []),
                                    results.get(peer, {}).get(key, []))
             if a is not None and b]
    return statistics.median(a / b for a, b in pairs) if pairs else None


def table(results, names):
    peers = [n for n in names if n not in ('dovrad', 'before')]
    head = '| figure | ' + ' | '.join(names) + ' | dovrad / best peer | goal |'
    lines = [head, '|---|' + '---:|' * len(names) + '---:|---|']
    verdicts = []
    for key, label, unit, fmt, higher, goal in ROWS:
        figs = {n: figure(results, n, key) for n in names}
        if all(v is None for v in figs.values()):
            continue
        cells = [(fmt % figs[n]) if figs[n] is not None else 'n/a' for n in names]
        have = [p for p in peers if figs[p] is not None]
        best = (max if higher else min)(have, key=lambda p: figs[p]) if have else None
        ratio = round_ratio(results, 'dovrad', best, key) if best else None
        # Three decimals near 1, where the goal is decided.
        rfmt = '%.3f (%s)' if ratio is not None and 0.95 < ratio < 1.05 else '%.2f (%s)'
        rtext = (rfmt % (ratio, best)) if ratio is not None else '-'
        gtext = '-'
        ours = figs.get('dovrad')
        if goal and ours is not None:
            if goal == 'peer' and ratio is not None:
                met = ratio >= 1.0 if higher else ratio <= 1.0
                gtext = ('at least the best peer: ' if higher else 'no slower than the best peer: ') + \
                    ('met' if met else 'NOT met')
            elif isinstance(goal, tuple) and goal[0] == 'cpu' and ratio is not None:
                met = ratio <= goal[1]
                gtext = 'within %.1fx the best peer: %s' % (goal[1], 'met' if met else 'NOT met')
            elif isinstance(goal, tuple) and goal[0] == 'max':
                met = ours <= goal[1]
                gtext = 'at most %g %s: %s' % (goal[1], unit, 'met' if met else 'NOT met')
            if gtext != '-':
                verdicts.append((label, 'met' if 'NOT' not in gtext else 'NOT met'))
        lines.append('| %s (%s) | %s | %s | %s |' % (label, unit, ' | '.join(cells), rtext, gtext))
    for n in names:
        for t in (1, 16):
            errs = [e for e in results.get(n, {}).get('sess%d_err' % t, []) if e]
            if errs:
                lines.append('')
                lines.append('%s: failed session cycles with %d clients: %s'
                             % (n, t, '/'.join('%d' % e for e in errs)))
    return '\n'.join(lines), verdicts


def probe_text(probes):
    lines = ['| slow-client probe (conn_timeout 3) | ' + ' | '.join(probes) + ' |',
             '|---|' + '---|' * len(probes)]

    def row(label, fn):
        lines.append('| %s | %s |' % (label, ' | '.join(fn(p) for p in probes.values())))

    row('download at 50 KiB/s for 15 s', lambda p: '%s (%.1f s, %.0f KiB)' % (
        'not cut' if p.get('slow_down_ok') else 'CUT', p.get('slow_down_s', 0),
        p.get('slow_down_kib', 0)))
    row('upload at 50 KiB/s for 15 s', lambda p: '%s (%.1f s)' % (
        'not cut' if p.get('slow_up_ok') else 'CUT', p.get('slow_up_s', 0)))
    row('client stops reading: cut after (limit 5 s)', lambda p: (
        '%.1f s' % p['stall_cut_s'] if p.get('stall_cut_s') is not None else 'not cut in 30 s'))
    row('descriptors / threads after', lambda p: '%s / %s' % (p.get('fds'), p.get('threads')))
    return '\n'.join(lines)


def flood_text(fl):
    lines = ['| garbage flood, 32 connections | ' + ' | '.join(fl) + ' |',
             '|---|' + '---:|' * len(fl)]
    lines.append('| server CPU per MB of garbage (s/MB) | %s |' % ' | '.join(
        '%.4f' % f['cpu_per_mb'] if f['cpu_per_mb'] else 'n/a' for f in fl.values()))
    lines.append('| garbage consumed (MB/s) | %s |' % ' | '.join(
        '%.1f' % f['mb_per_s'] for f in fl.values()))
    lines.append('| cores busy | %s |' % ' | '.join('%.2f' % f['cores'] for f in fl.values()))
    return '\n'.join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--dovrad', required=True, help='the dovrad binary (a release build)')
    ap.add_argument('--work', required=True, help='scratch folder for the fixture and configs')
    ap.add_argument('--client', help='dovra-bench-client (default: beside dovrad)')
    ap.add_argument('--baseline', help='an older dovrad binary, measured as "before"')
    ap.add_argument('--size-mib', type=int, default=1024, help='the large file')
    ap.add_argument('--many-mib', type=int, default=256, help='the file of the 200 sessions')
    ap.add_argument('--up-mib', type=int, default=512, help='MiB per upload of 1 and 4 sessions')
    ap.add_argument('--up16-mib', type=int, default=256, help='MiB per upload of 16 sessions')
    ap.add_argument('--rounds', type=int, default=3, help='rounds per figure (median)')
    ap.add_argument('--duration', type=float, default=3.0, help='seconds per rate test')
    ap.add_argument('--flood-seconds', type=float, default=4.0, help='seconds per flood round')
    ap.add_argument('--conns', type=int, default=1000, help='idle sessions for memory')
    ap.add_argument('--steps', help='comma-separated keys of the side-by-side steps to run')
    ap.add_argument('--no-peer', action='store_true', help='measure dovrad only')
    ap.add_argument('--no-probe', action='store_true', help='skip the slow-client probe')
    ap.add_argument('--no-flood', action='store_true', help='skip the garbage flood')
    ap.add_argument('--no-tls', action='store_true', help='skip the TLS rows')
    ap.add_argument('--keep-fixture', action='store_true', help='keep WORK/tree for the next run')
    args = ap.parse_args()
    args.dovrad = os.path.abspath(args.dovrad)
    args.work = os.path.abspath(args.work)
    args.home = os.path.join(args.work, 'tree', USER)
    args.client = os.path.abspath(args.client or os.path.join(os.path.dirname(args.dovrad),
                                                              'dovra-bench-client'))
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
    for exe in (args.dovrad, args.client) + ((args.baseline,) if args.baseline else ()):
        if not os.access(exe, os.X_OK):
            raise SystemExit('no executable %s' % exe)

    t0 = time.monotonic()
    load_start = os.getloadavg()
    make_fixture(args)
    machine = '%d cores, %s, %.0f GiB' % (
        os.cpu_count(), os.uname().release,
        os.sysconf('SC_PAGE_SIZE') * os.sysconf('SC_PHYS_PAGES') / GIB)
    print('machine: %s; load %.1f %.1f %.1f; %d rounds' % ((machine,) + load_start + (args.rounds,)),
          flush=True)

    args.tls_cert = args.tls_key = None
    if not args.no_tls and bench_tls.client_has_tls(args):
        bench_tls.make_cert(args)
    ours = Dovrad(args, args.dovrad, 'dovrad')

    def fresh():
        d = Dovrad(args, args.dovrad, 'dovrad-fresh')
        return d.server('dovrad'), d.stop

    servers = [ours.server('dovrad', fresh)]
    before = None
    peers = None
    stop_tls = None
    results, loads, probes, fl = {}, [], {}, {}
    try:
        if args.tls_cert:
            stop_tls = bench_tls.dovrad_tls(args, servers[0])
        if not args.no_peer:
            peers = Peers(args)
            servers += peers.servers()
            if args.tls_cert:
                bench_tls.peers_offer_tls(servers)
        if args.baseline:
            # Plain FTP only: no TLS rows for it.
            before = Dovrad(args, args.baseline, 'before')

            def fresh_before():
                d = Dovrad(args, args.baseline, 'before-fresh')
                return d.server('before'), d.stop

            servers.append(before.server('before', fresh_before))
        print('dovrad pid %d on %s:%d' % (ours.proc.pid, HOST, ours.port), flush=True)
        results, loads = run_side_by_side(args, servers)
    finally:
        ours.stop()
        if stop_tls:
            stop_tls()
        if before:
            before.stop()
        if peers:
            peers.stop()
    if not args.no_probe:
        probes['after'] = probe(args, args.dovrad, 'after')
        if args.baseline:
            probes['before'] = probe(args, args.baseline, 'before')
    if not args.no_flood:
        fl = flood(args, [('after', args.dovrad)] +
                   ([('before', args.baseline)] if args.baseline else []))
    load_end = os.getloadavg()

    names = [s.name for s in servers]
    text, verdicts = table(results, names)
    versions = ', '.join('%s %s' % (s.name, s.version) for s in servers if s.version)
    when = time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())
    header = ('%s; %s; %s; load average %.1f at the start, %.1f at the end; %d rounds'
              % (when, machine, versions or 'no peers', load_start[0], load_end[0], args.rounds))
    parts = [header, '', text]
    if probes:
        parts += ['', probe_text(probes)]
    if fl:
        parts += ['', flood_text(fl)]
    out = '\n'.join(parts)
    print()
    print(out)
    print('\n(%.0f s in all)' % (time.monotonic() - t0))
    with open(os.path.join(args.work, 'table.md'), 'w') as f:
        f.write(out + '\n')
    with open(os.path.join(args.work, 'results.json'), 'w') as f:
        json.dump({'when': when, 'machine': machine, 'versions': versions,
                   'load': [load_start, load_end], 'step_loads': loads, 'rounds': args.rounds,
                   'size_mib': args.size_mib, 'many_mib': args.many_mib, 'up_mib': args.up_mib,
                   'up16_mib': args.up16_mib,
                   'results': results, 'verdicts': verdicts, 'probe': probes, 'flood': fl},
                  f, indent=1)
    if not args.keep_fixture:
        shutil.rmtree(os.path.join(args.work, 'tree'), ignore_errors=True)
    for name in os.listdir(args.work):
        p = os.path.join(args.work, name)
        if os.path.isdir(p) and name != 'tree':
            shutil.rmtree(p, ignore_errors=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
