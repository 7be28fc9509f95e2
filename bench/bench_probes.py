"""The slow-client probe and the garbage flood: dovrad alone (and an older
dovrad as "before"), each on a configuration of its own."""

import os
import select
import statistics
import threading
import time

from bench_servers import BenchError, Dovrad, Ftp, abort_close, loadavg, measured, remove

# --- the slow-client probe -------------------------------------------------------------

def fd_and_threads(pid):
    try:
        return len(os.listdir('/proc/%d/fd' % pid)), len(os.listdir('/proc/%d/task' % pid))
    except OSError:
        return None, None


def probe(args, binary, name):
    """A dovrad with conn_timeout 3: a download read at 50 KiB/s for 15 s and
    an upload sent at that rate must not be cut; a download that stops
    being read must be cut within 3 + 2 s, and its descriptors and thread
    freed. The three run at once."""
    rate, seconds, timeout = 50 * 1024, 15.0, 3
    d = Dovrad(args, binary, 'probe-' + name, timeout=timeout)
    out = {}
    try:
        time.sleep(1.5)   # the reaper has freed the greeting check's connection
        idle_fds, idle_threads = fd_and_threads(d.proc.pid)

        def ctrl_closed(f):
            """Whether the server has closed the control connection; a
            transfer counts as cut then even while its data still flows."""
            try:
                if not select.select([f.sock], [], [], 0)[0]:
                    return False
                return f.sock.recv(4096) == b''
            except OSError:
                return True

        def start(command):
            """A logged-in session with a transfer under way: (control, data)."""
            f = Ftp(d.port)
            f.login()
            data = f.pasv()
            f.cmd(command, 150, 125)
            return f, data

        def slow_down():
            # 2 KiB reads, each when the rate allows it: the server's send
            # buffer then drains as slowly as the client reads.
            f, data = start('RETR big.bin')
            got, t0, cut = 0, time.monotonic(), False
            try:
                while time.monotonic() - t0 < seconds and not cut:
                    chunk = data.recv(2048)
                    got += len(chunk)
                    cut = not chunk or ctrl_closed(f)
                    time.sleep(max(0.0, t0 + got / rate - time.monotonic()))
            except OSError:
                cut = True
            out['slow_down_s'] = time.monotonic() - t0
            out['slow_down_kib'] = got / 1024
            out['slow_down_ok'] = not cut
            abort_close(data)
            f.close()

        def slow_up():
            f, data = start('STOR up-probe.bin')
            sent, t0, ok = 0, time.monotonic(), True
            block = b'u' * 2048
            try:
                while time.monotonic() - t0 < seconds and ok:
                    data.sendall(block)
                    sent += len(block)
                    ok = not ctrl_closed(f)
                    time.sleep(max(0.0, t0 + sent / rate - time.monotonic()))
                data.close()
                if ok:
                    f.expect(226, 250)
            except (OSError, BenchError):
                ok = False
            out['slow_up_s'] = time.monotonic() - t0
            out['slow_up_ok'] = ok
            f.close()
            remove(os.path.join(args.home, 'up-probe.bin'))

        def stalled():
            f, data = start('RETR big.bin')
            data.recv(65536)
            t0 = time.monotonic()
            # Read nothing more; wait for the server to close the control
            # connection (a reply, then the end, or a reset).
            f.sock.settimeout(30)
            cut = None
            try:
                while time.monotonic() - t0 < 30:
                    if not f.sock.recv(4096):
                        cut = time.monotonic() - t0
                        break
            except OSError:
                cut = time.monotonic() - t0
            out['stall_cut_s'] = cut
            abort_close(data)
            f.close()

        threads = [threading.Thread(target=fn) for fn in (slow_down, slow_up, stalled)]
        for th in threads:
            th.start()
        for th in threads:
            th.join(60)
        time.sleep(timeout + 2)   # the reaper frees what the sessions left
        fds, thr = fd_and_threads(d.proc.pid)
        out['fds_back'] = fds is not None and fds <= idle_fds
        out['threads_back'] = thr is not None and thr <= idle_threads
        out['fds'] = '%s -> %s' % (idle_fds, fds)
        out['threads'] = '%s -> %s' % (idle_threads, thr)
    finally:
        d.stop()
    out['stall_ok'] = out.get('stall_cut_s') is not None and out['stall_cut_s'] <= timeout + 2
    print('  probe %s: %s' % (name, ' '.join('%s=%s' % kv for kv in sorted(out.items()))),
          flush=True)
    return out


# --- the garbage flood --------------------------------------------------------------------

def flood(args, binaries):
    """CPU seconds per MB of garbage consumed, 32 connections that never log
    in, each binary in turn for --rounds rounds."""
    servers = [(name, Dovrad(args, b, 'flood-' + name)) for name, b in binaries]
    res = {name: [] for name, _ in binaries}
    try:
        for r in range(args.rounds):
            order = servers[r % len(servers):] + servers[:r % len(servers)]
            for name, d in order:
                s = d.server(name)
                try:
                    (consumed, secs, closed, sent), cpu, _, _ = measured(
                        args, s, 'flood', 32, args.flood_seconds, 8 << 30,
                        timeout=args.flood_seconds + 60)
                except (OSError, BenchError) as e:
                    print('  flood %s: %s' % (name, e), flush=True)
                    continue
                res[name].append({'mb': consumed / 1e6, 'secs': secs, 'cpu': cpu,
                                  'closed': closed, 'load': loadavg()})
    finally:
        for _, d in servers:
            d.stop()
    out = {}
    for name, rounds in res.items():
        if not rounds:
            continue
        mb = sum(x['mb'] for x in rounds)
        cpu = sum(x['cpu'] for x in rounds)
        out[name] = {'cpu_per_mb': cpu / mb if mb else None,
                     'mb_per_s': statistics.median(x['mb'] / x['secs'] for x in rounds),
                     'cores': statistics.median(x['cpu'] / x['secs'] for x in rounds),
                     'closed': max(x['closed'] for x in rounds), 'rounds': rounds}
        print('  flood %s: %.4g CPU s per MB, %.1f MB/s consumed, %.2f cores busy'
              % (name, out[name]['cpu_per_mb'] or 0, out[name]['mb_per_s'], out[name]['cores']),
              flush=True)
    return out
