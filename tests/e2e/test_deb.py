"""make deb-check and the package's life on this machine: lintian and the
manual pages clean, the package's contents and fields, then install with
dpkg (the unit enabled, started where systemd runs, else its ExecStart run
by hand as the unit's account), `man dovrad`, the README's password recipe
for the package with a login and a transfer, an upgrade to a higher version
that keeps the operator's edits, remove, purge, and what stays afterwards as
the README names it.

Installing needs root. Runs of this test on one machine take turns through
a lock; a dovrad package that this test did not install is left alone."""

import fcntl
import grp
import gzip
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

import readme
from harness import REPO, make_env, _listening, free_port, needs_clients, wait_until

# In /tmp, which every machine (and a fresh chroot) has.
LOCK = '/tmp/dovra-deb-test.lock'
# Present while a package installed by this test may be on the machine.
MARKER = '/var/lib/dovra-deb-test'
GECOS = 'dovrad FTP server'
DEFAULT_MAINTAINER = 'dovrad maintainers <dovrad@example.org>'
TEST_MAINTAINER = 'Test Maker <maker@example.net>'
ENABLED = '/etc/systemd/system/multi-user.target.wants/dovrad.service'
SNAKEOIL = ('/etc/ssl/certs/ssl-cert-snakeoil.pem', '/etc/ssl/private/ssl-cert-snakeoil.key')
MASKED = '/etc/systemd/system/dovrad.service'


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


def systemd_runs():
    return os.path.isdir('/run/systemd/system')


def changelog_version():
    with open(os.path.join(REPO, 'contrib', 'debian', 'changelog')) as f:
        return re.match(r'dovrad \(([\d.]+)\) ', f.readline()).group(1)


def higher(version):
    parts = version.split('.')
    return '.'.join(parts[:-1] + [str(int(parts[-1]) + 1)])


def fields(deb):
    return dict(re.findall(r'^(\w[\w-]*): (.*)$', sh(['dpkg-deb', '-f', deb]).stdout, re.M))


@needs_clients('make', 'cmake', 'cpack', 'dpkg', 'dpkg-deb', 'curl', 'setpriv', 'lintian',
               'groff', 'man')
class DebTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.build = tempfile.mkdtemp(prefix='dovra-deb-')
        cls.version2 = higher(changelog_version())
        env = make_env()
        env.pop('DEB_MAINTAINER', None)
        # The package make deb-check checks, then in the same build folder
        # (only the two entry points see the version, so only they are
        # compiled again) a higher version with another maintainer.
        cls.out, cls.debs = {}, {}
        for target, sub, extra in (('deb-check', 'one', []),
                                   ('deb', 'two', ['DEB_VERSION=' + cls.version2,
                                                   'DEB_MAINTAINER=' + TEST_MAINTAINER])):
            r = sh(['make', '--no-print-directory', target, 'B=' + cls.build] + extra,
                   cwd=REPO, env=env, timeout=900)
            cls.out[sub] = r.stdout
            if sub == 'one':
                cls.check_rc = r.returncode
            folder = os.path.join(cls.build, 'deb')
            found = [f for f in os.listdir(folder) if f.endswith('.deb')] \
                if r.returncode == 0 and os.path.isdir(folder) else []
            cls.debs[sub] = None
            if len(found) == 1:
                cls.debs[sub] = os.path.join(cls.build, sub + '.deb')
                os.rename(os.path.join(folder, found[0]), cls.debs[sub])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.build, ignore_errors=True)

    def setUp(self):
        for sub in ('one', 'two'):
            self.assertIsNotNone(self.debs[sub], 'make deb failed:\n' + self.out[sub])

    def test_lintian_and_manual_pages_clean(self):
        out = self.out['one']
        self.assertEqual(self.check_rc, 0, out)
        self.assertIn('lintian --fail-on error,warning', out)
        self.assertEqual(re.findall(r'^[EW]: .*$', out, re.M), [], out)
        for page in ('dovrad.8', 'dovrad-passwd.8', 'dovrad-config.xml.5'):
            self.assertIn('man: docs/man/%s renders without warnings' % page, out)

    def test_contents_and_fields(self):
        deb = self.debs['one']
        listing = sh(['dpkg-deb', '-c', deb]).stdout
        files = set(re.findall(r' \./(\S+)$', listing, re.M))
        for path in ('usr/sbin/dovrad', 'usr/bin/dovrad-passwd', 'etc/dovrad/config.xml',
                     'usr/lib/systemd/system/dovrad.service', 'usr/share/doc/dovrad/config.xml',
                     'usr/share/doc/dovrad/copyright', 'usr/share/doc/dovrad/changelog.gz',
                     'usr/share/man/man8/dovrad.8.gz', 'usr/share/man/man8/dovrad-passwd.8.gz',
                     'usr/share/man/man5/dovrad-config.xml.5.gz'):
            self.assertIn(path, files)
        self.assertNotIn('usr/bin/dovrad', files)
        for line in listing.splitlines():
            self.assertIn(' root/root ', line)

        control = tempfile.mkdtemp(prefix='dovra-deb-control-')
        self.addCleanup(shutil.rmtree, control, True)
        self.assertEqual(sh(['dpkg-deb', '-e', deb, control]).returncode, 0)
        with open(os.path.join(control, 'conffiles')) as f:
            self.assertEqual(f.read().split(), ['/etc/dovrad/config.xml'])
        for script in ('postinst', 'prerm', 'postrm'):
            self.assertTrue(os.stat(os.path.join(control, script)).st_mode & stat.S_IXUSR, script)

        one, two = fields(deb), fields(self.debs['two'])
        self.assertEqual(one['Package'], 'dovrad')
        self.assertEqual(one['Version'], changelog_version())
        for dep in ('passwd', 'init-system-helpers'):
            self.assertIn(dep, one['Depends'])
        # DEB_MAINTAINER and DEB_VERSION reach the second build only.
        self.assertEqual(one['Maintainer'], DEFAULT_MAINTAINER)
        self.assertEqual((two['Version'], two['Maintainer']), (self.version2, TEST_MAINTAINER))

        # Each binary reports its package's version, and the changelog's
        # latest entry is that version; the unit starts the daemon in the
        # packaged configuration directory.
        for sub, version in (('one', one['Version']), ('two', self.version2)):
            tree = tempfile.mkdtemp(prefix='dovra-deb-tree-')
            self.addCleanup(shutil.rmtree, tree, True)
            self.assertEqual(sh(['dpkg-deb', '-x', self.debs[sub], tree]).returncode, 0)
            r = sh([os.path.join(tree, 'usr/sbin/dovrad'), '--version'])
            self.assertEqual(r.stdout, 'dovrad %s\n' % version)
            with gzip.open(os.path.join(tree, 'usr/share/doc/dovrad/changelog.gz'), 'rt') as f:
                self.assertTrue(f.readline().startswith('dovrad (%s) ' % version))
        # Built with TLS, the package depends on OpenSSL 3 and ssl-cert and
        # its configuration serves TLS with ssl-cert's pair; without, neither.
        with open(os.path.join(tree, 'etc/dovrad/config.xml')) as f:
            config = f.read()
        tls = '<tls_cert_file>/etc/ssl/certs/ssl-cert-snakeoil.pem</tls_cert_file>' in config
        self.assertEqual(tls, '<tls_key_file>/etc/ssl/private/ssl-cert-snakeoil.key'
                              '</tls_key_file>' in config)
        self.assertEqual(tls, '<tls_required>1</tls_required>' in config)
        for dep in ('libssl3', 'ssl-cert'):
            self.assertEqual(tls, dep in one['Depends'], one['Depends'])
        with open(os.path.join(tree, 'usr/lib/systemd/system/dovrad.service')) as f:
            unit = f.read()
        self.assertIn('\nExecStart=/usr/sbin/dovrad\n', unit)
        self.assertIn('\nWorkingDirectory=/etc/dovrad\n', unit)
        self.assertIn('\nUser=dovrad\n', unit)

    def test_install_serve_upgrade_remove_purge(self):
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
            shutil.rmtree('/srv/dovrad/alice', ignore_errors=True)
        if os.path.exists('/srv/dovrad/alice'):
            self.skipTest('/srv/dovrad/alice exists; the README recipe would reuse it')
        before = {'user': user() is not None, 'srv': os.path.exists('/srv/dovrad'),
                  'log': os.path.exists('/var/log/dovrad'),
                  'snakeoil': os.path.exists(SNAKEOIL[0])}
        self.addCleanup(self.restore, before)
        open(MARKER, 'w').close()

        # Install: the account, the server root, the unit enabled.
        r = dpkg('--install', self.debs['one'])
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
        self.assertEqual(os.path.realpath(ENABLED), '/usr/lib/systemd/system/dovrad.service')
        if 'ssl-cert' in fields(self.debs['one'])['Depends']:
            # The account reads the snakeoil key as a member of ssl-cert,
            # and the pair is there (made by postinst where it was not).
            self.assertIn('dovrad', grp.getgrnam('ssl-cert').gr_mem)
            for path in SNAKEOIL:
                self.assertTrue(os.path.isfile(path), path)
        r = sh(['/usr/sbin/dovrad', '-C', '/etc/dovrad', '--check'])
        self.assertEqual(r.returncode, 0, r.stdout)
        r = sh(['man', '-P', 'cat', 'dovrad'], env=dict(os.environ, MANWIDTH='80', LC_ALL='C.UTF-8'))
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn('dovrad - small FTP server', r.stdout)

        # Serve: the README's recipe for a password account, then a
        # transfer through it; the anonymous home cannot be written.
        port = self.start_service()
        recipe = readme.block('### A password account in the package')
        for line in recipe:
            line = readme.as_root(line).replace('127.0.0.1:2121', '127.0.0.1:%d' % port)
            r = sh(['bash', '-c', line])
            self.assertEqual(r.returncode, 0, '%s\n%s' % (line, r.stdout))
        self.assertEqual(pwd.getpwuid(os.stat('/srv/dovrad/alice').st_uid).pw_name, 'dovrad')
        self.transfer(port, 'alice:secret', b'through the package\n')
        r = sh(['curl', '-sS', '--max-time', '20'] + self.tls + ['-u', 'alice:wrong',
                'ftp://127.0.0.1:%d/' % port])
        self.assertNotEqual(r.returncode, 0, r.stdout)
        r = sh(['curl', '-sS', '--max-time', '20', '-T', '/etc/hostname',
                'ftp://127.0.0.1:%d/.dovra/password' % port])
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertTrue(wait_until(lambda: os.listdir('/var/log/dovrad'), 5))

        # Upgrade: the operator's edit, the homes and the password stay,
        # and the new version serves them.
        with open('/etc/dovrad/config.xml', 'a') as f:
            f.write('<!-- edited by the operator -->\n')
        self.stop_by_hand()
        r = dpkg('--install', self.debs['two'])
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn(self.version2, sh(['/usr/sbin/dovrad', '--version']).stdout)
        with open('/etc/dovrad/config.xml') as f:
            self.assertTrue(f.read().endswith('<!-- edited by the operator -->\n'))
        self.assertEqual(os.path.realpath(ENABLED), '/usr/lib/systemd/system/dovrad.service')
        port = self.start_service()
        self.transfer(port, 'alice:secret', b'after the upgrade\n')
        self.stop_by_hand()

        # Remove: the configuration, the account and the homes stay.
        r = dpkg('--remove', 'dovrad')
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(package_status(), 'deinstall ok config-files')
        self.assertFalse(os.path.exists('/usr/sbin/dovrad'))
        self.assertTrue(os.path.isfile('/etc/dovrad/config.xml'))
        self.assertTrue(os.path.isdir('/srv/dovrad/alice'))
        self.assertIsNotNone(user())

        # Purge: what stays is what the README says stays.
        uid = user().pw_uid
        r = dpkg('--purge', 'dovrad')
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(package_status(), '')
        self.assertFalse(os.path.exists('/etc/dovrad'))
        self.assertFalse(os.path.lexists(ENABLED))
        self.assertFalse(os.path.lexists(MASKED))
        self.assertEqual(user() is not None, before['user'])
        self.assertTrue(os.path.isfile('/srv/dovrad/alice/.dovra/password'))
        self.assertEqual(os.stat('/srv/dovrad/alice').st_uid, uid)
        if not before['log']:
            self.assertFalse(os.path.exists('/var/log/dovrad'))
        if not before['user']:
            with self.assertRaises(KeyError):
                pwd.getpwuid(uid)
        stays = readme.section('## The package and systemd')
        self.assertRegex(stays, r'homes in `/srv/dovrad`')
        self.assertRegex(stays, r'owned by the uid of the removed account')

    def start_service(self):
        """Where systemd runs, the service that postinst started (or
        restarted) must listen on the packaged port. Elsewhere the unit's
        ExecStart runs by hand as the unit's account, in a copy of its
        working directory with a free port. Returns the port."""
        with open('/usr/lib/systemd/system/dovrad.service') as f:
            unit = dict(re.findall(r'^(\w+)=(.*)$', f.read(), re.M))
        with open(os.path.join(unit['WorkingDirectory'], 'config.xml')) as f:
            config = f.read()
        # A package with TLS logs password accounts in over TLS only, with
        # the machine's self-signed pair.
        self.tls = ['--ssl-reqd', '--insecure'] if '<tls_cert_file>' in config else []
        if systemd_runs():
            port = int(re.search(r'<server_port>(\d+)</server_port>', config).group(1))
            self.assertTrue(wait_until(lambda: sh(['systemctl', 'is-active', 'dovrad']).stdout
                                       .strip() == 'active' and _listening(port) is True, 15),
                            sh(['systemctl', 'status', 'dovrad']).stdout)
            return port
        work = tempfile.mkdtemp(prefix='dovra-deb-run-')
        self.addCleanup(shutil.rmtree, work, True)
        os.chmod(work, 0o755)
        for _attempt in range(3):
            port = free_port()
            with open(os.path.join(work, 'config.xml'), 'w') as f:
                f.write(re.sub(r'<server_port>\d+</server_port>',
                               '<server_port>%d</server_port>' % port, config))
            out = open(os.path.join(work, 'output.txt'), 'wb')
            self.proc = (subprocess.Popen(
                ['setpriv', '--reuid=' + unit['User'], '--regid=' + unit['Group'],
                 '--init-groups'] + unit['ExecStart'].split(),
                cwd=work, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT), out)
            self.addCleanup(_stop, *self.proc)
            proc = self.proc[0]
            # Its own listener: another test's may hold a port it lost.
            if wait_until(lambda: _listening(port, None, proc.pid) is True
                          or proc.poll() is not None, 15) and proc.poll() is None:
                return port
            _stop(*self.proc)
        with open(os.path.join(work, 'output.txt')) as f:
            self.fail('the installed dovrad did not listen:\n' + f.read())

    def stop_by_hand(self):
        if not systemd_runs():
            _stop(*self.proc)

    def transfer(self, port, login, data):
        """An upload and the download of it, as the user of login."""
        src = os.path.join(self.build, 'upload.txt')
        with open(src, 'wb') as f:
            f.write(data)
        url = 'ftp://127.0.0.1:%d/upload.txt' % port
        r = sh(['curl', '-sS', '--max-time', '20'] + self.tls + ['-u', login, '-T', src, url])
        self.assertEqual(r.returncode, 0, r.stdout)
        r = subprocess.run(['curl', '-sS', '--max-time', '20'] + self.tls + ['-u', login, url],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(r.stdout, data, r.stderr)

    def restore(self, before):
        """Whatever the test failed at: no package, and only what was there
        before it."""
        if package_status():
            dpkg('--purge', 'dovrad')
        if not before['user'] and user() is not None:
            sh(['userdel', 'dovrad'])
        if not before['srv']:
            shutil.rmtree('/srv/dovrad', ignore_errors=True)
        else:
            shutil.rmtree('/srv/dovrad/alice', ignore_errors=True)
        if not before['log']:
            shutil.rmtree('/var/log/dovrad', ignore_errors=True)
        if not before['snakeoil'] and os.path.exists(SNAKEOIL[0]):
            # The pair postinst made where the machine had none, and its
            # hash link.
            certs = os.path.dirname(SNAKEOIL[0])
            for name in os.listdir(certs):
                link = os.path.join(certs, name)
                if os.path.islink(link) and os.readlink(link) in (SNAKEOIL[0], 'ssl-cert-snakeoil.pem'):
                    os.unlink(link)
            for path in SNAKEOIL:
                os.unlink(path)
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
