"""busybox ftpget and ftpput against dovrad, with and without a password,
with the extended set and without it; ftpget -c resumes with SIZE and
REST."""

import os
import random
import unittest

from harness import DovraCase, md5_hex, needs_clients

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

    def local(self, name, data=None):
        path = os.path.join(self.tmp, name)
        if data is not None:
            with open(path, 'wb') as f:
                f.write(data)
        return path

    def read(self, path):
        with open(path, 'rb') as f:
            return f.read()

    def test_get_put_and_resume(self):
        got = self.local('got.bin')
        self.run_bb('ftpget', 'alice', got, 'data.bin')
        self.assertEqual(md5_hex(self.read(got)), md5_hex(DATA))

        up = random.Random(142).randbytes(99999)
        self.run_bb('ftpput', 'alice', 'sub/up.bin', self.local('up.bin', up))
        self.assertEqual(md5_hex(self.read(self.srv.path('alice/sub/up.bin'))), md5_hex(up))
        self.run_bb('ftpput', 'anonymous', 'open.bin', self.local('up.bin'))
        self.assertEqual(md5_hex(self.read(self.srv.path('anonymous/open.bin'))), md5_hex(up))

        part = self.local('part.bin', DATA[:40000])
        start = len(self.srv.log())
        self.run_bb('ftpget', 'alice', part, 'data.bin', opts=['-c'])
        self.assertEqual(md5_hex(self.read(part)), md5_hex(DATA))
        self.assertIn('<< REST 40000', self.srv.log()[start:])


class BusyboxExtended(BusyboxBasic):
    CONFIG = {'extended_commands': 1}


if __name__ == '__main__':
    unittest.main()
