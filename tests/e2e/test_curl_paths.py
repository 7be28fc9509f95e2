"""curl's ways of naming remote paths, its file information request and its
quoted file commands. (Plain downloads, uploads, listings and resumes in
every data-connection mode are in test_clients_curl.)"""

import calendar
import os
import random
import shutil
import subprocess
import tempfile
import unittest

from harness import DovraCase, needs_clients, md5_hex

CURL = shutil.which('curl')
DEEP = random.Random(5).randbytes(70000)
STAMP = calendar.timegm((2024, 1, 5, 14, 30, 12))


@needs_clients('curl')
class CurlPaths(DovraCase):
    FILES = {
        'alice/a/b/deep.bin': DEEP,
        'alice/a/b/gone.txt': b'x',
        'alice/name with spaces.txt': b'spaces',
    }

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix='dovra-curl-')
        self.addCleanup(shutil.rmtree, self.tmp, True)
        os.utime(self.srv.path('alice/a/b/deep.bin'), (STAMP, STAMP))

    def curl(self, *args, expect=0):
        cmd = [CURL, '-sS', '--max-time', '30', '-u', 'alice:secret'] + list(args)
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(p.returncode, expect, '%s\n%s' % (cmd, p.stderr.decode(errors='replace')))
        return p.stdout

    def url(self, path):
        return 'ftp://127.0.0.1:%d/%s' % (self.srv.port, path)

    def test_each_cwd_method_reaches_the_file(self):
        # multicwd: CWD a, CWD b, RETR deep.bin; singlecwd: CWD a/b;
        # nocwd: RETR a/b/deep.bin from the root.
        for method in ('multicwd', 'singlecwd', 'nocwd'):
            with self.subTest(method=method):
                out = os.path.join(self.tmp, method)
                self.curl('--ftp-method', method, '-o', out, self.url('a/b/deep.bin'))
                with open(out, 'rb') as f:
                    self.assertEqual(md5_hex(f.read()), md5_hex(DEEP))
                listing = self.curl('--ftp-method', method, self.url('a/b/')).decode()
                self.assertEqual(sorted(l.split()[-1] for l in listing.splitlines()),
                                 ['deep.bin', 'gone.txt'])
        out = os.path.join(self.tmp, 'spaces')
        self.curl('-o', out, self.url('name%20with%20spaces.txt'))
        with open(out, 'rb') as f:
            self.assertEqual(f.read(), b'spaces')

    def test_file_information_uses_size_and_utc_mdtm(self):
        head = self.curl('-I', self.url('a/b/deep.bin')).decode()
        self.assertIn('Content-Length: %d' % len(DEEP), head)
        self.assertIn('Last-Modified: Fri, 05 Jan 2024 14:30:12 GMT', head)

    def test_quoted_file_commands(self):
        self.curl('-Q', 'MKD made', '-Q', 'RNFR a/b/gone.txt', '-Q', 'RNTO made/moved.txt',
                  '-Q', 'DELE a/b/deep.bin', '-Q', '-RMD made', self.url(''), '-o', os.devnull,
                  expect=21)  # the post-transfer RMD fails: the directory is not empty
        self.assertTrue(os.path.isfile(self.srv.path('alice/made/moved.txt')))
        self.assertFalse(os.path.exists(self.srv.path('alice/a/b/gone.txt')))
        self.assertFalse(os.path.exists(self.srv.path('alice/a/b/deep.bin')))


if __name__ == '__main__':
    unittest.main()
