"""Password guessing slowed and bounded, read-only accounts, and the audit
trail: login_fail_delay, max_login_fails, login_timeout, read_only_users
and audit_log, each set and absent, and fail2ban's filter run over the log
that the server wrote.
"""

import os
import random
import re
import shutil
import socket
import struct
import subprocess
import threading
import time
import unittest

import ftpdata
from harness import REPO, DovraCase, Raw, Server, md5_hex, needs_clients
from test_transfer_core import pasv_small, sparse

FAIL2BAN_REGEX = shutil.which('fail2ban-regex')
FILTER = os.path.join(REPO, 'contrib', 'fail2ban', 'dovrad-filter.conf')
# Sparse, and far larger than the socket buffers of both ends (up to 4 MiB
# for the server's, a few KiB for the client's): a download cut off at the
# start can never have been sent whole.
BIG_SIZE = 64 * 1024 * 1024
SMALL = random.Random(142).randbytes(70000)


def wrong_pass(raw, password='wrong-guess'):
    """PASS with a wrong password; returns (reply, seconds it took)."""
    t0 = time.monotonic()
    reply = raw.cmd('PASS ' + password)
    return reply, time.monotonic() - t0


class LoginDelay(DovraCase):
    """login_fail_delay absent: each wrong password waits a second before its
    530, on its own connection only."""

    FILES = {'alice/data.bin': SMALL}

    def test_default_delay_on_the_wire_while_others_go_on(self):
        self.assertNotIn('login_fail_delay', self.srv.config)
        guesser = self.raw()
        self.assertEqual(guesser.cmd('USER alice')[0], 331)
        other = self.raw()
        other.login('alice', 'secret')

        result = {}

        def guess():
            result['reply'], result['took'] = wrong_pass(guesser)
            result['at'] = time.monotonic()
        t = threading.Thread(target=guess)
        start = time.monotonic()
        t.start()
        # Meanwhile the other session works at its usual pace.
        for _ in range(50):
            self.assertEqual(other.cmd('NOOP')[0], 200)
        data, first, last = ftpdata.retr(other, 'data.bin')
        self.assertEqual(md5_hex(data), md5_hex(SMALL))
        other_done = time.monotonic()
        t.join(10)
        self.assertEqual(result['reply'][2], b'530 not identified.\r\n')
        self.assertGreaterEqual(result['took'], 0.95)
        self.assertLess(result['took'], 5)
        self.assertLess(other_done, result['at'],
                        'the other session waited for the guess')
        print('\nwrong password answered after %.3f s; 50 NOOPs and a %d-byte RETR '
              'took %.3f s meanwhile' % (result['took'], len(SMALL), other_done - start))

        # A right password is not delayed, and the session goes on.
        t0 = time.monotonic()
        self.assertEqual(guesser.cmd('PASS secret')[0], 230)
        self.assertLess(time.monotonic() - t0, result['took'])

    def test_every_refused_pass_waits(self):
        # Before USER, and after a refused name: both are wrong passwords.
        r = self.raw()
        reply, took = wrong_pass(r)
        self.assertEqual((reply[2], took >= 0.95), (b'530 not identified.\r\n', True))
        self.assertEqual(r.cmd('USER no.such')[2], b'530 incorrect username.\r\n')
        reply, took = wrong_pass(r)
        self.assertEqual((reply[2], took >= 0.95), (b'530 not identified.\r\n', True))


class LoginDelaySet(unittest.TestCase):

    def measure(self, delay, tries):
        srv = Server(config={'login_fail_delay': delay})
        self.addCleanup(srv.cleanup)
        srv.start()
        with Raw(srv.port) as r:
            r.cmd('USER alice')
            took = [wrong_pass(r)[1] for _ in range(tries)]
            self.assertEqual(r.cmd('PASS secret')[0], 230)
        return took

    def test_off_and_longer(self):
        # 0: no wait at all; 8 guesses take far less than the 8 s a 1 s
        # delay would.
        self.assertLess(sum(self.measure(0, 8)), 4)
        took = self.measure(2, 1)
        self.assertGreaterEqual(took[0], 1.95)
        self.assertLess(took[0], 6)


class LoginDelayHoldsTheSlot(DovraCase):
    """A guesser that hangs up during the wait keeps its slot until the wait
    is over: one address gets max_conns_per_ip guesses per delay, however
    fast it reconnects."""

    CONFIG = {'login_fail_delay': 2, 'max_conns_per_ip': 2}

    def test_hanging_up_frees_nothing_early(self):
        for _ in range(2):
            with Raw(self.srv.port) as r:
                r.cmd('USER alice')
                r.send('PASS guess\r\n')
        t0 = time.monotonic()
        third = Raw(self.srv.port, greet=False)
        self.addCleanup(third.close)
        self.assertEqual(third.read_all(5), b'', 'a third connection was served during the wait')
        self.assertLess(time.monotonic() - t0, 1.5)
        # Once the waits are over the slots come back.
        self.assertTrue(self.srv.wait_alone(10))
        self.assertGreaterEqual(time.monotonic() - t0, 1.0)


class MaxLoginFails(DovraCase):
    CONFIG = {'max_login_fails': 3, 'login_fail_delay': 0}

    def test_closed_right_after_the_last_permitted_failure(self):
        r = self.raw()
        r.cmd('USER alice')
        for _ in range(2):
            self.assertEqual(r.cmd('PASS nope')[2], b'530 not identified.\r\n')
        # A login in between does not reset the count.
        self.assertEqual(r.cmd('PASS secret')[0], 230)
        self.assertEqual(r.cmd('NOOP')[0], 200)
        self.assertEqual(r.cmd('USER alice')[0], 331)
        self.assertEqual(r.cmd('PASS nope')[2], b'530 not identified.\r\n')
        self.assertEqual(r.read_all(timeout=5), b'', 'closed with nothing after the 530')
        self.srv.wait_log(r'closing connection from 127\.0\.0\.1 after 3 wrong passwords')
        self.assertTrue(self.srv.wait_alone(), 'the slot was not freed')

    def test_with_the_default_delay(self):
        srv = Server(config={'max_login_fails': 2})
        self.addCleanup(srv.cleanup)
        srv.start()
        with Raw(srv.port) as r:
            r.cmd('USER alice')
            t0 = time.monotonic()
            self.assertEqual(r.cmd('PASS a')[0], 530)
            self.assertEqual(r.cmd('PASS b')[0], 530)
            self.assertTrue(r.wait_closed(5))
            self.assertGreaterEqual(time.monotonic() - t0, 1.9)


class PassAfterLogin(DovraCase):
    """A PASS sent while logged in (scripts send one after every USER) keeps
    its 530 but is no failed login: no wait, no count toward the limit, no
    audit line for fail2ban to ban on."""

    USERS = {'bob': None, 'alice': 'secret'}
    CONFIG = {'max_login_fails': 3, 'audit_log': 1}   # the default delay of 1 s

    def test_three_times_and_the_session_stays(self):
        for user, password in (('bob', None), ('alice', 'secret')):
            with self.subTest(user=user):
                r = self.raw()
                r.login(user, password)
                t0 = time.monotonic()
                for _ in range(3):
                    self.assertEqual(r.cmd('PASS x')[2], b'530 not identified.\r\n')
                # Each refused guess before a login waits a second.
                self.assertLess(time.monotonic() - t0, 1.0, 'the PASS replies were delayed')
                self.assertEqual(r.cmd('NOOP')[0], 200, 'the session did not stay logged in')
                self.assertEqual(r.cmd('PASS %s' % (password or ''))[0], 230 if password else 530)
                self.assertEqual(r.cmd('PWD')[0], 257)
        self.srv.wait_log(r'login alice from 127\.0\.0\.1')
        self.assertNotIn('login failed', self.srv.log())
        self.assertNotIn('wrong passwords', self.srv.log())

    def test_before_the_login_they_still_count(self):
        r = self.raw()
        self.assertEqual(r.cmd('USER alice')[0], 331)
        for _ in range(3):
            r.send('PASS nope\r\n')
        self.assertTrue(r.wait_closed(10))
        self.srv.wait_log(r'closing connection from 127\.0\.0\.1 after 3 wrong passwords', 10)
        self.assertEqual(len(re.findall('login failed for alice', self.srv.log())), 3)


class MaxLoginFailsAbsent(DovraCase):
    CONFIG = {'login_fail_delay': 0}

    def test_never_closed(self):
        r = self.raw()
        r.cmd('USER alice')
        for _ in range(12):
            self.assertEqual(r.cmd('PASS nope')[0], 530)
        self.assertEqual(r.cmd('PASS secret')[0], 230)


class LoginTimeout(DovraCase):
    CONFIG = {'login_timeout': 2, 'login_fail_delay': 0}

    def test_not_logged_in_is_closed_like_an_idle_one(self):
        silent = self.raw()
        guesser = self.raw()
        guesser.cmd('USER alice')
        member = self.raw()
        member.login('alice', 'secret')
        start = time.monotonic()
        # Guessing keeps a connection busy but does not log it in.
        while time.monotonic() - start < 6:
            try:
                if guesser.cmd('PASS nope')[0] != 530:
                    break
            except (EOFError, OSError):
                break
            time.sleep(0.2)
        self.assertTrue(guesser.wait_closed(1))
        self.assertTrue(silent.wait_closed(1))
        self.assertLess(time.monotonic() - start, 6)
        self.assertEqual(member.cmd('NOOP')[0], 200, 'a logged-in client was closed')
        log = self.srv.log()
        self.assertIn('timeout connection of user: alice', log)
        self.assertIn('timeout connection of user: \n', log)
        member.cmd('QUIT')
        self.assertTrue(self.srv.wait_alone(), 'the slots were not freed')


class LoginTimeoutAbsent(DovraCase):

    def test_only_conn_timeout(self):
        r = self.raw()
        r.cmd('USER alice')
        self.assertFalse(r.wait_closed(3.5))
        self.assertEqual(r.cmd('PASS secret')[0], 230)


def snapshot(top):
    """Every entry below top: kind, bytes and modification time."""
    out = {}
    for base, dirs, files in os.walk(top):
        for name in dirs + files:
            p = os.path.join(base, name)
            st = os.lstat(p)
            if os.path.isdir(p):
                out[os.path.relpath(p, top)] = ('dir', st.st_mtime_ns)
            else:
                with open(p, 'rb') as f:
                    out[os.path.relpath(p, top)] = ('file', f.read(), st.st_mtime_ns)
    return out


class ReadOnly(DovraCase):
    USERS = {'anonymous': None, 'alice': 'secret', 'bob': None}
    CONFIG = {'read_only_users': 'anonymous, bob'}
    TREE = {'pub/a.txt': b'aaa\n', 'pub/sub/b.bin': SMALL, 'empty/.keep': b''}
    FILES = {'anonymous/' + k: v for k, v in TREE.items()}
    FILES.update({'bob/' + k: v for k, v in TREE.items()})
    FILES.update({'alice/' + k: v for k, v in TREE.items()})

    REFUSED = [
        ('APPE pub/a.txt', b'550 failed to open file.\r\n'),
        ('DELE pub/a.txt', b'550 failed.\r\n'),
        ('MKD new', b'550 failed.\r\n'),
        ('XMKD new', b'550 failed.\r\n'),
        ('RMD empty', b'550 failed.\r\n'),
        ('XRMD empty', b'550 failed.\r\n'),
        ('RNFR pub/a.txt', b'550 failed.\r\n'),
        ('RNTO pub/c.txt', b'550 failed.\r\n'),
        ('STOR pub/a.txt', b'550 failed to open file.\r\n'),
    ]

    def refused_everywhere(self, user, password=None):
        home = self.srv.path(user)
        os.remove(os.path.join(home, 'empty', '.keep'))
        before = snapshot(home)
        r = self.raw()
        r.login(user, password)
        # Without a data connection, and with one prepared: refused before
        # the data connection is used.
        self.assertEqual(r.cmd('STOR new.txt')[2], b'550 failed to open file.\r\n')
        data = ftpdata.pasv(r)
        data.settimeout(0.5)
        for line, reply in self.REFUSED:
            self.assertEqual(r.cmd(line)[2], reply, line)
        with self.assertRaises(socket.timeout):
            data.recv(1)        # nothing was sent on it, and it was not closed
        data.close()
        # Reading and moving about still work.
        self.assertEqual(r.cmd('CWD pub')[0], 250)
        got, first, last = ftpdata.retr(r, 'sub/b.bin')
        self.assertEqual((last[0], md5_hex(got)), (226, md5_hex(SMALL)))
        lines, first, last = ftpdata.listing(r)
        self.assertIn(b'a.txt', lines)
        self.assertEqual(r.cmd('SIZE a.txt')[2], b'213 4\r\n')
        self.assertEqual(snapshot(home), before)

    def test_listed_accounts_are_refused_every_writing_command(self):
        self.refused_everywhere('anonymous')
        self.refused_everywhere('bob')

    def test_other_accounts_still_write(self):
        r = self.raw()
        r.login('alice', 'secret')
        self.assertEqual(r.cmd('MKD new')[0], 257)
        self.assertEqual(ftpdata.store(r, 'new/x.bin', b'xyz')[1][0], 226)
        self.assertEqual(r.cmd('RNFR new/x.bin')[0], 350)
        self.assertEqual(r.cmd('RNTO new/y.bin')[0], 250)
        self.assertEqual(r.cmd('DELE new/y.bin')[0], 250)
        self.assertEqual(r.cmd('RMD new')[0], 250)

    def test_a_new_user_leaves_read_only(self):
        r = self.raw()
        r.login('anonymous')
        self.assertEqual(r.cmd('MKD new')[2], b'550 failed.\r\n')
        r.login('alice', 'secret')
        self.assertEqual(r.cmd('MKD new')[0], 257)


class ReadOnlyExtended(ReadOnly):
    """With the extended command set, MFMT is a writing command too."""
    CONFIG = {'read_only_users': 'anonymous, bob', 'extended_commands': 1}
    REFUSED = ReadOnly.REFUSED + [('MFMT 20200102030405 pub/a.txt', b'550 failed.\r\n')]

    def test_other_accounts_still_write(self):
        r = self.raw()
        r.login('alice', 'secret')
        self.assertEqual(r.cmd('MFMT 20200102030405 pub/a.txt')[0], 213)


class ReadOnlyAll(ReadOnly):
    CONFIG = {'read_only_users': '*'}

    def test_other_accounts_still_write(self):
        self.refused_everywhere('alice', 'secret')

    def test_a_new_user_leaves_read_only(self):
        pass


class ReadOnlyAbsent(DovraCase):
    def test_everyone_writes(self):
        r = self.raw()
        r.login('anonymous')
        self.assertEqual(r.cmd('MKD new')[0], 257)
        self.assertEqual(ftpdata.store(r, 'new/x.bin', b'xyz')[1][0], 226)
        self.assertEqual(r.cmd('DELE new/x.bin')[0], 250)


def audit_lines(text):
    """The messages of the audit lines in a daily log file."""
    out = []
    for line in text.splitlines():
        m = re.match(r'^\d\d:\d\d:\d\d \[audit\]audit\(\d+\): (.*)$', line)
        if m:
            out.append(m.group(1))
    return out


def rst_close(sock):
    """Closes with a reset rather than an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    sock.close()


class Audit(DovraCase):
    CONFIG = {'audit_log': 1, 'login_fail_delay': 0}
    FILES = {'alice/pub/a.bin': SMALL}

    def setUp(self):
        super().setUp()
        sparse(self.srv.path('alice/big.bin'), BIG_SIZE)

    def test_exact_lines_and_no_password(self):
        r = self.raw()
        r.cmd('USER alice')
        r.cmd('PASS wrong-guess-17')
        r.login('alice', 'secret')
        data, _, last = ftpdata.retr(r, '/pub/a.bin')
        self.assertEqual(len(data), len(SMALL))
        self.assertEqual(r.cmd('MKD in')[0], 257)
        self.assertEqual(ftpdata.store(r, 'in/b.bin', SMALL[:5000])[1][0], 226)
        self.assertEqual(ftpdata.store(r, 'in/b.bin', b'+' * 10, verb='APPE')[1][0], 226)
        # A download the client breaks off, and an upload it resets.
        sock = pasv_small(r)
        self.assertEqual(r.cmd('RETR big.bin')[0], 150)
        sock.recv(1000)
        rst_close(sock)
        self.assertEqual(r.reply()[0], 426)
        sock = ftpdata.pasv(r)
        self.assertEqual(r.cmd('STOR in/cut.bin')[0], 150)
        sock.sendall(b'x' * 3000)
        time.sleep(0.2)
        rst_close(sock)
        self.assertEqual(r.reply()[0], 426)
        # Names as sent, escaped; the address is the client's. A refused
        # name leaves a logged-in session logged in, and a PASS then is no
        # failed login: these come before any login.
        fresh = self.raw()
        fresh.cmd(b'USER bad\x1b[2Kname')
        fresh.cmd('PASS other-secret-99')
        fresh.cmd('USER x from 10.9.9.9')
        fresh.cmd('PASS other-secret-99')
        # The line follows the 530 on the other session's thread: wait for it,
        # so that the next session's lines come after it in the file.
        self.srv.wait_log(r'login failed for x from 10\.9\.9\.9 from 127\.0\.0\.1')
        r.cmd('USER ghost')
        r.cmd('PASS other-secret-99')
        r.login('anonymous')
        r.cmd('QUIT')
        r.read_all()
        self.srv.wait_log(r'Goodbye')
        ms = r'\d+ ms'
        want = [
            'login failed for alice from 127.0.0.1',
            'login alice from 127.0.0.1',
            'sent /pub/a.bin %d bytes in %s to alice at 127.0.0.1: complete' % (len(SMALL), ms),
            'received /in/b.bin 5000 bytes in %s from alice at 127.0.0.1: complete' % ms,
            'received /in/b.bin 10 bytes in %s from alice at 127.0.0.1: complete' % ms,
            r'sent /big.bin \d+ bytes in %s to alice at 127.0.0.1: incomplete' % ms,
            r'received /in/cut.bin \d+ bytes in %s from alice at 127.0.0.1: incomplete' % ms,
            r'login failed for bad\\x1b\[2Kname from 127.0.0.1',
            'login failed for x from 10.9.9.9 from 127.0.0.1',
            'login failed for ghost from 127.0.0.1',
            'login anonymous from 127.0.0.1',
        ]
        got = audit_lines(self.srv.file_log())
        self.assertEqual(len(got), len(want), '\n'.join(got))
        for g, w in zip(got, want):
            if '\\d' in w or '\\[' in w:
                self.assertRegex(g, '^' + w + '$')
            else:
                self.assertEqual(g, w)
        m = re.search(r'sent /big.bin (\d+) bytes', '\n'.join(got))
        self.assertLess(int(m.group(1)), BIG_SIZE)
        everything = self.srv.file_log() + self.srv.log()
        for secret in ('secret', 'wrong-guess-17', 'other-secret-99'):
            self.assertNotIn(secret, everything)

    @needs_clients('fail2ban-regex')
    def test_fail2ban_filter_matches_exactly_the_failed_logins(self):
        f2b = FAIL2BAN_REGEX
        fails = []
        for source in ('127.0.0.1', '127.0.0.5', '127.0.0.6'):
            with Raw(self.srv.port, source=source) as r:
                r.cmd('USER alice')
                for _ in range(2):
                    r.cmd('PASS nope')
                    fails.append(source)
                # Client text that looks like a failed login, in a name
                # (before the login: a PASS after it is no failed login)
                # and in a command line.
                r.cmd('USER z from 10.2.2.2')
                r.cmd('PASS nope')
                fails.append(source)
                r.login('alice', 'secret')
                r.cmd('NOOP login failed for alice from 10.1.1.1')
                r.cmd('QUIT')
        self.srv.wait_log(r'login failed for z from 10\.2\.2\.2 from 127\.0\.0\.6')
        logs = [os.path.join(self.srv.logdir, n) for n in sorted(os.listdir(self.srv.logdir))]
        self.assertEqual(len(logs), 1)
        p = subprocess.run([f2b, '-o', 'ip', logs[0], FILTER], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=120)
        out = p.stdout.decode()
        self.assertEqual(p.returncode, 0, out)
        self.assertEqual(out.split(), fails, out)
        p = subprocess.run([f2b, logs[0], FILTER], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=120)
        out = p.stdout.decode()
        self.assertRegex(out, r'Failregex: %d total' % len(fails))
        self.assertRegex(out, r'Date template hits:\s*\n.*\n\|\s+\[\d+\] ')


class AuditAbsent(DovraCase):
    CONFIG = {'login_fail_delay': 0}
    FILES = {'alice/pub/a.bin': SMALL}

    def test_no_audit_lines(self):
        r = self.raw()
        r.cmd('USER alice')
        r.cmd('PASS nope')
        r.login('alice', 'secret')
        ftpdata.retr(r, 'pub/a.bin')
        ftpdata.store(r, 'b.bin', b'b')
        r.cmd('QUIT')
        self.srv.wait_log(r'Goodbye')
        self.assertEqual(audit_lines(self.srv.file_log()), [])


if __name__ == '__main__':
    unittest.main()
