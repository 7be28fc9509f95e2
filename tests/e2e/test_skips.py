"""One way for a test to need a client program: missing, it is skipped and
run.py exits 77 (CTest's "not run") with the reason; in CI it fails."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import HERE

MODULE = '''
import unittest
from harness import needs_clients

@needs_clients('dovra-no-such-client')
class NeedsMissing(unittest.TestCase):
    def test_a(self):
        pass
    def test_b(self):
        pass

class Plain(unittest.TestCase):
    @needs_clients('dovra-no-such-client')
    def test_method(self):
        pass
    def test_plain(self):
        pass
'''


class SkipsTest(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='dovra-skips-')
        self.addCleanup(shutil.rmtree, self.dir, True)
        with open(os.path.join(self.dir, 'needs_missing.py'), 'w') as f:
            f.write(MODULE)

    def run_module(self, ci):
        env = dict(os.environ)
        env.pop('CI', None)
        if ci:
            env['CI'] = 'true'
        env['PYTHONPATH'] = os.pathsep.join((self.dir, HERE))
        env['DOVRA_SKIP_DIR'] = os.path.join(self.dir, 'skipped')
        return subprocess.run([sys.executable, os.path.join(HERE, 'run.py'), 'needs_missing'],
                              env=env, cwd=self.dir, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, universal_newlines=True, timeout=60)

    def test_skip_is_reported_outside_ci(self):
        r = self.run_module(ci=False)
        self.assertEqual(r.returncode, 77, r.stdout)
        line = 'needs_missing: 3 of 4 skipped: client not installed: dovra-no-such-client'
        self.assertIn(line, r.stdout)
        with open(os.path.join(self.dir, 'skipped', 'needs_missing.txt')) as f:
            self.assertIn(line, f.read())

    def test_missing_client_fails_in_ci(self):
        r = self.run_module(ci=True)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn('CI=true and client not installed: dovra-no-such-client', r.stdout)
        self.assertIn('test_method', r.stdout)
        self.assertFalse(os.path.exists(os.path.join(self.dir, 'skipped')))


if __name__ == '__main__':
    unittest.main()
