"""dovrad-passwd: the password file it writes, its refusals, its care with
links planted in a user's tree, the terminal without echo, and a server
that accepts the password it set."""

import ftplib
import os
import pty
import pwd
import select
import stat
import subprocess
import tempfile
import shutil
import time
import unittest

from harness import DovraCase, md5_hex, runnable_by_others


def tool_path():
    return os.path.join(os.environ.get('DOVRA_BUILD', ''), 'dovrad-passwd')


def run_tool(args, stdin=b''):
    return subprocess.run([tool_path()] + list(args), input=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=10)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def ftp_login(srv, user, password):
    """'ok' or the error reply text of a login through ftplib."""
    f = ftplib.FTP()
    f.connect(srv.host, srv.port, timeout=5)
    try:
        f.login(user, password)
        return 'ok'
    except ftplib.error_perm as e:
        return str(e)
    finally:
        f.close()


class PasswdServerTest(DovraCase):
    """The tool against a running server: the file it writes is what PASS
    checks, and a new password replaces the old one at the next login."""

    USERS = {'alice': None}

    def test_written_password_is_accepted_and_replaces_the_old_one(self):
        home = self.srv.path('alice')
        self.assertEqual(ftp_login(self.srv, 'alice', 'anything'), 'ok')

        r = run_tool([home], b'first pass\n')
        self.assertEqual(r.returncode, 0, r.stderr)
        pw = os.path.join(home, '.dovra', 'password')
        with open(pw, 'rb') as f:
            self.assertEqual(f.read(), md5_hex('first pass').encode() + b'\n')
        self.assertEqual(mode(os.path.join(home, '.dovra')), 0o700)
        self.assertEqual(mode(pw), 0o600)
        self.assertEqual(ftp_login(self.srv, 'alice', 'first pass'), 'ok')
        self.assertTrue(ftp_login(self.srv, 'alice', 'wrong').startswith('530'))

        # A CR LF line end from a Windows-made file is not part of the password.
        r = run_tool([home], b'second\r\n')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(ftp_login(self.srv, 'alice', 'second'), 'ok')
        self.assertTrue(ftp_login(self.srv, 'alice', 'first pass').startswith('530'))
        self.assertEqual(sorted(os.listdir(os.path.join(home, '.dovra'))), ['password'])

    def test_empty_password_only_with_the_flag(self):
        home = self.srv.path('alice')
        r = run_tool([home], b'\n')
        self.assertNotEqual(r.returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(home, '.dovra', 'password')))

        r = run_tool(['--allow-empty', home], b'')
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(home, '.dovra', 'password'), 'rb') as f:
            self.assertEqual(f.read(), md5_hex(b'').encode() + b'\n')
        self.assertEqual(ftp_login(self.srv, 'alice', ''), 'ok')


    def test_longest_password_the_server_keeps(self):
        # The server keeps 1,024 bytes of a PASS argument; the tool takes
        # exactly that much and refuses more (see the refusals below).
        home = self.srv.path('alice')
        r = run_tool([home], b'p' * 1024 + b'\n')
        self.assertEqual(r.returncode, 0, r.stderr)
        raw = self.raw()
        self.assertEqual(raw.cmd('USER alice')[0], 331)
        self.assertEqual(raw.cmd('PASS ' + 'p' * 1024)[0], 230)


class PasswdToolTest(unittest.TestCase):
    """The tool alone, in a scratch directory."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='dovra-passwd-')
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.home = os.path.join(self.dir, 'bob')
        os.mkdir(self.home)

    def password_file(self):
        return os.path.join(self.home, '.dovra', 'password')

    def test_refusals_leave_nothing_behind(self):
        cases = [
            ('no directory', [], b'pw\n', 2),
            ('two directories', [self.home, self.home], b'pw\n', 2),
            ('unknown option', ['--bogus', self.home], b'pw\n', 2),
            ('missing directory', [os.path.join(self.dir, 'nobody')], b'pw\n', 1),
            ('empty input', [self.home], b'', 1),
            ('CR inside', [self.home], b'a\rb\n', 1),
            ('longer than a PASS argument', [self.home], b'x' * 1025 + b'\n', 1),
        ]
        for name, args, stdin, want in cases:
            with self.subTest(name):
                r = run_tool(args, stdin)
                self.assertEqual(r.returncode, want, r.stderr)
                self.assertTrue(r.stderr)
                self.assertFalse(os.path.exists(self.password_file()))

    def test_help_and_version_write_nothing(self):
        for args, out in ((['--help'], rb'usage: dovrad-passwd \[--allow-empty\] USER_DIR\n'),
                          (['--version', self.home], rb'dovrad-passwd \d+\.\d+\.\d+\n'),
                          ([self.home, '--help'], rb'usage: dovrad-passwd ')):
            with self.subTest(args=args):
                r = run_tool(args, b'pw\n')
                self.assertEqual((r.returncode, r.stderr), (0, b''))
                self.assertRegex(r.stdout, b'^' + out)
                self.assertFalse(os.path.exists(self.password_file()))

    def test_existing_dovra_directory_is_kept(self):
        os.mkdir(os.path.join(self.home, '.dovra'), 0o750)
        os.chmod(os.path.join(self.home, '.dovra'), 0o750)
        with open(os.path.join(self.home, '.dovra', 'note'), 'w') as f:
            f.write('keep me')
        r = run_tool([self.home], b'pw\n')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(mode(os.path.join(self.home, '.dovra')), 0o750)
        self.assertTrue(os.path.exists(os.path.join(self.home, '.dovra', 'note')))
        self.assertEqual(mode(self.password_file()), 0o600)

    @unittest.skipUnless(os.geteuid() == 0, 'needs root')
    def test_root_hands_new_files_to_the_owner_of_the_user_directory(self):
        # The server runs as the tree's owner and must be able to read the
        # 0600 file that root wrote for it.
        nobody = pwd.getpwnam('nobody')
        os.chown(self.home, nobody.pw_uid, nobody.pw_gid)
        r = run_tool([self.home], b'pw\n')
        self.assertEqual(r.returncode, 0, r.stderr)
        for path in (os.path.join(self.home, '.dovra'), self.password_file()):
            st = os.lstat(path)
            self.assertEqual((st.st_uid, st.st_gid), (nobody.pw_uid, nobody.pw_gid), path)
        self.assertEqual(r.stderr, b'')

    @unittest.skipUnless(os.geteuid() == 0, 'needs root')
    def test_warns_when_the_owner_of_the_user_directory_cannot_read_the_file(self):
        nobody = pwd.getpwnam('nobody')
        warning = (b'dovrad-passwd: warning: the owner of %s (uid %d) cannot read %s/.dovra/password'
                   % (self.home.encode(), nobody.pw_uid, self.home.encode()))
        # (what the operator left before the run, warned)
        cases = [
            ('home of the server user, no .dovra yet', None, False),
            ('.dovra left by root', (0, 0o700), True),
            ('.dovra of root, searchable', (0, 0o711), False),
        ]
        for name, dovra, warned in cases:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.home, '.dovra'), ignore_errors=True)
                os.chown(self.home, nobody.pw_uid, nobody.pw_gid)
                if dovra:
                    os.mkdir(os.path.join(self.home, '.dovra'))
                    os.chown(os.path.join(self.home, '.dovra'), dovra[0], dovra[0])
                    os.chmod(os.path.join(self.home, '.dovra'), dovra[1])
                r = run_tool([self.home], b'pw\n')
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(warning in r.stderr, warned, r.stderr)
        # A home that root owns is root's to read: no warning.
        os.chown(self.home, 0, 0)
        r = run_tool([self.home], b'pw\n')
        self.assertEqual((r.returncode, r.stderr), (0, b''))
        # Run by another account than the owner (no hand-over), the file is
        # that account's own, 0600.
        daemon = pwd.getpwnam('daemon')
        other = os.path.join(self.dir, 'carol')
        os.mkdir(other)
        os.chown(other, daemon.pw_uid, daemon.pw_gid)
        os.chmod(other, 0o777)
        os.chmod(self.dir, 0o755)
        r = subprocess.run([runnable_by_others(tool_path()), other], input=b'pw\n',
                           stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=10,
                           preexec_fn=lambda: (os.setgroups([]), os.setgid(nobody.pw_gid),
                                               os.setuid(nobody.pw_uid)))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b'warning: the owner of %s (uid %d)' % (other.encode(), daemon.pw_uid),
                      r.stderr)

    def test_links_planted_by_a_user_are_not_followed(self):
        # A user can upload into its own tree; an operator running the tool
        # must never be made to write outside it.
        outside = os.path.join(self.dir, 'outside')
        os.mkdir(outside)
        target = os.path.join(outside, 'victim')
        with open(target, 'w') as f:
            f.write('original')

        os.mkdir(os.path.join(self.home, '.dovra'))
        os.symlink(target, self.password_file())
        r = run_tool([self.home], b'pw\n')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.islink(self.password_file()))
        with open(target) as f:
            self.assertEqual(f.read(), 'original')

        shutil.rmtree(os.path.join(self.home, '.dovra'))
        os.symlink(outside, os.path.join(self.home, '.dovra'))
        r = run_tool([self.home], b'pw\n')
        self.assertEqual(r.returncode, 1)
        self.assertEqual(sorted(os.listdir(outside)), ['victim'])

    def run_on_terminal(self, typed):
        """Runs the tool with a terminal as standard input, typing each of
        typed when the output goes quiet; returns (status, output)."""
        master, slave = pty.openpty()
        proc = subprocess.Popen([tool_path(), self.home], stdin=slave, stdout=slave,
                                stderr=slave, close_fds=True)
        os.close(slave)
        out = b''
        deadline = time.monotonic() + 10
        pending = list(typed)
        try:
            while time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 0.2)
                if ready:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:
                        break
                    if not chunk:
                        break
                    out += chunk
                    if pending and out.rstrip().endswith(b':'):
                        os.write(master, pending.pop(0))
                elif proc.poll() is not None:
                    break
            return proc.wait(timeout=5), out
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(master)

    def test_terminal_input_is_not_echoed_and_must_match(self):
        status, out = self.run_on_terminal([b'tty secret\n', b'tty secret\n'])
        self.assertEqual(status, 0, out)
        self.assertNotIn(b'tty secret', out)
        with open(self.password_file(), 'rb') as f:
            self.assertEqual(f.read(), md5_hex('tty secret').encode() + b'\n')

        os.unlink(self.password_file())
        status, out = self.run_on_terminal([b'one\n', b'two\n'])
        self.assertEqual(status, 1, out)
        self.assertIn(b'do not match', out)
        self.assertFalse(os.path.exists(self.password_file()))


if __name__ == '__main__':
    unittest.main()
