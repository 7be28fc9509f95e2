"""tnftp (the BSD ftp client) against dovrad with a script on standard
input: nlist and mget send NLST (mget sub/* needs the names to carry the
directory part), mput stores several files, reget resumes with REST."""

import os
import random
import unittest

from harness import DovraCase, md5_hex, needs_clients, tree_md5

DATA = random.Random(131).randbytes(200000 + 7)


@needs_clients('tnftp')
class Tnftp(DovraCase):
    CONFIG = {'extended_commands': 1}
    USERS = {'alice': 'secret'}
    FILES = {
        'alice/data.bin': DATA,
        'alice/sub/one.txt': b'one\n',
        'alice/sub/two.txt': b'two\n',
        'alice/sub/skip.log': b'not a txt',
        'alice/sub/.dot.txt': b'never matched',
        'alice/top.txt': b'top\n',
    }

    def setUp(self):
        super().setUp()
        self.tmp = self.scratch('dovra-tnftp-')

    def tnftp(self, script, passive=True):
        # -n: no auto-login, -i: no prompts in mget/mput, -p: passive.
        argv = ['tnftp', '-n', '-i'] + (['-p'] if passive else ['-A']) + [
            '127.0.0.1', str(self.srv.port)]
        lines = ['user alice secret', 'binary'] + script + ['quit']
        return self.client(argv, input=('\n'.join(lines) + '\n').encode(), cwd=self.tmp,
                           env=dict(os.environ, HOME=self.tmp)).stdout.decode()

    def test_session(self):
        for mode, passive in (('passive', True), ('active', False)):
            with self.subTest(mode=mode):
                work = os.path.join(self.tmp, mode)
                os.makedirs(os.path.join(work, 'sub'))
                for name in ('u1.txt', 'u2.txt'):
                    with open(os.path.join(work, name), 'wb') as f:
                        f.write(('%s %s\n' % (mode, name)).encode())
                with open(os.path.join(work, 'part.bin'), 'wb') as f:
                    f.write(DATA[:65536 + 11])
                start = len(self.srv.log())
                out = self.tnftp([
                    'lcd ' + work,
                    'nlist',
                    'nlist sub',
                    'mget sub/*.txt',
                    'cd sub',
                    'mget *.log',
                    'cd /',
                    'mkdir up-' + mode,
                    'cd up-' + mode,
                    'mput u*.txt',
                    'cd /',
                    'reget data.bin part.bin',
                ], passive)
                names = out.split()
                for name in ('data.bin', 'sub', 'top.txt', 'sub/one.txt', 'sub/skip.log'):
                    self.assertIn(name, names)
                self.assertNotIn('sub/.dot.txt', names)
                got = tree_md5(work)
                self.assertEqual(got['sub/one.txt'], md5_hex(b'one\n'))
                self.assertEqual(got['sub/two.txt'], md5_hex(b'two\n'))
                self.assertNotIn('sub/skip.log', got)
                self.assertEqual(got['skip.log'], md5_hex(b'not a txt'))
                self.assertEqual(got['part.bin'], md5_hex(DATA))
                self.assertEqual(tree_md5(self.srv.path('alice/up-' + mode)),
                                 {n: md5_hex(('%s %s\n' % (mode, n)).encode())
                                  for n in ('u1.txt', 'u2.txt')})
                log = self.srv.log()[start:]
                self.assertIn('<< NLST sub/*.txt', log)
                self.assertIn('<< REST %d' % (65536 + 11), log)
                # Active mode goes through EPRT, which the extended set serves.
                self.assertIn('EPSV' if passive else 'EPRT', self.commands_seen(start))


if __name__ == '__main__':
    unittest.main()
