"""Data-connection helpers for the end-to-end tests that move files over raw
sockets: passive and active connections, whole transfers with their replies.

Every socket has a timeout; nothing here waits without a deadline.
"""

import re
import socket

TIMEOUT = 10


def parse_pasv(text):
    m = re.search(r'\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)', text)
    if not m:
        raise AssertionError('not a PASV reply: %r' % text)
    n = [int(x) for x in m.groups()]
    return '%d.%d.%d.%d' % tuple(n[:4]), n[4] * 256 + n[5]


def parse_epsv(text):
    m = re.search(r'\(\|\|\|(\d+)\|\)', text)
    if not m:
        raise AssertionError('not an EPSV reply: %r' % text)
    return int(m.group(1))


def connect(host, port, source=None):
    addr = (source, 0) if source else None
    s = socket.create_connection((host, port), timeout=TIMEOUT, source_address=addr)
    return s


def pasv(raw, source=None):
    """PASV and a connection to the port it names."""
    code, text, _ = raw.cmd('PASV')
    if code != 227:
        raise AssertionError('PASV: %r' % ((code, text),))
    host, port = parse_pasv(text)
    return connect(host, port, source)


def epsv(raw, host='127.0.0.1'):
    code, text, _ = raw.cmd('EPSV')
    if code != 229:
        raise AssertionError('EPSV: %r' % ((code, text),))
    return connect(host, parse_epsv(text))


def recv_all(sock, timeout=TIMEOUT):
    sock.settimeout(timeout)
    parts = []
    while True:
        try:
            chunk = sock.recv(1 << 16)
        except ConnectionResetError:
            break
        if not chunk:
            break
        parts.append(chunk)
    sock.close()
    return b''.join(parts)


def retr(raw, name, data_sock=None):
    """RETR over a fresh passive connection (or data_sock). Returns
    (data, first reply, last reply)."""
    sock = data_sock or pasv(raw)
    first = raw.cmd('RETR ' + name)
    if first[0] != 150:
        sock.close()
        return None, first, None
    data = recv_all(sock)
    return data, first, raw.reply()


def store(raw, name, data, verb='STOR', data_sock=None):
    """STOR (or APPE) of data; returns (first reply, last reply)."""
    sock = data_sock or pasv(raw)
    first = raw.cmd('%s %s' % (verb, name))
    if first[0] != 150:
        sock.close()
        return first, None
    sock.sendall(data)
    sock.close()
    return first, raw.reply()


def listing(raw, arg=None, data_sock=None, verb='LIST'):
    """LIST [arg] (or NLST, MLSD); returns (lines as bytes, first reply,
    last reply)."""
    sock = data_sock or pasv(raw)
    first = raw.cmd(verb + ('' if arg is None else ' ' + arg))
    if first[0] != 150:
        sock.close()
        return None, first, None
    data = recv_all(sock)
    return data, first, raw.reply()


class Active:
    """A listening socket for PORT: .port_arg is the PORT argument,
    .accept() the data connection the server opens."""

    def __init__(self, host='127.0.0.1'):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind((host, 0))
        self.sock.listen(2)
        self.sock.settimeout(TIMEOUT)
        port = self.sock.getsockname()[1]
        self.port_arg = '%s,%d,%d' % (host.replace('.', ','), port // 256, port % 256)

    def accept(self):
        s, _ = self.sock.accept()
        s.settimeout(TIMEOUT)
        return s

    def close(self):
        self.sock.close()


def closed_port():
    """A port on 127.0.0.1 where nothing listens: (port, the socket that
    keeps it bound without listening, so that no other test's passive
    socket takes it meanwhile; the caller closes it)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(('127.0.0.1', 0))
    return s.getsockname()[1], s
