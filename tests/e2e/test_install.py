"""make install: what lands where, the unit file pointing at the installed
paths, an operator's config.xml surviving a reinstall, the shipped example
configuration actually serving once its paths are filled in, and make install
without the rights to write its prefix."""

import ftplib
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import REPO, Server, make_env, needs_clients


def cmake_install(prefix, destdir=None):
    env = dict(os.environ)
    if destdir:
        env['DESTDIR'] = destdir
    return subprocess.run(['cmake', '--install', os.environ['DOVRA_BUILD'], '--prefix', prefix],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                          timeout=60)


@needs_clients('cmake')
@unittest.skipUnless(os.environ.get('DOVRA_BUILD'), 'needs DOVRA_BUILD (run it through CTest)')
class InstallTest(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='dovra-install-')
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_layout_unit_paths_and_kept_config(self):
        prefix = os.path.join(self.dir, 'opt')
        r = cmake_install(prefix)
        self.assertEqual(r.returncode, 0, r.stdout)
        for rel in ('sbin/dovrad', 'bin/dovrad-passwd'):
            self.assertTrue(os.access(os.path.join(prefix, rel), os.X_OK), rel)
        # The manual pages, compressed, in the sections they name.
        for rel in ('man8/dovrad.8.gz', 'man8/dovrad-passwd.8.gz', 'man5/dovrad-config.xml.5.gz'):
            with gzip.open(os.path.join(prefix, 'share/man', rel), 'rt') as f:
                self.assertTrue(f.read().startswith('.\\" '), rel)
        for rel in ('copyright', 'changelog.gz', 'README.md', 'docs/configuration.md'):
            self.assertTrue(os.path.isfile(os.path.join(prefix, 'share/doc/dovrad', rel)), rel)
        conf = os.path.join(prefix, 'etc/dovrad/config.xml')
        self.assertTrue(os.path.isfile(os.path.join(prefix, 'share/doc/dovrad/config.xml')))
        for rel in ('dovrad-filter.conf', 'dovrad-jail.conf'):
            self.assertTrue(os.path.isfile(os.path.join(prefix, 'share/doc/dovrad/fail2ban', rel)))

        with open(os.path.join(prefix, 'lib/systemd/system/dovrad.service')) as f:
            unit = f.read()
        # Every install path filled in (system call sets such as
        # @system-service are the unit's own).
        self.assertIsNone(re.search(r'@[A-Z_]+@', unit), unit)
        self.assertIn('ExecStart=%s/sbin/dovrad\n' % prefix, unit)
        self.assertIn('WorkingDirectory=%s/etc/dovrad\n' % prefix, unit)
        user = re.search(r'^User=(\S+)$', unit, re.M)
        self.assertTrue(user and user.group(1) != 'root')

        # An operator's edit survives the next install.
        with open(conf, 'a') as f:
            f.write('<!-- edited -->\n')
        r = cmake_install(prefix)
        self.assertEqual(r.returncode, 0, r.stdout)
        with open(conf) as f:
            self.assertTrue(f.read().endswith('<!-- edited -->\n'))

    def test_usr_prefix_keeps_configuration_in_etc(self):
        stage = os.path.join(self.dir, 'stage')
        r = cmake_install('/usr', destdir=stage)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertTrue(os.path.isfile(os.path.join(stage, 'etc/dovrad/config.xml')))
        self.assertFalse(os.path.exists(os.path.join(stage, 'usr/etc')))
        with open(os.path.join(stage, 'usr/lib/systemd/system/dovrad.service')) as f:
            unit = f.read()
        self.assertIn('ExecStart=/usr/sbin/dovrad\n', unit)
        self.assertIn('WorkingDirectory=/etc/dovrad\n', unit)

    def test_example_configuration_serves(self):
        # The shipped example with only its paths and port replaced must
        # parse and serve: a comment in the wrong place, or a stray blank in
        # a value, would silently leave every key at its default.
        src = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__)))), 'contrib', 'config.xml')
        with open(src) as f:
            text = f.read()
        self.assertIn('<server_root>/srv/dovrad</server_root>', text)
        text = (text.replace('/srv/dovrad', '@ROOT@')
                    .replace('<server_port>2121<', '<server_port>@PORT@<')
                    .replace('/var/log/dovrad', '@LOGS@'))
        with Server(users={'anonymous': None}, config_xml=text,
                    files={'anonymous/hello.txt': b'hi\n'}) as srv:
            f = ftplib.FTP()
            f.connect(srv.host, srv.port, timeout=5)
            f.login()
            names = [line.split()[-1] for line in _lines(f)]
            self.assertIn('hello.txt', names)
            f.quit()
            self.assertTrue(srv.file_log(), 'the example turns the daily file on')


@needs_clients('make')
class InstallRightsTest(unittest.TestCase):

    def test_a_prefix_it_cannot_write_is_named_with_the_sudo_line(self):
        # Before any build: the user learns at once why and what to run.
        top = tempfile.mkdtemp(prefix='dovra-install-rights-')
        self.addCleanup(shutil.rmtree, top, True)
        os.chmod(top, 0o755)
        locked = os.path.join(top, 'locked')
        os.mkdir(locked, 0o555)
        prefix = os.path.join(locked, 'opt', 'dovrad')
        build = os.path.join(top, 'build')
        cmd = ['make', '--no-print-directory', 'install', 'PREFIX=' + prefix, 'B=' + build]
        if os.geteuid() == 0:
            if not shutil.which('setpriv'):
                self.skipTest('needs setpriv to run as another user')
            cmd = ['setpriv', '--reuid', '65534', '--regid', '65534', '--clear-groups'] + cmd
        r = subprocess.run(cmd, cwd=REPO, env=make_env(), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, universal_newlines=True, timeout=60)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertIn('make install: %s is not writable for ' % locked, r.stdout)
        self.assertIn('  sudo make install PREFIX=%s\n' % prefix, r.stdout)
        self.assertNotIn('CMake Error', r.stdout)
        self.assertEqual(os.listdir(locked), [])
        self.assertFalse(os.path.exists(build), 'nothing is built first')


def _lines(f):
    out = []
    f.retrlines('LIST', out.append)
    return out


if __name__ == '__main__':
    unittest.main()
