"""make deb and the package's life on this machine: its contents, then
install with dpkg, serve a file from the installed configuration (on a test
port) to curl as the dovrad account, remove (configuration, account and
server root stay), purge (the account goes), and the machine as it was.

Installing needs root. Runs of this test on one machine take turns through
a lock; a dovrad package that this test did not install is left alone."""

import fcntl
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from harness import REPO, Raw, make_env, _listening, free_port, needs_clients, wait_until

# In /tmp, which every machine (and a fresh chroot) has.
LOCK = '/tmp/dovra-deb-test.lock'
# Present while a package installed by this test may be on the machine.
MARKER = '/var/lib/dovra-deb-test'
GECOS = 'dovrad FTP server'


def sh(args, timeout=120, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=timeout, **kw)


def dpkg(*args):
    """dpkg, waiting while another package tool holds the lock."""
    deadline = time.monotonic() + 240
    while True:
        r = sh(['dpkg'] + list(args), timeout=240)
        if r.returncode == 0 or 'lock' not in r.stdout or time.monotonic() > deadline:
            return r
        time.sleep(2)


def package_status():
    r = sh(['dpkg-query', '-W', '-f', '${Status}', 'dovrad'])
    return r.stdout.strip() if r.returncode == 0 else ''


def user():
    try:
        return pwd.getpwnam('dovrad')
    except KeyError:
        return None


@needs_clients('make', 'cmake', 'cpack', 'dpkg', 'dpkg-deb', 'curl', 'setpriv')
class DebTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.build = tempfile.mkdtemp(prefix='dovra-deb-')
        r = sh(['make', '--no-print-directory', 'deb', 'B=' + cls.build], cwd=REPO,
               env=make_env(), timeout=600)
        cls.make_out = r.stdout
        found = [f for f in os.listdir(os.path.join(cls.build, 'release'))
                 if f.endswith('.deb')] if r.returncode == 0 else []
        cls.deb = os.path.join(cls.build, 'release', found[0]) if len(found) == 1 else None

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.build, ignore_errors=True)

    def setUp(self):
        self.assertIsNotNone(self.deb, 'make deb failed:\n' + self.make_out)

    def test_contents(self):
        listing = sh(['dpkg-deb', '-c', self.deb]).stdout
        files = set(re.findall(r' \./(\S+)$', listing, re.M))
        for path in ('usr/bin/dovrad', 'usr/bin/dovrad-passwd', 'etc/dovrad/config.xml',
                     'usr/lib/systemd/system/dovrad.service', 'usr/share/doc/dovrad/config.xml'):
            self.assertIn(path, files)
        for line in listing.splitlines():
            self.assertIn(' root/root ', line)

        control = tempfile.mkdtemp(prefix='dovra-deb-control-')
        self.addCleanup(shutil.rmtree, control, True)
        self.assertEqual(sh(['dpkg-deb', '-e', self.deb, control]).returncode, 0)
        with open(os.path.join(control, 'conffiles')) as f:
            self.assertEqual(f.read().split(), ['/etc/dovrad/config.xml'])
        for script in ('postinst', 'prerm', 'postrm'):
            self.assertTrue(os.stat(os.path.join(control, script)).st_mode & stat.S_IXUSR, script)
        fields = dict(re.findall(r'^(\w[\w-]*): (.*)$',
                                 sh(['dpkg-deb', '-f', self.deb]).stdout, re.M))
        self.assertEqual(fields['Package'], 'dovrad')
        self.assertIn('passwd', fields['Depends'])

        # The packaged binary reports the package's version; the unit starts
        # it in the packaged configuration directory.
        tree = tempfile.mkdtemp(prefix='dovra-deb-tree-')
        self.addCleanup(shutil.rmtree, tree, True)
        self.assertEqual(sh(['dpkg-deb', '-x', self.deb, tree]).returncode, 0)
        r = sh([os.path.join(tree, 'usr/bin/dovrad'), '--version'])
        self.assertEqual(r.stdout, 'dovrad %s\n' % fields['Version'])
        with open(os.path.join(tree, 'usr/lib/systemd/system/dovrad.service')) as f:
            unit = f.read()
        self.assertIn('\nExecStart=/usr/bin/dovrad', unit)
        self.assertIn('\nWorkingDirectory=/etc/dovrad\n', unit)
        self.assertIn('\nUser=dovrad\n', unit)

    def test_install_serve_remove_purge(self):
        if os.geteuid() != 0:
            self.skipTest('installing a package needs root')
        lock = open(LOCK, 'w')
        self.addCleanup(lock.close)
        self.assertTrue(wait_until(lambda: _try_lock(lock), 300, interval=0.5),
                        'another run of this test holds %s' % LOCK)
        if package_status() and not os.path.exists(MARKER):
            self.skipTest('a dovrad package that this test did not install is present; '
                          'it is left alone')
        if os.path.exists(MARKER):
            dpkg('--purge', 'dovrad')  # what an interrupted earlier run left
        before = {'user': user() is not None, 'srv': os.path.exists('/srv/dovrad'),
                  'log': os.path.exists('/var/log/dovrad')}
        self.addCleanup(self.restore, before)
        open(MARKER, 'w').close()

        r = dpkg('--install', self.deb)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(package_status(), 'install ok installed')
        account = user()
        self.assertIsNotNone(account)
        if not before['user']:
            self.assertEqual(account.pw_gecos, GECOS)
            self.assertEqual(account.pw_dir, '/srv/dovrad')
        if not before['srv']:
            for d in ('/srv/dovrad', '/srv/dovrad/anonymous', '/srv/dovrad/anonymous/.dovra'):
                st = os.stat(d)
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o755), d)
        r = sh(['/usr/bin/dovrad', '-C', '/etc/dovrad', '--check'])
        self.assertEqual(r.returncode, 0, r.stdout)

        self.serve_as_the_account()

        r = dpkg('--remove', 'dovrad')
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(package_status(), 'deinstall ok config-files')
        self.assertFalse(os.path.exists('/usr/bin/dovrad'))
        self.assertTrue(os.path.isfile('/etc/dovrad/config.xml'))
        self.assertTrue(os.path.isdir('/srv/dovrad/anonymous'))
        self.assertIsNotNone(user())

        r = dpkg('--purge', 'dovrad')
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(package_status(), '')
        self.assertFalse(os.path.exists('/etc/dovrad'))
        self.assertTrue(os.path.isdir('/srv/dovrad'))
        self.assertEqual(user() is not None, before['user'])

    def serve_as_the_account(self):
        """The installed binary and configuration, on a free port, run as
        the account the unit uses; curl downloads a file from the anonymous
        home, which the server cannot write to."""
        hello = '/srv/dovrad/anonymous/hello.txt'
        with open(hello, 'w') as f:
            f.write('served by the installed dovrad\n')
        self.addCleanup(lambda: os.path.exists(hello) and os.unlink(hello))
        work = tempfile.mkdtemp(prefix='dovra-deb-run-')
        self.addCleanup(shutil.rmtree, work, True)
        os.chmod(work, 0o755)
        with open('/etc/dovrad/config.xml') as f:
            config = f.read()
        for _attempt in range(3):
            port = free_port()
            with open(os.path.join(work, 'config.xml'), 'w') as f:
                f.write(re.sub(r'<server_port>\d+</server_port>',
                               '<server_port>%d</server_port>' % port, config))
            out = open(os.path.join(work, 'output.txt'), 'wb')
            proc = subprocess.Popen(['setpriv', '--reuid=dovrad', '--regid=dovrad',
                                     '--init-groups', '/usr/bin/dovrad', '-C', work],
                                    stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT)
            self.addCleanup(_stop, proc, out)
            # Its own listener: another test's may hold a port it lost.
            if wait_until(lambda: _listening(port, None, proc.pid) is True
                          or proc.poll() is not None, 15) and proc.poll() is None:
                break
            _stop(proc, out)
        else:
            with open(os.path.join(work, 'output.txt')) as f:
                self.fail('the installed dovrad did not listen:\n' + f.read())

        r = sh(['curl', '-sS', '--max-time', '20', 'ftp://127.0.0.1:%d/hello.txt' % port])
        self.assertEqual(r.stdout, 'served by the installed dovrad\n')
        # Nobody logged in as anonymous can lock the account.
        r = sh(['curl', '-sS', '--max-time', '20', '-T', os.path.join(work, 'config.xml'),
                'ftp://127.0.0.1:%d/.dovra/password' % port])
        self.assertNotEqual(r.returncode, 0, r.stdout)
        with Raw(port) as c:
            c.login('anonymous')
            if c.cmd('RNFR .dovra')[0] == 350:
                self.assertEqual(c.cmd('RNTO moved')[0], 550)
            self.assertEqual(c.cmd('MKD new')[0], 550)
        self.assertEqual(sorted(os.listdir('/srv/dovrad/anonymous')), ['.dovra', 'hello.txt'])
        self.assertEqual(os.listdir('/srv/dovrad/anonymous/.dovra'), [])
        # The daily log goes to the packaged log directory.
        self.assertTrue(wait_until(lambda: os.listdir('/var/log/dovrad'), 5))
        _stop(proc, out)

    def restore(self, before):
        """Whatever the test failed at: no package, and only what was there
        before it."""
        if package_status():
            dpkg('--purge', 'dovrad')
        if not before['user'] and user() is not None:
            sh(['userdel', 'dovrad'])
        if not before['srv']:
            shutil.rmtree('/srv/dovrad', ignore_errors=True)
        if not before['log']:
            shutil.rmtree('/var/log/dovrad', ignore_errors=True)
        if os.path.exists(MARKER):
            os.unlink(MARKER)


def _try_lock(f):
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except OSError:
        return False


def _stop(proc, out):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)
    out.close()


if __name__ == '__main__':
    unittest.main()
