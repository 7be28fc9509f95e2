"""Symbolic links in a home: one that stays inside works for every command
that takes a path and in every listing; one that leads out of the home
answers as a missing entry and is left out of listings. The same again
where the kernel's confined open is refused and the server walks paths
itself."""

import calendar
import ctypes
import os
import struct
import unittest

import ftpdata
from harness import DovraCase


def names(lines, verb):
    """The entry names of a listing's bytes."""
    out = set()
    for line in lines.decode('utf-8', 'replace').split('\r\n'):
        if not line:
            continue
        if verb == 'MLSD':
            out.add(line.split('; ', 1)[1])
        elif verb == 'LIST':
            out.add(line.split(None, 8)[8])
        else:
            out.add(line.rsplit('/', 1)[-1])
    return out


class Links(DovraCase):
    USERS = {'alice': 'secret', 'bob': None}
    CONFIG = {'extended_commands': 1}
    FILES = {
        'secret.txt': b'root level',
        'outside/o.txt': b'outside',
        'outside/odir/.keep': b'',
        'alice/inner.txt': b'inner',
        'alice/sub/deep.txt': b'deep',
        'alice/sub/del.txt': b'd',
        'alice/sub/mv.txt': b'm',
        'bob/own.txt': b'b',
    }
    # name in alice's home -> target
    LINKS = {
        'in_file': 'inner.txt',
        'in_dir': 'sub',
        'sub/up': '../inner.txt',          # ".." that stays inside
        'escape': '/etc',
        'up_out': '../secret.txt',
        'up_dir': '../outside',
        'sub/deep_out': '../../secret.txt',
        'dangling': 'nothing',
    }
    OUT = ('escape/hostname', 'up_out', 'up_dir/o.txt', 'sub/deep_out')

    def setUp(self):
        super().setUp()
        os.mkdir(self.srv.path('alice/sub/rmme'))
        for name, target in self.LINKS.items():
            os.symlink(target, self.srv.path('alice/' + name))
        # bob's password file is alice's, through a link out of bob's home.
        os.symlink('../alice/.dovra', self.srv.path('bob/.dovra'))
        self.r = self.raw()
        self.r.login('alice', 'secret')

    def outside(self):
        """Everything outside alice's home, with contents and times."""
        out = {}
        for base, dirs, files in os.walk(self.srv.root):
            for name in dirs + files:
                p = os.path.join(base, name)
                rel = os.path.relpath(p, self.srv.root)
                if rel.startswith('alice'):
                    continue
                st = os.lstat(p)
                data = None
                if os.path.isfile(p) and not os.path.islink(p):
                    with open(p, 'rb') as f:
                        data = f.read()
                out[rel] = (data, st.st_mtime_ns, st.st_mode)
        return out

    def test_reading_commands(self):
        r = self.r
        for name, data in (('in_file', b'inner'), ('in_dir/deep.txt', b'deep'), ('sub/up', b'inner')):
            self.assertEqual(ftpdata.retr(r, name)[0], data, name)
            self.assertEqual(r.cmd('SIZE ' + name)[:2], (213, str(len(data))), name)
            self.assertEqual(r.cmd('MDTM ' + name)[0], 213, name)
            self.assertEqual(r.cmd('MLST ' + name)[0], 250, name)
        for name in self.OUT + ('escape',):
            sock = ftpdata.pasv(r)
            self.assertEqual(r.cmd('RETR ' + name)[:2], (550, 'failed to open file.'), name)
            sock.close()
            for cmd in ('SIZE', 'MDTM', 'MLST'):
                self.assertEqual(r.cmd('%s %s' % (cmd, name))[:2], (550, 'failed.'), (cmd, name))

    def test_cwd(self):
        r = self.r
        self.assertEqual(r.cmd('CWD in_dir')[:2], (250, '"/in_dir" ok.'))
        self.assertEqual(ftpdata.retr(r, 'deep.txt')[0], b'deep')
        self.assertEqual(ftpdata.retr(r, 'up')[0], b'inner')
        r.cmd('CWD /')
        for name in ('escape', 'up_dir', 'escape/', 'up_dir/odir'):
            self.assertEqual(r.cmd('CWD ' + name)[:2], (550, 'failed.'), name)
            self.assertEqual(r.cmd('PWD')[1], '"/"')

    def test_writing_commands(self):
        before = self.outside()
        r = self.r
        home = lambda rel: self.srv.path('alice/' + rel)
        # Through a link inside: each lands in the link's target.
        self.assertEqual(ftpdata.store(r, 'in_dir/new.txt', b'new')[1][0], 226)
        self.assertEqual(ftpdata.store(r, 'in_dir/new.txt', b'+', verb='APPE')[1][0], 226)
        with open(home('sub/new.txt'), 'rb') as f:
            self.assertEqual(f.read(), b'new+')
        self.assertEqual(r.cmd('MKD in_dir/made')[0], 257)
        self.assertTrue(os.path.isdir(home('sub/made')))
        self.assertEqual(r.cmd('RMD in_dir/rmme')[:2], (250, 'ok.'))
        self.assertEqual(r.cmd('DELE in_dir/del.txt')[:2], (250, 'ok.'))
        self.assertEqual(r.cmd('RNFR in_dir/mv.txt')[0], 350)
        self.assertEqual(r.cmd('RNTO in_dir/moved.txt')[:2], (250, 'RNTO ok.'))
        self.assertTrue(os.path.exists(home('sub/moved.txt')))
        self.assertEqual(r.cmd('MFMT 20200102030405 in_file')[0], 213)
        self.assertEqual(os.stat(home('inner.txt')).st_mtime,
                         calendar.timegm((2020, 1, 2, 3, 4, 5)))
        self.assertEqual(r.cmd('SITE CHMOD 600 in_file')[:2], (200, 'SITE CHMOD ok.'))
        self.assertEqual(os.stat(home('inner.txt')).st_mode & 0o777, 0o600)
        r.cmd('CWD in_dir')
        sock = ftpdata.pasv(r)
        first = r.cmd('STOU')
        self.assertEqual(first[0], 150, first)
        sock.close()
        self.assertEqual(r.reply()[0], 226)
        self.assertTrue([n for n in os.listdir(home('sub')) if n.startswith('stou.')])
        r.cmd('CWD /')
        # A link inside is an entry of its own: DELE removes the link alone.
        self.assertEqual(r.cmd('DELE sub/up')[:2], (250, 'ok.'))
        self.assertTrue(os.path.exists(home('inner.txt')))

        # Through a link out: nothing is created, changed or removed there.
        for verb in ('STOR', 'APPE'):
            for name in ('up_out', 'up_dir/planted.txt', 'sub/deep_out', 'escape/planted'):
                first, _ = ftpdata.store(r, name, b'x', verb=verb)
                self.assertEqual(first[:2], (550, 'failed to open file.'), (verb, name))
        refused = ['MKD up_dir/made', 'RMD up_dir/odir', 'DELE up_dir/o.txt', 'DELE up_out',
                   'SITE CHMOD 600 up_out', 'SITE CHMOD 700 up_dir/odir',
                   'MFMT 20200102030405 up_out', 'MFMT 20200102030405 up_dir/o.txt']
        for cmd in refused:
            self.assertEqual(r.cmd(cmd)[:2], (550, 'failed.'), cmd)
        for source, target in (('up_dir/o.txt', 'stolen.txt'), ('up_out', 'stolen.txt'),
                               ('inner.txt', 'up_dir/planted.txt')):
            self.assertEqual(r.cmd('RNFR ' + source)[0], 350)
            self.assertEqual(r.cmd('RNTO ' + target)[:2], (550, 'failed.'), (source, target))
        self.assertTrue(os.path.islink(home('up_out')))
        self.assertFalse(os.path.exists(home('stolen.txt')))
        self.assertEqual(self.outside(), before)

    def test_listings(self):
        r = self.r
        shown = {'in_file', 'in_dir', 'inner.txt', 'sub', 'dangling'}
        for verb in ('LIST', 'NLST', 'MLSD'):
            lines, first, last = ftpdata.listing(r, verb=verb)
            self.assertEqual((first[0], last[0]), (150, 226), verb)
            self.assertEqual(names(lines, verb), shown, (verb, lines))
            lines, _, _ = ftpdata.listing(r, 'in_dir', verb=verb)
            self.assertEqual(names(lines, verb), {'deep.txt', 'rmme', 'del.txt', 'mv.txt', 'up'},
                             (verb, lines))
        # A link inside lists as what it leads to.
        lines, _, _ = ftpdata.listing(r, verb='MLSD')
        facts = dict(l.split('; ', 1)[::-1] for l in lines.decode().split('\r\n') if l)
        self.assertIn('type=dir;', facts['in_dir'])
        self.assertIn('type=file;size=5;', facts['in_file'])
        lines, _, _ = ftpdata.listing(r, '-l in_d*', verb='LIST')
        self.assertTrue(lines.startswith(b'd'), lines)
        # Wildcards see the same entries; sub's own link out is left out too.
        lines, _, _ = ftpdata.listing(r, '*', verb='NLST')
        self.assertEqual(names(lines, 'NLST'), shown)
        lines, _, _ = ftpdata.listing(r, 'sub/*', verb='NLST')
        self.assertNotIn(b'deep_out', lines)
        # A listing of a link out, or through one, lists nothing.
        for name in ('escape', 'up_dir', 'up_out', 'escape/*'):
            for verb in ('LIST', 'NLST'):
                lines, first, last = ftpdata.listing(r, name, verb=verb)
                self.assertEqual((lines, last[0]), (b'', 226), (verb, name))
            sock = ftpdata.pasv(r)
            self.assertEqual(r.cmd('MLSD ' + name)[:2], (550, 'failed.'), name)
            sock.close()

    def test_status_of_a_path(self):
        r = self.r
        text = r.cmd('STAT in_dir')[1]
        self.assertIn('deep.txt', text)
        for name in ('escape', 'up_dir', 'up_out'):
            code, text, _ = r.cmd('STAT ' + name)
            self.assertEqual(code, 213, name)
            self.assertEqual(text.count('\n'), 1, (name, text))  # the frame alone
        text = r.cmd('STAT sub')[1]
        self.assertIn('up', text)
        self.assertNotIn('deep_out', text)

    def test_password_file_through_a_link_out(self):
        # bob's home has no password file of its own; the one its link
        # leads to is not bob's, and does not open bob's account either.
        fresh = self.raw()
        self.assertEqual(fresh.cmd('USER bob')[:2], (331, 'password required for bob.'))
        self.assertEqual(fresh.cmd('PASS secret')[:2], (530, 'not identified.'))
        self.srv.wait_log(r'cannot read password file \S+/bob/\.dovra/password: '
                          r'a link that leads out of the home')


class LinksWithoutOpenat2(Links):
    """The same, with the kernel's confined open refused (as on kernels
    before 5.6): the server walks each path itself."""
    ENV = {'DOVRA_TEST_REFUSE': 'openat2'}

    def test_the_walk_is_what_ran(self):
        self.srv.wait_log(r'openat2: Function not implemented; paths are resolved component by component')


class LinksWithOpenat2Filtered(Links):
    """The same where a container's system-call filter answers openat2 with
    EPERM, as older runtimes do for calls they do not know."""
    ENV = {'DOVRA_TEST_REFUSE': 'openat2-eperm'}

    def test_the_walk_is_what_ran(self):
        self.srv.wait_log(r'openat2: Operation not permitted; paths are resolved component by component')


def kernel_has_openat2():
    """Whether openat2 works here (Linux 5.6 and later, not filtered)."""
    libc = ctypes.CDLL(None, use_errno=True)
    how = struct.pack('QQQ', os.O_PATH | os.O_CLOEXEC, 0, 0)
    buf = ctypes.create_string_buffer(how, len(how))
    fd = libc.syscall(437, -100, b'/', buf, ctypes.c_size_t(len(how)))  # SYS_openat2, AT_FDCWD
    if fd < 0:
        return False
    os.close(fd)
    return True


class LinksWithOpenat2(DovraCase):
    CONFIG = {'extended_commands': 1}

    @unittest.skipUnless(kernel_has_openat2(), 'the kernel has no openat2: the walk serves')
    def test_the_kernel_walks(self):
        r = self.raw()
        r.login('anonymous')
        self.assertEqual(r.cmd('SIZE missing')[0], 550)
        self.assertNotIn('paths are resolved component by component', self.srv.log())


if __name__ == '__main__':
    unittest.main()
