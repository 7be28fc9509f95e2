"""make install: what lands where, the unit file pointing at the installed
paths, an operator's config.xml surviving a reinstall, and the shipped
example configuration actually serving once its paths are filled in."""

import ftplib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import Server, needs_clients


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
        for rel in ('bin/dovrad', 'bin/dovrad-passwd'):
            self.assertTrue(os.access(os.path.join(prefix, rel), os.X_OK), rel)
        conf = os.path.join(prefix, 'etc/dovrad/config.xml')
        self.assertTrue(os.path.isfile(os.path.join(prefix, 'share/doc/dovrad/config.xml')))
        for rel in ('dovrad-filter.conf', 'dovrad-jail.conf'):
            self.assertTrue(os.path.isfile(os.path.join(prefix, 'share/doc/dovrad/fail2ban', rel)))

        with open(os.path.join(prefix, 'lib/systemd/system/dovrad.service')) as f:
            unit = f.read()
        self.assertNotIn('@', unit)
        self.assertIn('ExecStart=%s/bin/dovrad\n' % prefix, unit)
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
        self.assertIn('ExecStart=/usr/bin/dovrad\n', unit)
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


def _lines(f):
    out = []
    f.retrlines('LIST', out.append)
    return out


if __name__ == '__main__':
    unittest.main()
