"""Listings that a client turns against the server: wildcard patterns made
to cost a backtracking matcher minutes of CPU, and names holding CR or LF
that would add forged lines to a listing.

The CPU bound is on the server process's own CPU time (/proc), with a
generous margin; speed itself is a benchmark figure (bench/wildcards.py).
"""

import os
import unittest

import ftpdata
from harness import DovraCase

ENTRIES = 20000


def cpu_seconds(pid):
    """User plus system CPU time of the process, in seconds."""
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def pathological(size):
    """"*[*[*[..." of size bytes: no "]", so every "[" is a list without end."""
    return ('*[' * size)[:size]


class PathologicalPatterns(DovraCase):
    CONFIG = {'extended_commands': 1}

    def setUp(self):
        super().setUp()
        many = self.srv.path('alice/many')
        os.makedirs(many)
        for i in range(ENTRIES):
            os.close(os.open(os.path.join(many, 'file-%06d.txt' % i), os.O_CREAT | os.O_WRONLY, 0o644))

    def test_patterns_cost_little_cpu_and_match_as_wildcards_do(self):
        r = self.raw()
        r.login('alice', 'secret')
        patterns = [pathological(1024)] * 4 + [   # longer than any name: nothing
            pathological(255),
            '*a' * 127 + 'b',
            '*?' * 127,                     # matches every name of 127+ bytes only
            '*[!x][!x]*[0-9]' * 15,
        ]
        # The longest argument a line carries is 1,024 bytes: the pattern
        # alone, in the directory.
        self.assertEqual(r.cmd('CWD many')[0], 250)
        before = cpu_seconds(self.srv.pid)
        for pattern in patterns:
            data, first, last = ftpdata.listing(r, pattern, verb='NLST')
            self.assertEqual(first[0], 150, pattern[:20])
            self.assertEqual(last[:2], (226, 'list ok.'), pattern[:20])
            self.assertEqual(data, b'', pattern[:20])
        spent = cpu_seconds(self.srv.pid) - before
        print('server CPU for %d pattern listings of %d entries: %.2f s' % (len(patterns), ENTRIES, spent))
        # A backtracking matcher spends seconds on the first pattern alone.
        self.assertLess(spent, 1.5, 'server CPU for %d listings of %d entries' % (len(patterns), ENTRIES))

        # The matcher still matches.
        for pattern, names in [
                ('file-00001[0-2].t?t', [b'file-000010.txt', b'file-000011.txt', b'file-000012.txt']),
                ('*9999.txt', [b'file-009999.txt', b'file-019999.txt']),
                ('[!f]*', [])]:
            data, _, last = ftpdata.listing(r, pattern, verb='NLST')
            self.assertEqual(last[0], 226)
            self.assertEqual(sorted(data.split(b'\r\n'))[1:] if data else [], names, pattern)


class LineBreaksInNames(DovraCase):
    CONFIG = {'extended_commands': 1}
    FORGED = 'x\r\n-rwxrwxrwx 0001        0        0        1 Jan 01  2024 forged'

    def setUp(self):
        super().setUp()
        home = self.srv.path('alice')
        for name in ('plain.txt', self.FORGED, 'lf\nonly', 'cr\ronly'):
            with open(os.path.join(home, name), 'wb') as f:
                f.write(b'1')

    def test_every_listing_leaves_them_out_and_says_how_many(self):
        r = self.raw()
        r.login('alice', 'secret')
        start = len(self.srv.log())
        want = {'LIST': b'-', 'NLST': b'plain.txt', 'MLSD': b'type=file;size=1;'}
        for verb, prefix in want.items():
            data, first, last = ftpdata.listing(r, verb=verb)
            self.assertEqual((first[0], last[0]), (150, 226), verb)
            lines = data.split(b'\r\n')
            self.assertEqual(lines[-1], b'', verb)
            self.assertEqual(len(lines[:-1]), 1, (verb, data))
            self.assertTrue(lines[0].startswith(prefix), (verb, data))
            self.assertTrue(lines[0].endswith(b'plain.txt'), (verb, data))
        # With a pattern too, which the names match.
        data, _, _ = ftpdata.listing(r, '*', verb='NLST')
        self.assertEqual(data, b'plain.txt\r\n')
        log = self.srv.log()[start:]
        self.assertEqual(log.count('left 3 names with line breaks out of the listing of'), 4, log)


if __name__ == '__main__':
    unittest.main()
