"""The shipped systemd unit keeps its exposure score from `systemd-analyze
security` below 2.5 (tools/check-unit.sh, also `make check-unit`), and
grants nothing but the capability to bind port 21."""

import os
import re
import subprocess
import unittest

from harness import REPO, needs_clients

UNIT = os.path.join(REPO, 'contrib', 'dovrad.service')
CHECK = os.path.join(REPO, 'tools', 'check-unit.sh')


@needs_clients('systemd-analyze')
class UnitSecurity(unittest.TestCase):

    def test_score_below_the_bound(self):
        p = subprocess.run([CHECK], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           universal_newlines=True, timeout=120)
        print(p.stdout.strip())
        self.assertEqual(p.returncode, 0, p.stdout)
        m = re.search(r'Overall exposure level for dovrad.service: ([0-9.]+)', p.stdout)
        self.assertIsNotNone(m, p.stdout)
        self.assertLess(float(m.group(1)), 2.5)

    def test_a_weaker_unit_fails_the_check(self):
        # The check must be able to fail: the unit without its system call
        # filter and namespace options scores above the bound.
        with open(UNIT) as f:
            text = f.read()
        weak = '\n'.join(l for l in text.splitlines()
                         if not re.match(r'(SystemCall|Restrict|Protect|Private|Memory|Lock)', l))
        path = os.path.join(os.environ.get('TMPDIR', '/tmp'), 'dovrad-weak-%d.service' % os.getpid())
        with open(path, 'w') as f:
            f.write(weak)
        self.addCleanup(os.unlink, path)
        p = subprocess.run([CHECK, path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           universal_newlines=True, timeout=120)
        self.assertEqual(p.returncode, 1, p.stdout)

    def test_only_the_bind_capability(self):
        with open(UNIT) as f:
            text = f.read()
        self.assertIn('\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\n', text)
        self.assertIn('\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n', text)
        self.assertRegex(text, r'\nTasksMax=\d+\n')


if __name__ == '__main__':
    unittest.main()
