"""The benchmark's TLS rows: explicit TLS (AUTH TLS, PROT P) with one
self-signed certificate that every server is given, made with the openssl
command. dovrad gets a process of its own that offers TLS (the plain rows
keep measuring the plain configuration); each peer offers TLS beside plain
FTP (bench/peers.sh). The client is dovra-bench-client --tls: a full
handshake on every control connection, TLS on every data connection,
resuming the control connection's session where the server allows it.

Figures: download with 1 and 4 sessions, upload with 1, the server's CPU
seconds per GiB of each, logins per second with a full handshake (1 and 16
clients), and the memory per idle logged-in TLS session."""

import os
import subprocess

from bench_servers import Dovrad

# key, label, unit, format, higher is better, goal (as bench.ROWS).
ROWS = [
    ('tls_down1', 'TLS download, 1 session', 'MiB/s', '%.0f', True, 'peer'),
    ('tls_down4', 'TLS download, 4 sessions (aggregate)', 'MiB/s', '%.0f', True, 'peer'),
    ('tls_up1', 'TLS upload, 1 session', 'MiB/s', '%.0f', True, 'peer'),
    ('tls_down1_cpg', 'server CPU, TLS download 1', 's/GiB', '%.3f', False, ('cpu', 1.2)),
    ('tls_down4_cpg', 'server CPU, TLS download 4', 's/GiB', '%.3f', False, ('cpu', 1.2)),
    ('tls_up1_cpg', 'server CPU, TLS upload 1', 's/GiB', '%.3f', False, ('cpu', 1.2)),
    ('tls_sess1', 'TLS logins/s (full handshake), 1 client', '/s', '%.0f', True, 'peer'),
    ('tls_sess1_p99', 'TLS login p99, 1 client', 'ms', '%.2f', False, None),
    ('tls_sess16', 'TLS logins/s (full handshake), 16 clients', '/s', '%.0f', True, 'peer'),
    ('tls_sess16_p99', 'TLS login p99, 16 clients', 'ms', '%.2f', False, None),
    ('tls_mem', 'memory per idle logged-in TLS session', 'KiB', '%.1f', False, ('max', 64.0)),
]


def make_cert(args):
    """WORK/tls/cert.pem and key.pem: RSA 2048, as a distribution's
    self-signed default certificate is. Sets args.tls_cert and args.tls_key;
    False when openssl cannot make them."""
    d = os.path.join(args.work, 'tls')
    os.makedirs(d, exist_ok=True)
    cert, key = os.path.join(d, 'cert.pem'), os.path.join(d, 'key.pem')
    try:
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2',
                        '-subj', '/CN=127.0.0.1', '-keyout', key, '-out', cert],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, check=True, timeout=60)
    except (OSError, subprocess.SubprocessError) as e:
        print('tls: no certificate (%s); no TLS rows' % e, flush=True)
        return False
    args.tls_cert, args.tls_key = cert, key
    return True


def client_has_tls(args):
    """Whether dovra-bench-client was built with OpenSSL (it refuses --tls
    otherwise, with status 2, before it connects anywhere)."""
    p = subprocess.run([args.client, '--tls'], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    return b'built without OpenSSL' not in p.stderr


def tls_config(args):
    return ('<tls_cert_file>%s</tls_cert_file>\n<tls_key_file>%s</tls_key_file>\n'
            % (args.tls_cert, args.tls_key))


def dovrad_tls(args, ours):
    """A second dovrad that offers TLS, as ours.tls (with a fresh one for
    the memory step); returns a callable that stops it, or None when this
    dovrad cannot offer TLS (built without it, say)."""
    try:
        d = Dovrad(args, args.dovrad, 'dovrad-tls', extra=tls_config(args))
    except SystemExit as e:
        print('tls: %s; no TLS rows for dovrad' % e, flush=True)
        return None

    def fresh():
        f = Dovrad(args, args.dovrad, 'dovrad-tls-fresh', extra=tls_config(args))
        return f.server('dovrad'), f.stop

    ours.tls = d.server('dovrad', fresh)
    print('dovrad (TLS) pid %d on 127.0.0.1:%d' % (d.proc.pid, d.port), flush=True)
    return d.stop


def steps(st):
    """The TLS steps of bench.Steps st, as (key, callable of a Server)
    pairs; each measures the server's .tls and skips a server without one."""
    def on_tls(fn):
        def run(s):
            return fn(s.tls) if s.tls else {}
        return run

    return [
        ('tls_down1', on_tls(lambda t: st.xfer(t, 'tls_down1', 'get', 1, 'big.bin', st.big_size,
                                               tls=True))),
        ('tls_down4', on_tls(lambda t: st.xfer(t, 'tls_down4', 'get', 4, 'big.bin', st.big_size,
                                               tls=True))),
        ('tls_up1', on_tls(lambda t: st.xfer(t, 'tls_up1', 'put', 1, 'up-tls-1', st.up_size,
                                             tls=True))),
        ('tls_sess1', on_tls(lambda t: st.sessions(t, 1, tls=True))),
        ('tls_sess16', on_tls(lambda t: st.sessions(t, 16, tls=True))),
        ('tls_mem', on_tls(lambda t: st.memory(t, tls=True))),
    ]


def peers_offer_tls(servers):
    """Every peer serves the TLS steps itself (peers.sh gave it the
    certificate)."""
    for s in servers:
        if s.name != 'dovrad':
            s.tls = s
