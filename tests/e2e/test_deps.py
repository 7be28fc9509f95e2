"""tools/deps.sh on a machine that seems to have almost nothing: a PATH of
a few fakes and a package query that knows no package. As root it runs
apt-get (a fake that records its arguments); as another user it prints the
one sudo line and fails."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import REPO

SCRIPT = os.path.join(REPO, 'tools', 'deps.sh')
BASH = shutil.which('bash') or '/bin/bash'


def write_exe(path, text):
    with open(path, 'w') as f:
        f.write(text)
    os.chmod(path, 0o755)


class DepsTest(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='dovra-deps-')
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)
        self.bin = os.path.join(self.dir, 'bin')
        os.mkdir(self.bin)
        self.record = os.path.join(self.dir, 'apt-get.args')
        # A copy, so that another user can run it wherever the tree lies.
        self.script = os.path.join(self.dir, 'deps.sh')
        shutil.copy(SCRIPT, self.script)
        os.chmod(self.script, 0o755)
        # Installed: cmake, make, curl, openssl and the package libgtest-dev.
        for name in ('cmake', 'make', 'curl', 'openssl'):
            write_exe(os.path.join(self.bin, name), '#!/bin/sh\nexit 0\n')
        self.query = os.path.join(self.dir, 'dpkg-query')
        write_exe(self.query, '#!/bin/sh\n'
                  'for a; do last=$a; done\n'
                  'if [ "$last" = libgtest-dev ]; then printf "install ok installed"; exit 0; fi\n'
                  'echo "dpkg-query: no packages found matching $last" >&2; exit 1\n')
        write_exe(os.path.join(self.bin, 'apt-get'),
                  '#!/bin/sh\necho "$@" >> %s\nexit 0\n' % self.record)

    def run_deps(self, *groups, as_nobody=False):
        env = {'PATH': self.bin, 'DOVRA_DPKG_QUERY': self.query}
        cmd = [BASH, self.script] + list(groups)
        if as_nobody:
            cmd = [shutil.which('setpriv'), '--reuid', '65534', '--regid', '65534', '--clear-groups'] + cmd
        return subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              universal_newlines=True, timeout=30)

    def recorded(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return f.read().splitlines()

    def test_installs_what_is_missing_as_root(self):
        if os.geteuid() != 0:
            self.skipTest('apt-get is run only as root')
        r = self.run_deps('run', 'test', 'fuzz')
        calls = self.recorded()
        self.assertEqual(len(calls), 2, r.stdout)
        self.assertIn('update', calls[0].split())
        self.assertTrue(calls[1].endswith(
            'install -y -qq --no-install-recommends '
            'g++ libssl-dev python3 wget lftp haproxy fail2ban systemd dpkg rclone ncftp tnftp busybox iproute2 '
            'nodejs npm lintian groff-base man-db clang '
            'libclang-rt-14-dev'), calls[1])
        # The fake installs nothing, so the second look still finds it missing.
        self.assertNotEqual(r.returncode, 0)
        self.assertIn('still missing after apt-get', r.stdout)

    def test_other_user_gets_the_sudo_line(self):
        if os.geteuid() == 0:
            if not shutil.which('setpriv'):
                self.skipTest('needs setpriv to run as another user')
            os.chmod(self.bin, 0o755)
            r = self.run_deps('run', 'test', as_nobody=True)
        else:
            r = self.run_deps('run', 'test')
        self.assertEqual(r.returncode, 1, r.stdout)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[-1], 'sudo apt-get update && sudo apt-get install -y --no-install-recommends '
                         'g++ libssl-dev python3 wget lftp haproxy fail2ban systemd dpkg rclone ncftp tnftp '
                         'busybox iproute2 nodejs npm lintian groff-base man-db',
                         r.stdout)
        self.assertEqual(self.recorded(), [])

    def test_nothing_missing_is_silent(self):
        for name in ('g++',):
            write_exe(os.path.join(self.bin, name), '#!/bin/sh\nexit 0\n')
        write_exe(self.query, '#!/bin/sh\nprintf "install ok installed"\n')
        r = self.run_deps('run')
        self.assertEqual((r.returncode, r.stdout), (0, ''))
        self.assertEqual(self.recorded(), [])

    def test_run_group_brings_the_banners_curl(self):
        # make run's banner offers a curl line; make run alone must bring it.
        write_exe(os.path.join(self.bin, 'g++'), '#!/bin/sh\nexit 0\n')
        os.unlink(os.path.join(self.bin, 'curl'))
        r = self.run_deps('run')
        self.assertIn('deps.sh: missing: curl', r.stdout)

    def test_run_group_brings_openssl_for_the_demo_certificate(self):
        write_exe(os.path.join(self.bin, 'g++'), '#!/bin/sh\nexit 0\n')
        os.unlink(os.path.join(self.bin, 'openssl'))
        r = self.run_deps('run')
        self.assertIn('deps.sh: missing: openssl', r.stdout)

    def test_unknown_group_is_refused(self):
        r = self.run_deps('run', 'tset')
        self.assertEqual(r.returncode, 2)
        self.assertIn("unknown group 'tset'", r.stdout)
        self.assertEqual(self.recorded(), [])

    def test_every_probe_of_the_table_is_well_formed(self):
        r = subprocess.run([BASH, SCRIPT, '--list'], stdout=subprocess.PIPE,
                           universal_newlines=True, timeout=30)
        self.assertEqual(r.returncode, 0)
        rows = [line.split() for line in r.stdout.splitlines()]
        self.assertTrue(rows)
        for row in rows:
            self.assertEqual(len(row), 3, row)
            self.assertIn(row[1].split(':', 1)[0], ('cmd', 'file', 'pkg'), row)


if __name__ == '__main__':
    unittest.main()
