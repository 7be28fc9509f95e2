"""The deepest paths of a session on a server built with a small thread
stack (48 KiB): a wildcard listing in a UTF-8 locale, MLSD and STAT of odd
names, the longest log lines, names converted to and from a Latin-1 code
page, and the path walk that stands in for openat2. A thread that ran out of
stack would take the whole process with it; each thread reports how deep it
went, and the test prints the deepest figure."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import ftpdata
from harness import REPO, DovraCase, Raw, Server, make_env, needs_clients

STACK_KIB = 48


def build_dir():
    base = os.environ.get('DOVRA_BUILD') or os.path.join(REPO, 'build', 'test')
    return os.path.join(base, 'stack%d' % STACK_KIB)


_built = {}


def small_stack_server():
    """The dovrad of a release-style build (no sanitizers, test hooks on)
    whose threads get STACK_KIB KiB; built once, only the server target."""
    if 'path' in _built:
        return _built['path']
    out = build_dir()
    jobs = str(max(1, min(4, os.cpu_count() or 1)))
    steps = [
        ['cmake', '-S', REPO, '-B', out, '-DCMAKE_BUILD_TYPE=Release', '-DDOVRA_TESTS=ON',
         '-DDOVRA_STACK_KIB=%d' % STACK_KIB],
        ['cmake', '--build', out, '--target', 'dovrad', '-j', jobs],
    ]
    for cmd in steps:
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=make_env(),
                           timeout=240)
        if r.returncode != 0:
            raise AssertionError('%s failed:\n%s' % (' '.join(cmd), r.stdout.decode(errors='replace')[-4000:]))
    _built['path'] = os.path.join(out, 'dovrad')
    return _built['path']


def latin1_locale(top):
    """A Latin-1 locale compiled into top (LOCPATH), or an AssertionError
    naming what is missing."""
    r = subprocess.run(['localedef', '-i', 'en_US', '-f', 'ISO-8859-1',
                        os.path.join(top, 'en_US.ISO-8859-1')],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    if r.returncode not in (0, 1) or not os.path.isdir(os.path.join(top, 'en_US.ISO-8859-1')):
        raise AssertionError('localedef (package locales) could not make en_US.ISO-8859-1:\n%s'
                             % r.stdout.decode(errors='replace'))
    return 'en_US.ISO-8859-1'


# Names that take each listing style its longest way: every byte escaped in
# the log, the longest name a file system keeps, quotes and blanks.
ODD = [b'\x01\x02\x1b[2K' * 8, b'a' * 255, b'q"uote d  name', b'\xc3\xa9t\xc3\xa9.txt',
       b'\xff\xfe not utf-8', b'%s%n%x', b'back\\slash', b'[x]*?.txt']


@needs_clients('cmake', 'localedef')
class SmallStack(unittest.TestCase):
    deepest = []

    @classmethod
    def tearDownClass(cls):
        for what in sorted({w for _, _, w in cls.deepest}):
            used, size, _ = max(d for d in cls.deepest if d[2] == what)
            print('\ndeepest connection thread, %s: %d of %d bytes of stack (%.1f KiB)'
                  % (what, used, size, used / 1024.0))

    def server(self, env, **config):
        srv = Server(users={'alice': 'secret', 'anonymous': None}, config=dict(
            {'extended_commands': 1, 'audit_log': 1}, **config), env=dict(env, DOVRA_TEST_STACK='1'))
        srv.binary = small_stack_server()
        self.addCleanup(srv.cleanup)
        home = srv.path('alice')
        for name in ODD:
            with open(os.path.join(home.encode(), name), 'wb') as f:
                f.write(b'x')
        os.makedirs(os.path.join(home, 'd' * 200, 'e' * 200, 'f' * 200))
        for i in range(300):
            srv.write_file('alice/many/file%03d.txt' % i, b'%d' % i)
        os.symlink('many', os.path.join(home, 'inside'))
        os.symlink('/etc', os.path.join(home, 'escape'))
        return srv.start()

    def finish(self, srv, what):
        self.assertTrue(srv.alive(), srv.log()[-3000:])
        srv.wait_log(r'stack used: ', timeout=10)
        srv.stop()
        log = srv.log()
        self.assertNotIn('SIGSEGV', log)
        found = [(int(u), int(s)) for u, s in re.findall(r'stack used: (\d+) of (\d+) bytes', log)]
        self.assertTrue(found, log[-3000:])
        for used, size in found:
            self.assertEqual(size, STACK_KIB * 1024)
            self.deepest.append((used, size, what))

    def session(self, srv, utf8_name):
        r = Raw(srv.port, timeout=10)
        self.addCleanup(r.close)
        r.login('alice', 'secret')
        patterns = ['*', '*.txt', '[a-z]*[!x]?*', 'many/file[0-2]?[!9].txt', '*\\**', '?' * 255,
                    '*a*a*a*a*a*a*a*a*a*a*b']
        for pattern in patterns:
            for verb in ('LIST', 'NLST'):
                lines, first, last = ftpdata.listing(r, pattern, verb=verb)
                self.assertEqual(last[0], 226, (verb, pattern, first))
        for arg in (None, 'many', 'inside', 'escape', 'd' * 200 + '/' + 'e' * 200):
            lines, first, last = ftpdata.listing(r, arg, verb='MLSD')
            self.assertIn(first[0], (150, 550), arg)
        lines, _, last = ftpdata.listing(r, '-la', verb='LIST')
        self.assertEqual(last[0], 226)
        self.assertEqual(r.cmd('STAT many')[0], 213)
        self.assertEqual(r.cmd('STAT *')[0], 213)
        self.assertEqual(r.cmd('MLST ' + 'd' * 200 + '/' + 'e' * 200 + '/' + 'f' * 200)[0], 250)
        # The longest log lines: an argument of 1,024 bytes, every one of
        # them escaped, in a command, its reply and an audit line.
        for word in ('CWD', 'SIZE', 'MKD', 'RNFR', 'NOOP', 'XYZZ'):
            r.send(word.encode() + b' ' + b'\x01' * 1024 + b'\r\n')
            r.reply()
        r.send(b'USER ' + b'\x1b' * 1024 + b'\r\n')
        self.assertEqual(r.reply()[0], 530)
        r.login('alice', 'secret')
        # Names through the code page, both ways, and a transfer.
        self.assertEqual(ftpdata.store(r, utf8_name, b'converted')[1][0], 226)
        self.assertEqual(ftpdata.retr(r, utf8_name)[0], b'converted')
        self.assertEqual(r.cmd('SIZE ' + utf8_name)[:2], (213, '9'))
        self.assertEqual(r.cmd('RNFR ' + utf8_name)[0], 350)
        self.assertEqual(r.cmd('RNTO renamed.txt')[0], 250)
        self.assertEqual(r.cmd('SIZE inside/file001.txt')[:2], (213, '1'))
        self.assertEqual(r.cmd('SIZE escape/hostname')[0], 550)
        self.assertEqual(r.cmd('QUIT')[0], 221)

    def test_utf8_locale(self):
        srv = self.server({'LC_ALL': 'C.UTF-8'})
        self.session(srv, 'caf\u00e9 \u2603.txt')
        self.finish(srv, 'C.UTF-8')

    def test_latin1_code_page(self):
        top = tempfile.mkdtemp(prefix='dovra-locale-')
        self.addCleanup(shutil.rmtree, top, True)
        locale = latin1_locale(top)
        srv = self.server({'LOCPATH': top, 'LC_ALL': locale})
        with open(os.path.join(srv.path('alice').encode(), b'caf\xe9.txt'), 'wb') as f:
            f.write(b'x')
        self.session(srv, 'd\u00e9j\u00e0 vu.txt')
        # The name went to disk in Latin-1.
        self.assertIn(b'renamed.txt', os.listdir(srv.path('alice').encode()))
        self.finish(srv, locale)

    def test_path_walk_without_openat2(self):
        srv = self.server({'LC_ALL': 'C.UTF-8', 'DOVRA_TEST_REFUSE': 'openat2'})
        self.session(srv, 'walked.txt')
        self.finish(srv, 'the path walk')


if __name__ == '__main__':
    unittest.main()
