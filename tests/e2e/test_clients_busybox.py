"""busybox ftpget and ftpput against dovrad, with and without a password,
with the extended set and without it; ftpget -c resumes with SIZE and
REST."""

import os
import random
import unittest

from harness import DovraCase, md5_hex, needs_clients, tree_md5, write_tree

DATA = random.Random(141).randbytes(150000 + 1)


@needs_clients('busybox')
class BusyboxBasic(DovraCase):
    USERS = {'alice': 'secret', 'anonymous': None}
    FILES = {'alice/data.bin': DATA, 'alice/sub/.keep': b''}

    def setUp(self):
        super().setUp()
        self.tmp = self.scratch('dovra-busybox-')

    def run_bb(self, applet, user, *args, opts=()):
        login = ['-u', user, '-p', 'secret' if user == 'alice' else 'x']
        return self.client(['busybox', applet, '-v'] + list(opts) + login +
                           ['-P', str(self.srv.port), '127.0.0.1'] + list(args))

    def test_get_put_and_resume(self):
        up = random.Random(142).randbytes(99999)
        write_tree(self.tmp, {'up.bin': up, 'part.bin': DATA[:40000]})
        local = lambda name: os.path.join(self.tmp, name)
        self.run_bb('ftpget', 'alice', local('got.bin'), 'data.bin')
        self.assertEqual(tree_md5(self.tmp)['got.bin'], md5_hex(DATA))

        self.run_bb('ftpput', 'alice', 'sub/up.bin', local('up.bin'))
        self.run_bb('ftpput', 'anonymous', 'open.bin', local('up.bin'))
        self.assertEqual(tree_md5(self.srv.path('alice/sub'))['up.bin'], md5_hex(up))
        self.assertEqual(tree_md5(self.srv.path('anonymous')), {'open.bin': md5_hex(up)})

        start = len(self.srv.log())
        self.run_bb('ftpget', 'alice', local('part.bin'), 'data.bin', opts=['-c'])
        self.assertEqual(tree_md5(self.tmp)['part.bin'], md5_hex(DATA))
        self.assertIn('<< REST 40000', self.srv.log()[start:])


class BusyboxExtended(BusyboxBasic):
    CONFIG = {'extended_commands': 1}


if __name__ == '__main__':
    unittest.main()
