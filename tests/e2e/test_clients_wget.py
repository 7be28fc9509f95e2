"""GNU wget against dovrad, passive (its default) and active
(--no-passive-ftp).

wget only downloads: it has no FTP upload, so this file has no upload test.
It logs in with and without a password, resumes a cut download with -c
(REST, then RETR) and mirrors a tree with -r, which needs a listing it can
parse. Checksums of everything that arrived are compared with the files.
"""

import os
import random
import shutil
import subprocess
import tempfile
import unittest

from harness import DovraCase, needs_clients, md5_hex

WGET = shutil.which('wget')

MODES = [
    ('passive', [], '<< PASV'),
    ('active', ['--no-passive-ftp'], '<< PORT 127,0,0,1,'),
]

DATA = random.Random(71).randbytes(256 * 1024 + 3)
README = b'hello from the anonymous tree\n'
TREE = {
    'tree/a.bin': random.Random(72).randbytes(2048),
    'tree/b.txt': b'',
    'tree/inner/c.bin': random.Random(73).randbytes(70001),
    'tree/inner/deepest/d.bin': b'd' * 2049,
    'tree/with space.txt': b'a name with a space',
}


@needs_clients('wget')
class WgetClient(DovraCase):
    USERS = {'anonymous': None, 'alice': 'secret'}
    FILES = dict({'anonymous/pub/readme.txt': README, 'alice/data.bin': DATA,
                  'alice/tree/.hidden': b'dot files are not listed'},
                 **{'alice/' + k: v for k, v in TREE.items()})

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix='dovra-wget-')
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def url(self, path, user=None):
        cred = '%s@' % user if user else ''
        return 'ftp://%s127.0.0.1:%d/%s' % (cred, self.srv.port, path)

    def wget(self, opts, *args, expect=0, cwd=None):
        cmd = [WGET, '-nv', '--tries=1', '--timeout=20'] + list(opts) + list(args)
        p = subprocess.run(cmd, cwd=cwd or self.tmp, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=90)
        if expect is not None:
            self.assertEqual(p.returncode, expect, 'wget %s: exit %d\n%s' % (
                ' '.join(args), p.returncode, p.stderr.decode(errors='replace')))
        return p

    def read(self, path):
        with open(path, 'rb') as f:
            return f.read()

    def test_login_and_download(self):
        for name, opts, marker in MODES:
            with self.subTest(mode=name):
                start = len(self.srv.log())
                # Without credentials wget logs in as anonymous; USER alone gets
                # 230, so it sends no PASS.
                out = os.path.join(self.tmp, 'readme-' + name)
                self.wget(opts, '-O', out, self.url('pub/readme.txt'))
                self.assertEqual(self.read(out), README)
                out = os.path.join(self.tmp, 'data-' + name)
                self.wget(opts, '-O', out, self.url('data.bin', 'alice:secret'))
                self.assertEqual(md5_hex(self.read(out)), md5_hex(DATA))
                self.assertIn(marker, self.srv.log()[start:])
        # A wrong password: wget's exit status 6 (authentication failure).
        self.wget([], '-O', os.path.join(self.tmp, 'x'), self.url('data.bin', 'alice:wrong'),
                  expect=6)

    def test_resume(self):
        for name, opts, _marker in MODES:
            with self.subTest(mode=name):
                out = os.path.join(self.tmp, 'data.bin')
                with open(out, 'wb') as f:
                    f.write(DATA[:99999])
                # wget -c sends REST 99999 and appends what RETR delivers; a REST
                # that the server did not honour would corrupt the file here.
                self.wget(opts, '-c', self.url('data.bin', 'alice:secret'))
                self.assertEqual(md5_hex(self.read(out)), md5_hex(DATA))
                os.unlink(out)
        self.assertIn('<< REST 99999', self.srv.log())

    def test_recursive_mirror(self):
        for name, opts, _marker in MODES:
            with self.subTest(mode=name):
                dest = os.path.join(self.tmp, 'mirror-' + name)
                os.makedirs(dest)
                # -r parses the long listing of each directory to find files and
                # sub-directories, then fetches them.
                self.wget(opts, '-r', '-nH', '-l', '5',
                          self.url('tree/', 'alice:secret'), cwd=dest)
                got = {}
                for base, _dirs, files in os.walk(dest):
                    for f in files:
                        if f != '.listing':
                            rel = os.path.relpath(os.path.join(base, f), dest)
                            got[rel] = md5_hex(self.read(os.path.join(base, f)))
                self.assertEqual(got, {k: md5_hex(v) for k, v in TREE.items()})


if __name__ == '__main__':
    unittest.main()
