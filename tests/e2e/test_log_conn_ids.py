"""Log lines that name their connection (log_conn_ids) and client bytes
that are not UTF-8 in the log: two parallel sessions told apart by
"[#id]", the id in the "new connection" and time-out lines, fail2ban's
filter over such a log, and the lines as before with the setting absent."""

import os
import re
import shutil
import subprocess
import unittest

from harness import REPO, DovraCase, Raw, Server, needs_clients, wait_until

FILTER = os.path.join(REPO, 'contrib', 'fail2ban', 'dovrad-filter.conf')


def raw_log(srv):
    """The daily files as bytes."""
    out = b''
    for name in sorted(os.listdir(srv.logdir)):
        with open(os.path.join(srv.logdir, name), 'rb') as f:
            out += f.read()
    return out


class ConnIds(DovraCase):
    CONFIG = {'log_conn_ids': 1, 'audit_log': 1, 'login_fail_delay': 0}
    USERS = {'alice': 'secret', 'bob': None}

    def test_two_parallel_sessions_are_told_apart(self):
        a = self.raw()
        b = self.raw()
        # Interleaved, so that their lines mix in the log.
        for step in range(3):
            a.cmd('USER alice' if step == 0 else 'NOOP a%d' % step)
            b.cmd('USER bob' if step == 0 else 'NOOP b%d' % step)
        a.cmd('PASS secret')
        a.cmd('QUIT')
        b.cmd('QUIT')
        self.srv.wait_log(r'\[#\d+\]conn_sendmsg\(\d+\): >> 221', 5)
        wait_until(lambda: raw_log(self.srv).count(b'>> 221') == 2, 5)
        text = raw_log(self.srv).decode()
        news = re.findall(r'^\d\d:\d\d:\d\d \[server\]\[#(\d+)\]\w+\(\d+\): new connection \d+ from 127\.0\.0\.1,',
                          text, re.M)
        self.assertEqual(len(news), 2, text)
        self.assertNotEqual(news[0], news[1])
        per_id = {}
        for i in news:
            # grep '#<id>]' shows one session, whole.
            per_id[i] = [l for l in text.splitlines() if '#%s]' % i in l]
        first, second = (per_id[i] for i in news)
        self.assertTrue(any('<< USER alice' in l for l in first))
        self.assertFalse(any('bob' in l for l in first), first)
        self.assertTrue(any('<< USER bob' in l for l in second))
        self.assertFalse(any('alice' in l for l in second), second)
        for lines, mine, other in ((first, 'a', 'b'), (second, 'b', 'a')):
            self.assertEqual([l.split('<< NOOP ')[1] for l in lines if '<< NOOP' in l], [mine + '1', mine + '2'])
            self.assertTrue(any('>> 221' in l for l in lines))
        self.assertTrue(any(re.search(r'\[audit\]|login alice from', l) for l in first))
        # Every line of a connection's thread names it, on the terminal too.
        self.assertRegex(self.srv.log(), r'(?m)^\[#%s\]conn_command\(\d+\): << USER alice$' % news[0])
        # A later connection gets a new id.
        c = self.raw()
        c.cmd('QUIT')
        third = self.srv.wait_log(r'\[#(\d+)\]\w+\(\d+\): new connection', 5, start=0)
        ids = [int(x) for x in re.findall(r'\[#(\d+)\]\w+\(\d+\): new connection', self.srv.log())]
        self.assertEqual(len(set(ids)), len(ids))
        self.assertTrue(third)

    def test_the_timeout_line_names_its_connection(self):
        srv = Server(config={'log_conn_ids': 1, 'conn_timeout': 1})
        self.addCleanup(srv.cleanup)
        srv.start()
        with Raw(srv.port) as r:
            m = srv.wait_log(r'\[#(\d+)\]\w+\(\d+\): new connection', 5)
            self.assertTrue(r.wait_closed(10))
            srv.wait_log(r'\[#%s\]\w+\(\d+\): timeout connection of user: ' % m.group(1), 5)

    @needs_clients('fail2ban-regex')
    def test_fail2ban_filter_reads_lines_with_ids(self):
        fails = []
        for source in ('127.0.0.1', '127.0.0.7'):
            with Raw(self.srv.port, source=source) as r:
                r.cmd('USER alice')
                r.cmd('PASS nope')
                fails.append(source)
                r.cmd('QUIT')
        wait_until(lambda: raw_log(self.srv).count(b'login failed') == 2, 5)
        self.assertRegex(raw_log(self.srv).decode(), r'\]\[#\d+\]\w+\(\d+\): login failed for alice from')
        logs = [os.path.join(self.srv.logdir, n) for n in sorted(os.listdir(self.srv.logdir))]
        p = subprocess.run([shutil.which('fail2ban-regex'), '-o', 'ip', logs[0], FILTER],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout.decode())
        self.assertEqual(p.stdout.decode().split(), fails, p.stdout.decode())


class ConnIdsAbsent(DovraCase):
    """log_conn_ids absent: the lines as they have always been, and client
    bytes that are not UTF-8 escaped like control bytes (always)."""

    USERS = {'alice': 'secret'}

    def test_lines_without_ids_and_no_raw_bytes(self):
        r = self.raw()
        r.login('alice', 'secret')
        # Telnet IAC IP IAC DM before ABOR, as lftp and ftplib send it, and
        # a Latin-1 name.
        r.send(b'\xff\xf4\xff\xf2NOOP\r\n')
        r.reply()
        r.cmd('OPTS UTF8 OFF')      # so that the name is not converted first
        r.cmd(b'SIZE caf\xe9')
        r.cmd('QUIT')
        self.srv.wait_log(r'>> 221', 5)
        wait_until(lambda: b'>> 221' in raw_log(self.srv), 5)
        data = raw_log(self.srv)
        data.decode('utf-8')        # valid UTF-8 throughout: grep reads it as text
        self.assertNotIn(b'\xff', data)
        self.assertNotIn(b'\xe9', data)
        self.assertIn(b'<< \\xff\\xf4\\xff\\xf2NOOP', data)
        self.assertIn(b'<< SIZE caf\\xe9', data)
        self.assertNotIn(b'[#', data)
        self.assertRegex(data.decode(), r'(?m)^\d\d:\d\d:\d\d \[server\]\w+\(\d+\): new connection \d+ from ')
        self.assertRegex(data.decode(), r'(?m)^\d\d:\d\d:\d\d \[conn\]conn_command\(\d+\): << USER alice$')
        self.assertRegex(self.srv.log(), r'(?m)^conn_command\(\d+\): << USER alice$')


if __name__ == '__main__':
    unittest.main()
