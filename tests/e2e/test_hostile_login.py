"""Clients that try to fool the login: the audit trail and fail2ban, account
probing with USER, a log filled before any login, and a login that buys
time for guessing at another account.

The fail2ban cases run the shipped filter through fail2ban-regex over the
daily file the server wrote.
"""

import os
import re
import subprocess
import time
import unittest

from harness import DovraCase, Raw, needs_clients
from test_deploy_login import FAIL2BAN_REGEX, FILTER, audit_lines, wrong_pass
from tlsraw import TlsCase

# Each escaped to four bytes in a log line: 504 of them and " from 10.9.9.9"
# end a failed-login message at the logger's cut of 2,047 bytes, which once
# fell before the real address.
CONTROL = '\x1b' * 504


class RefusedUser(DovraCase):
    """A refused USER leaves no account behind for the next PASS."""
    CONFIG = {'login_fail_delay': 1, 'max_login_fails': 2, 'audit_log': 1}

    def test_pass_after_a_refused_name_is_a_failed_login(self):
        for refused in ('bad.name', 'ghost'):    # not a name; no home
            with self.subTest(refused):
                r = self.raw()
                self.assertEqual(r.cmd('USER alice')[0], 331)
                self.assertEqual(r.cmd('USER ' + refused)[0], 530)
                # alice's password, which the pending account once took.
                reply, took = wrong_pass(r, 'secret')
                self.assertEqual(reply[:2], (530, 'not identified.'))
                self.assertGreaterEqual(took, 0.9)
                self.srv.wait_log(r'login failed for %s from 127\.0\.0\.1' % re.escape(refused))
                # Counted: the second failure closes the connection.
                self.assertEqual(r.cmd('PASS secret')[:2], (530, 'not identified.'))
                self.assertTrue(r.wait_closed(5))

    def test_a_logged_in_session_stays_but_its_pass_checks_nothing(self):
        r = self.raw()
        r.login('alice', 'secret')
        self.assertEqual(r.cmd('USER bad.name')[:2], (530, 'incorrect username.'))
        self.assertEqual(r.cmd('PASS secret')[:2], (530, 'not identified.'))
        self.assertEqual(r.cmd('PWD')[0], 257)


@needs_clients('fail2ban-regex')
class Fail2banAttacks(DovraCase):
    """Names made to move the address out of the line, or to put another
    one at its end."""
    CONFIG = {'audit_log': 1, 'login_fail_delay': 0}

    def test_every_failure_counts_for_the_real_address_only(self):
        names = [
            CONTROL + ' from 10.9.9.9',
            CONTROL[:503] + 'abc from localhost',
            'x from 10.9.9.9',
            'localhost',
            'z' * 2000 + ' from 10.9.9.9',
        ]
        fails = 0
        with Raw(self.srv.port, source='127.0.0.7') as r:
            for name in names:
                r.cmd('USER alice')
                r.cmd('USER ' + name)
                self.assertEqual(r.cmd('PASS secret')[:2], (530, 'not identified.'), name[-20:])
                fails += 1
            # The right password, after all that, still logs in.
            r.login('alice', 'secret')
            r.cmd('QUIT')
        self.srv.wait_log(r'login alice from 127\.0\.0\.7')
        lines = [l for l in audit_lines(self.srv.file_log()) if l.startswith('login failed')]
        self.assertEqual(len(lines), fails)
        for line in lines:
            self.assertTrue(line.endswith(' from 127.0.0.7'), line)
            self.assertLessEqual(len(line), len('login failed for ') + 64 + 3 + len(' from 127.0.0.7'))
        self.assertIn('login failed for ' + '\\x1b' * 16 + '... from 127.0.0.7', lines)

        logs = [os.path.join(self.srv.logdir, n) for n in sorted(os.listdir(self.srv.logdir))]
        p = subprocess.run([FAIL2BAN_REGEX, '-o', 'ip', logs[0], FILTER], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=120)
        out = p.stdout.decode()
        self.assertEqual(p.returncode, 0, out)
        self.assertEqual(out.split(), ['127.0.0.7'] * fails, out)


class UniformUserReply(DovraCase):
    CONFIG = {'uniform_user_reply': 1, 'login_fail_delay': 1, 'audit_log': 1}

    def test_no_name_tells_whether_it_exists(self):
        r = self.raw()
        for name, shown in [('ghost', 'ghost'), ('bad.name', 'bad.name'), ('a' * 70, 'a' * 63),
                            ('tab\there', 'tab?here')]:
            self.assertEqual(r.cmd('USER ' + name)[:2], (331, 'password required for %s.' % shown))
            reply, took = wrong_pass(r, 'anything')
            self.assertEqual(reply[:2], (530, 'not identified.'))
            self.assertGreaterEqual(took, 0.9, name)
        # An account with a password answers the same way.
        self.assertEqual(r.cmd('USER alice')[:2], (331, 'password required for alice.'))
        # A refused name logs the session out, as any 331 does.
        r.login('alice', 'secret')
        self.assertEqual(r.cmd('USER bad.name')[0], 331)
        self.assertEqual(r.cmd('PWD')[:2], (530, 'please login with USER and PASS.'))
        self.srv.wait_log(r'login failed for tab\\x09here from')
        self.assertIn('login failed for ghost from 127.0.0.1', audit_lines(self.srv.file_log()))


class UniformUserReplyWithTlsRequired(TlsCase):
    """Where a password login needs TLS, an account with a password is
    refused at USER on a clear connection: so is every name without one."""
    CONFIG = {'uniform_user_reply': 1, 'tls_required': 1}

    def test_the_same_refusal_for_every_name(self):
        r = self.tls_raw()
        for name in ('alice', 'ghost', 'bad.name'):
            self.assertEqual(r.cmd('USER ' + name)[:2],
                             (530, 'TLS first: send AUTH TLS before you log in.'), name)
        r.starttls()
        self.assertEqual(r.cmd('USER ghost')[:2], (331, 'password required for ghost.'))


class UniformUserReplyAbsent(DovraCase):

    def test_refusals_keep_their_replies(self):
        r = self.raw()
        self.assertEqual(r.cmd('USER ghost')[:2], (530, 'user ghost does not exist.'))
        self.assertEqual(r.cmd('USER bad.name')[:2], (530, 'incorrect username.'))
        self.assertEqual(r.cmd('USER alice')[:2], (331, 'password required for alice.'))
        self.assertEqual(r.cmd('USER anonymous')[:2], (230, 'identified.'))


class PreLoginLogCap(DovraCase):
    CONFIG = {'login_fail_delay': 0}

    def log_size(self):
        return sum(os.path.getsize(os.path.join(self.srv.logdir, n)) for n in os.listdir(self.srv.logdir))

    def test_the_log_stops_growing_and_every_line_is_answered(self):
        r = self.raw()
        before = self.log_size()
        line = 'X' * 15 + ' ' + '\x01' * 1000       # 4,000 bytes once escaped
        n = 2000
        r.send((line + '\r\n') * n)
        for _ in range(n):
            self.assertEqual(r.reply()[0], 500)
        self.assertEqual(r.cmd('NOOP')[0], 530)
        grown = self.log_size() - before
        # 32 command lines and their replies, and the notice.
        print('log growth for %d lines before login: %d bytes' % (n, grown))
        self.assertLess(grown, 32 * (4200 + 200) + 1000)
        log = self.srv.file_log()
        self.assertEqual(log.count('<< XXXXXXXXXXXXXXX'), 32)
        self.assertEqual(log.count('further commands before login are not logged'), 1)
        # After a login every command is logged again.
        r.login('alice', 'secret')
        for i in range(40):
            r.cmd('NOOP %d' % i)
        self.srv.wait_log(r'<< NOOP 39')
        self.assertIn('<< NOOP 0\n', self.srv.log())


class LoginTimeoutAfterALogout(DovraCase):
    CONFIG = {'login_timeout': 1, 'login_fail_delay': 0}

    def test_a_login_buys_no_time_for_another_account(self):
        r = self.raw()
        r.login('anonymous')
        time.sleep(1.5)
        self.assertEqual(r.cmd('NOOP')[0], 200, 'a logged-in session was closed')
        # USER logs the session out: from now on the clock runs again.
        self.assertEqual(r.cmd('USER alice')[0], 331)
        start = time.monotonic()
        closed = False
        while time.monotonic() - start < 6:
            try:
                if r.cmd('PASS nope')[0] != 530:
                    break
            except (EOFError, OSError):
                closed = True
                break
            time.sleep(0.2)
        self.assertTrue(closed or r.wait_closed(1))
        self.assertLess(time.monotonic() - start, 4)
        self.assertIn('timeout connection of user: alice', self.srv.log())


if __name__ == '__main__':
    unittest.main()
