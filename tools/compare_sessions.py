#!/usr/bin/env python3
"""The scripted sessions of tools/compare_bytes.py: the tree they start from,
the config.xml with the basic keys only, a raw control-connection client that
records every byte, the data-connection helpers and one function per session.
Each session takes a Ctl and leaves its record in it; compare_bytes.py runs
them against both binaries and normalises and compares what they recorded.
"""

import functools
import hashlib
import os
import re
import socket
import time

FIXED_MTIME = 1704164645        # 2024-01-02 03:04:05 UTC
HOST = '127.0.0.1'
WAIT = 3.0                      # seconds for one expected reply
DRAIN = 0.05                    # extra wait for unexpected trailing bytes

USERS = {'alice': 'secret', 'anonymous': None, 'bob': None}
# What alice's password file holds; sessions that overwrite it write this.
PASSWORD_LINE = hashlib.md5(b'secret').hexdigest().encode() + b'\n'


def md5(data):
    return hashlib.md5(data).hexdigest()


@functools.lru_cache(maxsize=None)
def big_bytes(n):
    return bytes((i * 7 + i // 251) & 0xFF for i in range(n))


HOME_FILES = {
    b'plain.txt': b'hello\n',
    b'big.bin': big_bytes(300000),
    b'with space.txt': b'spaced\n',
    b'.hidden': b'dot\n',
    b'trail': b'trail file\n',
    b'caf\xc3\xa9.txt': b'utf8 name\n',
    b'bad\xfe': b'not utf8\n',
    b'sub/inner.txt': b'inner\n',
    b'sub/deep/d.txt': b'deep\n',
    b'full/keep.txt': b'keep\n',
    b'dotonly/.only': b'only\n',
    b'renme.txt': b'rename me\n',
    b'delme.txt': b'delete me\n',
    b'app.txt': b'first\n',
    b'odd/nl\nname': b'newline\n',
    b'odd/cr\rname': b'return\n',
    b'odd/plain': b'plain\n',
    b'odd/[br]acket': b'bracket\n',
    b'odd/star*': b'star\n',
    b'huge.bin': big_bytes(5 << 20),
}
HOME_FILES.update({b'many/f%04d' % i: b'%d\n' % i for i in range(1500)})
HOME_DIRS = [b'empty', b'rmme', b'rmme2', b'mvdir']


def build_tree(work):
    root = os.path.join(work, 'root')
    os.makedirs(os.path.join(work, 'logs'))
    os.makedirs(os.path.join(work, 'outside'))
    with open(os.path.join(work, 'outside', 'secret.txt'), 'wb') as f:
        f.write(b'outside the home\n')
    for user, password in USERS.items():
        home = os.path.join(root, user).encode()
        os.makedirs(home)
        for rel, data in HOME_FILES.items():
            p = os.path.join(home, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, 'wb') as f:
                f.write(data)
        for d in HOME_DIRS:
            os.makedirs(os.path.join(home, d), exist_ok=True)
        os.symlink(b'plain.txt', os.path.join(home, b'link'))
        os.symlink(b'../../outside', os.path.join(home, b'escape'))
        if password is not None:
            os.makedirs(os.path.join(home, b'.dovra'))
            with open(os.path.join(home, b'.dovra', b'password'), 'w') as f:
                f.write(md5(password.encode()) + '\n')
    for base, dirs, files in os.walk(work.encode(), topdown=False):
        for n in files + dirs:
            os.utime(os.path.join(base, n), (FIXED_MTIME, FIXED_MTIME), follow_symlinks=False)
    return root


def write_config(work, port, **over):
    keys = {
        'server_root': os.path.join(work, 'root'),
        'server_ip': HOST,
        'server_port': port,
        'max_ips': 20,
        'max_conns': 40,
        'max_conns_per_ip': 40,
        'conn_timeout': 30,
        'reserved_ips': 0,
        'terminal_log': 1,
    }
    keys.update(over)
    lines = ['<?xml version="1.0"?>', '<config>']
    for k, v in keys.items():
        lines.append('  <%s>%s</%s>' % (k, v, k))
    lines.append('  <file_log directory="%s">1</file_log>' % os.path.join(work, 'logs'))
    lines.append('</config>')
    with open(os.path.join(work, 'config.xml'), 'w') as f:
        f.write('\n'.join(lines) + '\n')


# --- replies -------------------------------------------------------------

def count_finals(buf):
    """Complete final reply lines in buf (multi-line replies count once)."""
    n = 0
    multi = None
    for line in buf.split(b'\n')[:-1]:
        if multi is not None:
            if line[:4] == multi + b' ':
                multi = None
                n += 1
            continue
        m = re.match(rb'^(\d{3})([ -])', line)
        if not m:
            continue
        if m.group(2) == b'-':
            multi = m.group(1)
        else:
            n += 1
    return n


def first_code(buf):
    m = re.match(rb'^(\d{3})', buf)
    return int(m.group(1)) if m else None


class Ctl:
    def __init__(self, port, rec):
        self.rec = rec
        self.sock = socket.create_connection((HOST, port), timeout=WAIT)
        self.eof = False

    def read(self, n=1, timeout=WAIT, drain=DRAIN, record=True):
        """Reads until n final replies arrived (or EOF, or timeout), then
        drains what else comes within the drain window."""
        buf = b''
        deadline = time.monotonic() + timeout * max(n, 1)
        while not self.eof and count_finals(buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                break
            except OSError as e:
                buf += b'<ERR %s>' % e.__class__.__name__.encode()
                self.eof = True
                break
            if not chunk:
                self.eof = True
                break
            buf += chunk
        if not self.eof and drain:
            self.sock.settimeout(drain)
            try:
                chunk = self.sock.recv(65536)
                if chunk:
                    buf += chunk
                else:
                    self.eof = True
            except socket.timeout:
                pass
            except OSError:
                self.eof = True
        if record:
            self.rec.append(('S', buf + (b'<EOF>' if self.eof else b'')))
        return buf

    def send(self, data):
        self.rec.append(('C', data))
        try:
            self.sock.sendall(data)
        except OSError as e:
            self.rec.append(('X', ('send failed: %s' % e.__class__.__name__).encode()))

    def cmd(self, line, n=1, timeout=WAIT):
        start = time.monotonic()
        self.send(line + b'\r\n')
        r = self.read(n, timeout)
        if line[:4].upper() == b'PASS':
            # The failed-login delay is a second: record only which side of
            # half a second the reply came.
            self.rec.append(('T', b'slow' if time.monotonic() - start > 0.5 else b'fast'))
        return r

    def close(self):
        self.sock.close()


def recv_all(sock, timeout=WAIT):
    data = b''
    sock.settimeout(timeout)
    try:
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, OSError) as e:
        data += b'<DATA %s>' % e.__class__.__name__.encode()
    sock.close()
    return data


def pasv_port(reply):
    m = re.search(rb'\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)', reply)
    if not m:
        return None
    return int(m.group(5)) * 256 + int(m.group(6))


def epsv_port(reply):
    m = re.search(rb'\(\|\|\|(\d+)\|\)', reply)
    return int(m.group(1)) if m else None


def transfer(ctl, mode, line, upload=None):
    """mode PASV, EPSV or PORT; line is the transfer command. Records the
    data bytes received (or sent) and the replies."""
    listener = None
    data = None
    if mode in ('PASV', 'EPSV'):
        r = ctl.cmd(mode.encode())
        port = pasv_port(r) if mode == 'PASV' else epsv_port(r)
        if port is None:
            ctl.cmd(line)
            return
        try:
            data = socket.create_connection((HOST, port), timeout=WAIT)
        except OSError as e:
            ctl.rec.append(('X', ('data connect failed: %s' % e.__class__.__name__).encode()))
            data = None
    else:
        listener = socket.socket()
        listener.bind((HOST, 0))
        listener.listen(1)
        p = listener.getsockname()[1]
        ctl.cmd(b'PORT 127,0,0,1,%d,%d' % (p // 256, p % 256))
    if upload is None and line[:4] in (b'STOR', b'APPE'):
        upload = b''
    ctl.send(line + b'\r\n')
    r = ctl.read(1, drain=0, record=False)
    code = first_code(r)
    got = None
    if code is not None and 100 <= code < 200:
        if listener is not None:
            listener.settimeout(WAIT)
            try:
                data, _ = listener.accept()
            except OSError as e:
                got = ('X', ('accept failed: %s' % e.__class__.__name__).encode())
        if data is not None:
            if upload is not None:
                try:
                    data.sendall(upload)
                    got = ('U', b'%d bytes md5 %s' % (len(upload), md5(upload).encode()))
                except OSError as e:
                    got = ('X', ('upload failed: %s' % e.__class__.__name__).encode())
                data.close()
            else:
                d = recv_all(data)
                if len(d) > 4096:
                    d = b'%d bytes md5 %s' % (len(d), md5(d).encode())
                got = ('D', d)
            data = None
        # The final reply may have come with the first one.
        r += ctl.read(max(0, 2 - count_finals(r)) if count_finals(r) < 2 else 0, record=False)
    else:
        r += ctl.read(0, drain=DRAIN, record=False)
    # The final reply may come before or after the data: one record for both.
    ctl.rec.append(('S', r + (b'<EOF>' if ctl.eof else b'')))
    if got:
        ctl.rec.append(got)
    if data is not None:
        data.close()
    if listener is not None:
        listener.close()


# --- the sessions ----------------------------------------------------------

def login(c, user=b'alice', password=b'secret'):
    c.read()
    c.cmd(b'USER ' + user)
    if password is not None:
        c.cmd(b'PASS ' + password)


def s_login_variants(c):
    c.read()
    for line in (b'USER alice', b'PASS wrong', b'PASS secret', b'PWD', b'USER nobody',
                 b'PASS x', b'PWD', b'USER anonymous', b'PWD', b'PASS anything',
                 b'USER', b'PWD', b'USER bob', b'PASS', b'USER ../alice', b'USER a/b',
                 b'USER .', b'USER ..', b'USER  alice', b'user alice', b'pass secret',
                 b'USER ' + b'u' * 300, b'USER caf\xc3\xa9', b'QUIT'):
        c.cmd(line)


def s_before_login(c):
    c.read()
    for line in (b'NOOP', b'PWD', b'XPWD', b'SYST', b'TYPE I', b'FEAT', b'OPTS UTF8 ON', b'LIST',
                 b'NLST', b'PASV', b'EPSV', b'PORT 127,0,0,1,100,100', b'EPRT |1|127.0.0.1|25700|',
                 b'REST 5', b'CWD sub', b'CDUP', b'RETR plain.txt', b'STOR x', b'APPE x',
                 b'SIZE plain.txt', b'MDTM plain.txt', b'DELE plain.txt', b'MKD x', b'XMKD x',
                 b'RMD empty', b'XRMD empty', b'RNFR plain.txt', b'RNTO y', b'ABOR', b'CWD',
                 b'HELP', b'STAT', b'MLSD', b'BOGUS', b'AUTH TLS', b'SITE HELP', b'MODE S',
                 b'BYE'):
        c.cmd(line)


def s_info(c):
    login(c)
    for line in (b'PWD', b'XPWD', b'SYST', b'NOOP', b'NOOP extra', b'noop', b'FEAT', b'FEAT x',
                 b'TYPE A', b'TYPE I', b'TYPE L 8', b'TYPE X', b'TYPE', b'OPTS UTF8 ON',
                 b'OPTS utf8 on', b'OPTS UTF8 OFF', b'OPTS UTF8', b'OPTS UTF8 ON ', b'OPTS',
                 b'OPTS MLST type;', b'OPTS UTF8 ON', b'ABOR', b'ABOR now', b'BOGUS', b'bogus arg',
                 b'HELP', b'HELP LIST', b'STAT', b'STAT plain.txt', b'MODE S', b'MODE B', b'STRU F',
                 b'STRU R', b'ALLO 100', b'REIN', b'ACCT x', b'SMNT x', b'STOU', b'SITE HELP',
                 b'SITE CHMOD 600 plain.txt', b'SITE X', b'MLSD', b'MLST plain.txt',
                 b'MFMT 20200101000000 plain.txt', b'AUTH TLS', b'PBSZ 0', b'PROT P', b'CCC',
                 b'NLST', b'LPSV', b'LPRT 1', b'XCUP', b'XCWD sub', b'EPRT |1|127.0.0.1|25700|',
                 b'EPRT', b'QUIT'):
        c.cmd(line)


def s_cwd(c):
    login(c)
    for arg in (b'sub', b'deep', b'..', b'..', b'..', b'../..', b'/sub/deep', b'../../..',
                b'/', b'sub/', b'/', b'sub//deep', b'/', b'./sub', b'/', b'sub.', b'/',
                b'sub..', b'/', b'...', b'.', b'missing', b'plain.txt', b'\\sub', b'~', b'/sub/../sub',
                b'/../../sub', b'empty/./..', b'/', b'sub/deep/.', b'/', b'a/' * 600, b'/' * 50,
                b' sub', b'sub ', b'/', b'escape', b'/', b'dotonly', b'/', b'.dovra', b'/',
                b'caf\xc3\xa9.txt', b'full', b'../full/..'):
        c.cmd(b'CWD ' + arg)
        c.cmd(b'PWD')
    c.cmd(b'CWD')
    c.cmd(b'CWD /sub/deep')
    for _ in range(4):
        c.cmd(b'CDUP')
        c.cmd(b'PWD')
    c.cmd(b'CDUP extra')
    c.cmd(b'XPWD')
    c.cmd(b'QUIT')


def s_listings(c):
    login(c)
    for line in (b'LIST', b'LIST -a', b'LIST -la', b'LIST -l', b'LIST -al', b'LIST sub',
                 b'LIST /sub/deep', b'LIST *.txt', b'LIST -a *.txt', b'LIST .*', b'LIST missing',
                 b'LIST plain.txt', b'LIST ../..', b'LIST escape', b'LIST dotonly', b'LIST -a dotonly',
                 b'LIST empty', b'LIST s*/*', b'LIST [ps]*', b'LIST .dovra', b'NLST', b'NLST -a',
                 b'NLST sub', b'NLST *.txt', b'MLSD', b'LIST *', b'LIST ?lain.txt', b'LIST [!p]*',
                 b'LIST [^p]*', b'LIST [a-c]*', b'LIST *[', b'LIST \\*', b'LIST sub/*', b'LIST */*.txt',
                 b'LIST odd', b'LIST odd/*', b'NLST odd', b'LIST odd/[[]*', b'LIST odd/star\\*',
                 b'LIST odd/*\n*', b'LIST ' + b'*' * 300, b'LIST ' + b'*[' * 400, b'LIST -', b'LIST --',
                 b'LIST -R', b'LIST -a sub', b'LIST sub -a', b'NLST -la', b'LIST  sub'):
        transfer(c, 'PASV', line)
    c.cmd(b'CWD sub')
    transfer(c, 'PASV', b'LIST')
    transfer(c, 'PORT', b'LIST')
    transfer(c, 'EPSV', b'LIST')
    c.cmd(b'CWD /')
    c.cmd(b'OPTS UTF8 OFF')
    transfer(c, 'PASV', b'LIST')
    c.cmd(b'OPTS UTF8 ON')
    c.cmd(b'LIST')
    c.cmd(b'QUIT')


def s_retr(c):
    login(c)
    for mode in ('PASV', 'EPSV', 'PORT'):
        transfer(c, mode, b'RETR plain.txt')
        transfer(c, mode, b'RETR big.bin')
        transfer(c, mode, b'RETR huge.bin')
    for rest in (b'1048576', b'5242879', b'5242880', b'5242881'):
        c.cmd(b'REST ' + rest)
        transfer(c, 'PASV', b'RETR huge.bin')
    c.cmd(b'TYPE A')
    transfer(c, 'PASV', b'RETR sub/inner.txt')
    c.cmd(b'TYPE I')
    for arg in (b'sub/inner.txt', b'/sub/deep/d.txt', b'missing', b'sub', b'link', b'escape/secret.txt',
                b'with space.txt', b'caf\xc3\xa9.txt', b'bad\xfe', b'trail.', b'trail..', b'trail ',
                b'.hidden', b'.dovra/password', b'../../outside/secret.txt', b'sub/../plain.txt',
                b'/../plain.txt'):
        transfer(c, 'PASV', b'RETR ' + arg)
    c.cmd(b'RETR plain.txt')        # no data connection
    c.cmd(b'RETR')
    for rest in (b'3', b'0', b'6', b'7', b'299990', b'abc', b'-1', b'4294967299', b''):
        c.cmd(b'REST ' + rest if rest else b'REST')
        transfer(c, 'PASV', b'RETR plain.txt' if not rest.startswith(b'29') else b'RETR big.bin')
    c.cmd(b'REST 3')
    transfer(c, 'PASV', b'RETR missing')
    transfer(c, 'PASV', b'RETR plain.txt')
    transfer(c, 'PASV', b'STOR .dovra/password', PASSWORD_LINE)
    transfer(c, 'PASV', b'RETR plain.txt')
    c.cmd(b'REST 2')
    c.cmd(b'RETR plain.txt')
    transfer(c, 'PASV', b'RETR plain.txt')
    c.cmd(b'PASV')
    c.cmd(b'PASV')
    c.cmd(b'PORT 127,0,0,1,0,21')
    c.cmd(b'PORT 127,0,0,1,256,21')
    c.cmd(b'PORT 127,0,0,2,100,100')
    c.cmd(b'PORT 1,2,3')
    c.cmd(b'PORT')
    c.cmd(b'PORT a,b,c,d,e,f')
    c.cmd(b'EPSV ALL')
    c.cmd(b'EPSV 1')
    c.cmd(b'QUIT')


def s_store(c):
    login(c)
    transfer(c, 'PASV', b'STOR new.txt', b'new contents\n')
    transfer(c, 'PORT', b'STOR new2.bin', big_bytes(200000))
    transfer(c, 'PASV', b'STOR huge-up.bin', big_bytes(6 << 20)[::-1])
    c.cmd(b'REST 1000')
    transfer(c, 'PASV', b'STOR huge-up.bin', b'patched')
    transfer(c, 'PASV', b'APPE huge-up.bin', big_bytes(3 << 20))
    transfer(c, 'EPSV', b'STOR sub/new3.txt', b'three\n')
    transfer(c, 'PASV', b'STOR plain.txt', b'overwritten\n')
    transfer(c, 'PASV', b'STOR missingdir/x.txt', b'x\n')
    transfer(c, 'PASV', b'STOR .dovra/password', PASSWORD_LINE)
    transfer(c, 'PASV', b'STOR ../../outside/evil.txt', b'evil\n')
    transfer(c, 'PASV', b'STOR escape/evil.txt', b'evil\n')
    transfer(c, 'PASV', b'STOR dotname.', b'dots\n')
    transfer(c, 'PASV', b'STOR blank ', b'blank\n')
    transfer(c, 'PASV', b'STOR new\xfename', b'odd\n')
    transfer(c, 'PASV', b'STOR caf\xc3\xa9-up.txt', b'up\n')
    transfer(c, 'PASV', b'STOR sub', b'onto a dir\n')
    transfer(c, 'PASV', b'STOR empty.txt', b'')
    c.cmd(b'STOR nodata.txt')
    c.cmd(b'STOR')
    transfer(c, 'PASV', b'APPE app.txt', b'second\n')
    transfer(c, 'PORT', b'APPE app.txt', b'third\n')
    transfer(c, 'PASV', b'APPE appnew.txt', b'fresh\n')
    c.cmd(b'REST 3')
    transfer(c, 'PASV', b'APPE app.txt', b'fourth\n')
    c.cmd(b'REST 3')
    transfer(c, 'PASV', b'STOR restd.txt', b'abcdefgh\n')
    transfer(c, 'PASV', b'RETR restd.txt')
    c.cmd(b'APPE')
    transfer(c, 'PASV', b'RETR app.txt')
    for line in (b'SIZE plain.txt', b'SIZE big.bin', b'SIZE new2.bin', b'SIZE sub', b'SIZE missing',
                 b'SIZE link', b'SIZE escape/secret.txt', b'SIZE', b'SIZE trail.',
                 b'MDTM big.bin', b'MDTM sub', b'MDTM missing', b'MDTM', b'MDTM new.txt',
                 b'MDTM escape/secret.txt', b'MDTM 20200101000000 plain.txt'):
        c.cmd(line)
    c.cmd(b'QUIT')


def s_files(c):
    login(c)
    for line in (b'MKD newdir', b'MKD newdir', b'MKD sub/nd', b'MKD /abs', b'MKD miss/ing',
                 b'XMKD xnew', b'MKD x.', b'MKD y..', b'MKD sp ', b'MKD ../../outside/m',
                 b'MKD escape/m', b'MKD .dovra/m', b'MKD ' + b'n' * 300, b'MKD ' + b'm' * 1100,
                 b'MKD caf\xc3\xa9-dir', b'MKD', b'XMKD',
                 b'RMD rmme', b'RMD rmme', b'RMD full', b'RMD dotonly', b'RMD missing',
                 b'RMD plain.txt', b'XRMD rmme2', b'RMD /', b'RMD .', b'RMD ..', b'RMD escape',
                 b'RMD .dovra', b'RMD', b'XRMD',
                 b'DELE delme.txt', b'DELE delme.txt', b'DELE sub', b'DELE missing', b'DELE link',
                 b'DELE escape/secret.txt', b'DELE .dovra/password', b'DELE trail.', b'DELE',
                 b'RNTO nowhere', b'RNFR renme.txt', b'RNTO renamed.txt', b'RNTO again.txt',
                 b'RNFR missing', b'RNTO x.txt', b'RNFR renamed.txt', b'RNTO sub/moved.txt',
                 b'RNFR mvdir', b'RNTO mvdir2', b'RNFR with space.txt', b'RNTO app.txt',
                 b'RNFR .dovra', b'RNTO dovra2', b'RNFR app.txt', b'RNTO .dovra/password',
                 b'RNFR app.txt', b'RNTO ../../outside/x', b'RNFR app.txt', b'NOOP', b'RNTO after-noop',
                 b'RNFR', b'RNTO', b'RNFR escape/secret.txt', b'RNTO stolen.txt',
                 b'RNFR trail.', b'RNTO trail2'):
        c.cmd(line)
    transfer(c, 'PASV', b'LIST -la')
    c.cmd(b'QUIT')


def s_anonymous(c):
    login(c, b'anonymous', None)
    c.cmd(b'PWD')
    transfer(c, 'PASV', b'RETR plain.txt')
    transfer(c, 'PASV', b'STOR anon.txt', b'anon\n')
    transfer(c, 'PASV', b'STOR .dovra/password', b'pw\n')
    c.cmd(b'REST 2')
    transfer(c, 'PASV', b'STOR .dovra/password', b'pw\n')
    transfer(c, 'PASV', b'RETR plain.txt')
    c.cmd(b'REST 2')
    c.cmd(b'RNFR .dovra')
    c.cmd(b'RNTO moved')
    transfer(c, 'PASV', b'RETR plain.txt')
    c.cmd(b'RNFR plain.txt')
    c.cmd(b'RNFR .dovra/password')
    c.cmd(b'RNTO moved')
    c.cmd(b'MKD .dovra')
    transfer(c, 'PASV', b'STOR .dovra/password', b'0' * 32 + b'\n')
    c.cmd(b'DELE .dovra/password')
    c.cmd(b'RMD .dovra')
    c.cmd(b'DELE plain.txt')
    c.cmd(b'BYE')


def s_lines(c):
    c.read()
    c.send(b'NOOP\r\n')          # before login
    c.read()
    c.send(b'\r\n')
    c.read()
    c.send(b'\n')
    c.read()
    c.send(b' USER alice\r\n')
    c.read()
    c.send(b'USER alice\n')
    c.read()
    c.send(b'PASS secret\n')
    c.read()
    c.send(b'NO\rOP\r\n')
    c.read()
    c.send(b'NOOP\n')
    c.read()
    c.send(b'ABCDEFGHIJKLMNOPQRST\r\n')
    c.read()
    c.send(b'ABCDEFGHIJKLMNOPQRSTNOOP\r\n')
    c.read()
    c.send(b'MKD ' + b'q' * 2000 + b'\r\n')
    c.read()
    c.send(b'CWD ' + b'r' * 100000 + b'\r\n')
    c.read()
    c.send(b'X' * 100000 + b'\r\n')
    c.read()
    c.send(b'NOOP\r\nPWD\r\nSYST\r\nTYPE I\r\nBOGUS\r\n')
    c.read(5)
    c.send(b'NOOP\r\nNOO')
    c.read()
    c.send(b'P\r\n')
    c.read()
    c.send(b'CWD a\rb\r\n')
    c.read()
    c.send(b'MKD a\tb\r\n')
    c.read()
    c.send(b'RMD a\tb\r\n')
    c.read()
    c.send(b'SIZE \x00plain.txt\r\n')
    c.read()
    c.send(b'\xff\xf4\xff\xf2ABOR\r\n')
    c.read()
    c.send(b'NOOP\r\nQUIT\r\nNOOP\r\n')
    c.read(3)


def s_hangup(c):
    login(c)
    c.send(b'NOOP')              # a partial line, then the client hangs up
    c.close()
    c.rec.append(('X', b'client closed'))


def s_login_fails(c):
    c.read()
    for _ in range(4):
        c.cmd(b'USER alice')
        c.cmd(b'PASS nope')
    c.cmd(b'USER alice')
    c.cmd(b'PASS secret')
    c.cmd(b'PASS secret')
    c.cmd(b'PASS again')
    c.cmd(b'USER bob')
    c.cmd(b'PASS extra')
    c.cmd(b'PWD')
    c.cmd(b'USER nobody')
    c.cmd(b'PASS secret')
    c.cmd(b'PWD')
    c.cmd(b'QUIT')


def s_transfer_edges(c):
    login(c)
    # Pipelined behind a transfer: answered after it, in order.
    r = c.cmd(b'PASV')
    d = socket.create_connection((HOST, pasv_port(r)), timeout=WAIT)
    c.send(b'RETR huge.bin\r\nNOOP\r\nABOR\r\nPWD\r\n')
    got = recv_all(d)
    c.rec.append(('D', b'%d bytes md5 %s' % (len(got), md5(got).encode())))
    c.read(5)
    # The client closes the data connection early.
    r = c.cmd(b'PASV')
    d = socket.create_connection((HOST, pasv_port(r)), timeout=WAIT)
    c.send(b'RETR huge.bin\r\n')
    d.settimeout(WAIT)
    first = d.recv(1000)
    d.close()
    c.rec.append(('D', b'closed after %d bytes' % len(first)))
    c.read(2)
    # Active mode towards a port where nobody listens.
    s = socket.socket()
    s.bind((HOST, 0))
    p = s.getsockname()[1]
    s.close()
    c.cmd(b'PORT 127,0,0,1,%d,%d' % (p // 256, p % 256))
    c.cmd(b'RETR plain.txt', 2)
    c.cmd(b'PORT 127,0,0,1,%d,%d' % (p // 256, p % 256))
    c.cmd(b'LIST', 2)
    c.cmd(b'NOOP')
    transfer(c, 'PASV', b'LIST many')
    transfer(c, 'PASV', b'NLST many')
    transfer(c, 'PASV', b'LIST many/f1*')
    for _ in range(6):
        c.cmd(b'MKD ' + b'd' * 200)
        c.cmd(b'CWD ' + b'd' * 200)
        c.cmd(b'PWD')
    c.cmd(b'CWD /')
    c.cmd(b'QUIT')


def s_final_tree(c):
    login(c)
    transfer(c, 'PASV', b'LIST')
    transfer(c, 'PASV', b'LIST sub')
    c.cmd(b'QUIT')


SESSIONS = [
    ('login_variants', s_login_variants),
    ('before_login', s_before_login),
    ('info', s_info),
    ('cwd', s_cwd),
    ('listings', s_listings),
    ('retr', s_retr),
    ('store', s_store),
    ('login_fails', s_login_fails),
    ('transfer_edges', s_transfer_edges),
    ('files', s_files),
    ('anonymous', s_anonymous),
    ('lines', s_lines),
    ('hangup', s_hangup),
    ('final_tree', s_final_tree),
]
