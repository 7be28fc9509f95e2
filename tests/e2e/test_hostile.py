"""Hostile clients and unlucky operators: path arguments cut at 1,024 bytes,
control bytes on their way to the log, RMD of the home, REST beyond 64 bits,
huge message files, a config.xml that is a FIFO and a terminal nobody reads.

Each case is one the server once got wrong: it acted on a cut path, let a
client write escape sequences onto the operator's screen, removed an account,
sent a whole file to a resuming client, read a welcome file whole for every
connection, hung at start, or froze every thread on a full pipe.
"""

import fcntl
import os
import pty
import re
import select
import sys
import termios
import threading
import time
import unittest

import ftpdata
from harness import DovraCase, Raw, Server, tsan_build, wait_until

ARG_MAX = 1024


def cut_to(stem, tail):
    """An absolute path argument whose first 1,024 bytes name stem: slashes,
    stem, then tail. The cut text normalises to stem, a short path."""
    return '/' * (ARG_MAX - len(stem)) + stem + tail


class CutPathArguments(DovraCase):
    USERS = {'alice': 'secret', 'longpass': 'p' * ARG_MAX}
    FILES = {
        'alice/imp': b'precious',
        'alice/important.txt': b'the file the client meant',
        'alice/emptydir/.keep': b'',
    }
    CONFIG = {'extended_commands': 1}

    def snapshot(self):
        home = self.srv.path('alice')
        tree = {}
        for dirpath, dirnames, filenames in os.walk(home):
            for name in dirnames + filenames:
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, home)
                if os.path.isdir(path):
                    tree[rel] = None
                else:
                    with open(path, 'rb') as f:
                        tree[rel] = (f.read(), os.stat(path).st_mtime_ns)
        return tree

    def test_a_cut_path_is_never_acted_on(self):
        self.assertEqual(len(cut_to('imp', 'ortant.txt')), 1034)
        r = self.raw()
        r.login('alice', 'secret')
        before = self.snapshot()
        r.cmd('CWD /emptydir')
        cases = [
            'DELE ' + cut_to('imp', 'ortant.txt'),
            'RMD ' + cut_to('emptydir', '-but-longer'),
            'XRMD ' + cut_to('emptydir', '-but-longer'),
            'MKD ' + cut_to('newdir', '-and-more'),
            'XMKD ' + cut_to('newdir', '-and-more'),
            'RNFR ' + cut_to('imp', 'ortant.txt'),
            'SIZE ' + cut_to('imp', 'ortant.txt'),
            'MDTM ' + cut_to('imp', 'ortant.txt'),
            'CWD ' + cut_to('emptydir', '-but-longer'),
            'MLST ' + cut_to('imp', 'ortant.txt'),
            'MFMT 20200101000000 ' + cut_to('imp', 'ortant.txt')[15:],
            # A relative argument is cut before it is joined to the cwd.
            'DELE ' + 'x/../' * 204 + '../imp' + 'ortant.txt',
        ]
        for line in cases:
            self.assertEqual(r.cmd(line)[:2], (550, 'failed.'), line[:12])
            self.assertEqual(r.cmd('PWD')[1], '"/emptydir"', line[:12])
        # RNTO onto a cut name after a sound RNFR.
        self.assertEqual(r.cmd('RNFR /important.txt')[0], 350)
        self.assertEqual(r.cmd('RNTO ' + cut_to('imp2', '-renamed'))[:2], (550, 'failed.'))

        # Transfers and listings: refused before the data connection is used.
        for verb in ('STOR', 'APPE', 'RETR', 'LIST', 'LIST -la', 'NLST', 'MLSD'):
            sock = ftpdata.pasv(r)
            try:
                line = '%s %s' % (verb, cut_to('imp', 'ortant.txt'))
                self.assertEqual(r.cmd(line)[:2], (550, 'failed.'), verb)
            finally:
                sock.close()
        self.assertEqual(self.snapshot(), before)

        # The same commands with arguments of exactly 1,024 bytes still act.
        self.assertEqual(r.cmd('SIZE ' + cut_to('imp', ''))[:2], (213, '8'))
        self.assertEqual(r.cmd('DELE ' + cut_to('imp', ''))[0], 250)
        self.assertFalse(os.path.exists(self.srv.path('alice/imp')))

    def test_other_commands_keep_the_cut(self):
        r = self.raw()
        # The password file holds the digest of the first 1,024 bytes.
        self.assertEqual(r.cmd('USER longpass')[0], 331)
        self.assertEqual(r.cmd('PASS ' + 'p' * (ARG_MAX + 30))[:2], (230, 'identified.'))
        self.assertEqual(r.cmd('TYPE ' + 'z' * (ARG_MAX + 5))[1], 'type set to %s.' % ('z' * ARG_MAX))


class EscapedLogBytes(DovraCase):
    USERS = {'alice': 'secret'}
    FILES = {'alice/caf\u00e9/.keep': b''}

    def raw_outputs(self):
        with open(self.srv.out_path, 'rb') as f:
            terminal = f.read()
        daily = b''
        for name in sorted(os.listdir(self.srv.logdir)):
            with open(os.path.join(self.srv.logdir, name), 'rb') as f:
                daily += f.read()
        return terminal, daily

    def test_control_bytes_from_clients_are_logged_as_hex(self):
        r = self.raw()
        self.assertEqual(r.cmd(b'USER \x1b[1A\x1b[2K')[:2], (530, 'incorrect username.'))
        self.assertEqual(r.cmd(b'\x08\x7fWO\tRD arg\x01\x1f')[0], 500)
        r.login('alice', 'secret')
        self.assertEqual(r.cmd('CWD caf\u00e9')[0], 250)
        self.assertEqual(r.cmd(b'CWD caf\xc3\xa9/\x1b]0;owned\x07')[:2], (550, 'failed.'))
        self.assertEqual(r.cmd(b'RNFR \x1b[2J')[0], 350)
        r.cmd('QUIT')
        wanted = [
            rb'<< USER \x1b[1A\x1b[2K' + b'\n',
            rb'<< \x08\x7fWO\x09RD arg\x01\x1f' + b'\n',
            rb'>> 500 syntax error. command \x08\x7fWO\x09RD unrecognized.' + b'\n',
            b'<< CWD caf\xc3\xa9\n',
            b'<< CWD caf\xc3\xa9/' + rb'\x1b]0;owned\x07' + b'\n',
            rb'/\x1b[2J.' + b'\n',      # the RNFR reply echoes the real path
        ]
        wait_until(lambda: b'Goodbye' in self.raw_outputs()[1], 5)
        for where, text in zip(('terminal', 'daily file'), self.raw_outputs()):
            for want in wanted:
                self.assertIn(want, text, where)
            # Line ends are the log's own; no other control byte got through.
            stray = re.findall(rb'[\x00-\x09\x0b-\x1f\x7f]', text)
            self.assertEqual(stray, [], where)


class HomeIsNotRemoved(DovraCase):
    USERS = {'empty': None, 'alice': 'secret'}
    FILES = {'alice/sub/.keep': b''}

    def test_rmd_of_the_home_fails(self):
        r = self.raw()
        r.login('empty')
        for arg in ('/', '.', '/.', '//', 'x/..', '/../..', '\\'):
            for verb in ('RMD', 'XRMD'):
                self.assertEqual(r.cmd('%s %s' % (verb, arg))[:2], (550, 'failed.'), (verb, arg))
                self.assertTrue(os.path.isdir(self.srv.path('empty')), (verb, arg))
        # The account still works, and an empty directory below it still goes.
        self.assertEqual(r.cmd('MKD gone')[0], 257)
        self.assertEqual(r.cmd('RMD gone')[0], 250)
        self.assertEqual(r.cmd('XMKD gone')[0], 257)
        self.assertEqual(r.cmd('XRMD /gone/')[0], 250)
        r.cmd('QUIT')
        with Raw(self.srv.port) as again:
            self.assertEqual(again.cmd('USER empty')[:2], (230, 'identified.'))


class RestBeyond64Bits(DovraCase):
    USERS = {'alice': 'secret'}
    DATA = bytes(range(256)) * 20
    FILES = {'alice/data.bin': DATA}

    def test_huge_offsets_saturate(self):
        r = self.raw()
        r.login('alice', 'secret')
        path = self.srv.path('alice/data.bin')
        for huge in ('99999999999999999999', '9223372036854775807', '9223372036854775808',
                     '+184467440737095516160000'):
            self.assertEqual(r.cmd('REST ' + huge)[0], 350)
            data, first, last = ftpdata.retr(r, 'data.bin')
            self.assertEqual((first[0], data, last[0]), (150, b'', 226), huge)

            # Past the end of any file: STOR is refused and nothing changes.
            self.assertEqual(r.cmd('REST ' + huge)[0], 350)
            first, last = ftpdata.store(r, 'data.bin', b'new bytes')
            self.assertEqual(first[:2], (550, 'failed to open file.'), huge)
            self.assertEqual(r.cmd('REST ' + huge)[0], 350)
            first, last = ftpdata.store(r, 'fresh.bin', b'new bytes')
            self.assertEqual(first[0], 550, huge)
            self.assertFalse(os.path.exists(self.srv.path('alice/fresh.bin')), huge)
            with open(path, 'rb') as f:
                self.assertEqual(f.read(), self.DATA, huge)

        # A huge negative offset is any negative offset: the file from its start.
        self.assertEqual(r.cmd('REST -99999999999999999999')[0], 350)
        data, first, last = ftpdata.retr(r, 'data.bin')
        self.assertEqual((first[0], data, last[0]), (150, self.DATA, 226))
        self.assertEqual(r.cmd('REST -99999999999999999999')[0], 350)
        first, last = ftpdata.store(r, 'data.bin', b'short')
        self.assertEqual((first[0], last[0]), (150, 226))
        with open(path, 'rb') as f:
            self.assertEqual(f.read(), b'short')


def vm_kib(pid, field):
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith(field + ':'):
                return int(line.split()[1])
    raise AssertionError('no %s in /proc/%d/status' % (field, pid))


class HugeMessageFiles(DovraCase):
    MiB = 1024 * 1024
    # The long line cannot go out; the short lines after it still do.
    WELCOME = b'w' * (64 * MiB) + b'\nwelcome\r\nlast'
    # Lines of 60 bytes: the first 62 fit, then the empty last line.
    GOODBYE = (b'g' * 60 + b'\n') * (16 * MiB // 61)
    FILES = {'dovra.welcome': WELCOME, 'dovra.goodbye': GOODBYE}
    CONFIG = {'max_conns': 120, 'max_conns_per_ip': 120, 'terminal_log': 0, 'file_log': 0}
    CLIENTS = 100

    def test_many_connections_read_a_bounded_part(self):
        pid = self.srv.pid
        with Raw(self.srv.port) as warm:
            self.assertEqual(warm.greeting[2], b'220-welcome\r\n220 last\r\n')
        base = vm_kib(pid, 'VmRSS')
        greetings, errors = [], []
        clients = []
        lock = threading.Lock()

        def connect():
            try:
                c = Raw(self.srv.port, timeout=60)
                with lock:
                    greetings.append(c.greeting[2])
                    clients.append(c)
            except Exception as e:      # noqa: BLE001 - reported below
                with lock:
                    errors.append(repr(e))

        threads = [threading.Thread(target=connect) for _ in range(self.CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        try:
            self.assertEqual(errors, [])
            self.assertEqual(greetings, [b'220-welcome\r\n220 last\r\n'] * self.CLIENTS)
            bye = clients[0].cmd('QUIT')[2]
            self.assertEqual(bye, (b'221-' + b'g' * 60 + b'\n') * 62 + b'221 \r\n')
        finally:
            for c in clients:
                c.close()
        grown_mib = (vm_kib(pid, 'VmHWM') - base) / 1024.0
        sys.stderr.write('\n%d connections with a 64 MiB welcome file: peak RSS grew by %.1f MiB\n'
                         % (self.CLIENTS, grown_mib))
        if tsan_build():
            return      # its shadow memory per thread swamps the figure
        # One whole file alone would be 64 MiB.
        self.assertLess(grown_mib, 32, 'peak RSS grew by %.1f MiB' % grown_mib)


class FifoAsConfig(unittest.TestCase):
    def test_a_fifo_is_read_like_a_directory(self):
        srv = Server(config_xml=False)
        self.addCleanup(srv.cleanup)
        path = os.path.join(srv.workdir, 'config.xml')
        srv._write_config = lambda port: os.mkfifo(path)
        srv.start(wait=False)
        srv.wait_log(r'read file error\.\n', 5)
        # Then the defaults: both log switches off, and the process idles.
        time.sleep(1.2)
        self.assertTrue(srv.alive(), srv.log())
        self.assertNotIn('listening on', srv.log())


class StalledTerminal(unittest.TestCase):
    """Standard output on a pipe nobody reads, or on a terminal paused as by
    Ctrl-S: every log line it does not take is dropped, nothing waits for
    it, the daily file has all, and the first line it takes again says how
    many were lost."""

    CLIENTS = 20
    IDLE = 3
    TIMEOUT = 2

    def start(self, stdout):
        self.srv = Server(users={'alice': 'secret'}, files={'alice/data.bin': b'd' * 50000},
                          config={'conn_timeout': self.TIMEOUT})
        self.addCleanup(self.srv.cleanup)
        self.srv.stdout = stdout
        try:
            self.srv.start()
        finally:
            os.close(stdout)

    def drain(self, fd, timeout=0.5):
        got = b''
        while select.select([fd], [], [], timeout)[0]:
            try:
                chunk = os.read(fd, 65536)
            except OSError:     # a terminal whose other side has gone
                break
            if not chunk:
                break
            got += chunk
            timeout = 0.2
        return got

    def session(self, i, errors):
        try:
            with Raw(self.srv.port, timeout=10) as r:
                r.login('alice', 'secret')
                for _ in range(5):
                    data, first, last = ftpdata.retr(r, 'data.bin')
                    if (first[0], last[0], len(data)) != (150, 226, 50000):
                        raise AssertionError('RETR %r %r %d' % (first, last, len(data)))
                    r.cmd('NOOP')
                    r.cmd('PWD')
                if r.cmd('QUIT')[0] != 221:
                    raise AssertionError('no 221')
        except Exception as e:      # noqa: BLE001 - reported below
            errors.append('client %d: %r' % (i, e))

    def serve_while_stalled(self):
        idle = [Raw(self.srv.port) for _ in range(self.IDLE)]
        for r in idle:
            self.addCleanup(r.close)
        t0 = time.monotonic()
        errors = []
        threads = [threading.Thread(target=self.session, args=(i, errors))
                   for i in range(self.CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(errors, [])
        for r in idle:
            self.assertTrue(r.wait_closed(self.TIMEOUT + 4), 'an idle client was not timed out')
        self.assertLess(time.monotonic() - t0, self.TIMEOUT + 10)

        # The daily file has every line.
        daily = self.srv.file_log()
        self.assertEqual(daily.count('>> 221 Goodbye!'), self.CLIENTS)
        self.assertEqual(daily.count('timeout connection of user: '), self.IDLE)

    def assert_drop_reported(self, fd, at_least):
        with Raw(self.srv.port) as r:
            r.cmd('QUIT')
        tail = self.drain(fd)
        m = re.search(rb'\w+\(\d+\): (\d+) terminal log lines dropped\r?\n', tail)
        self.assertTrue(m, tail[:500])
        self.assertGreaterEqual(int(m.group(1)), at_least)
        self.assertIn(b'>> 221 Goodbye!', tail[m.end():])
        report = self.srv.sanitizer_report()
        self.assertIsNone(report, report)

    def test_a_full_pipe_blocks_nobody(self):
        rd, wr = os.pipe()
        self.addCleanup(os.close, rd)
        # A small pipe (four pages), so that a few hundred lines fill it.
        fcntl.fcntl(wr, getattr(fcntl, 'F_SETPIPE_SZ', 1031), 16384)
        self.start(wr)
        self.serve_while_stalled()
        self.assertTrue(self.drain(rd))
        self.assert_drop_reported(rd, 100)

    def test_a_paused_terminal_blocks_nobody(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        keep = os.dup(slave)        # the terminal stays, whoever closes theirs
        self.addCleanup(os.close, keep)
        self.start(slave)
        self.drain(master)
        termios.tcflow(keep, termios.TCOOFF)     # what Ctrl-S does
        self.serve_while_stalled()
        termios.tcflow(keep, termios.TCOON)      # Ctrl-Q
        self.drain(master)
        self.assert_drop_reported(master, 500)


if __name__ == '__main__':
    unittest.main()
