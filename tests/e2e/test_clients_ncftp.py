"""ncftp's command-line tools against dovrad: ncftpls (NLST -CF without -l,
LIST with it), ncftpget -R and ncftpput -R (which walk trees with MLSD and
keep times with MFMT when the server offers them)."""

import os
import random
import unittest

from harness import DovraCase, md5_hex, needs_clients, tree_md5, write_tree

REMOTE = {
    'pub/a.txt': b'a\n',
    'pub/inner/b.bin': random.Random(121).randbytes(70000),
    'pub/inner/deeper/c.txt': b'c' * 3000,
}
LOCAL = {
    'tree/x.bin': random.Random(122).randbytes(100001),
    'tree/sub/y.txt': b'y\r\n' * 100,
    'tree/sub/empty': b'',
}


@needs_clients('ncftpls', 'ncftpget', 'ncftpput')
class Ncftp(DovraCase):
    CONFIG = {'extended_commands': 1}
    USERS = {'alice': 'secret', 'anonymous': None}
    FILES = dict({'alice/' + k: v for k, v in REMOTE.items()}, **{'alice/.hidden': b'h'})

    def setUp(self):
        super().setUp()
        self.tmp = self.scratch('dovra-ncftp-')
        self.login = ['-u', 'alice', '-p', 'secret', '-P', str(self.srv.port), '-t', '20']

    def url(self, path):
        return 'ftp://127.0.0.1/' + path

    def test_ncftpls(self):
        start = len(self.srv.log())
        out = self.client(['ncftpls'] + self.login + [self.url('pub/')]).stdout.decode()
        self.assertEqual(sorted(out.split()), ['a.txt', 'inner'])
        self.assertIn('NLST', self.commands_seen(start))
        out = self.client(['ncftpls', '-l'] + self.login + [self.url('pub/inner/')]).stdout.decode()
        lines = {l.split()[-1]: l for l in out.splitlines() if l.strip()}
        self.assertEqual(set(lines), {'b.bin', 'deeper'})
        self.assertTrue(lines['deeper'].startswith('d'))
        self.assertEqual(lines['b.bin'].split()[4], '70000')
        out = self.client(['ncftpls'] + self.login + [self.url('')]).stdout.decode()
        self.assertNotIn('.hidden', out)

    def test_recursive_get_and_put(self):
        down = os.path.join(self.tmp, 'down')
        os.mkdir(down)
        # -T: no server-side tar, which this server does not offer.
        self.client(['ncftpget', '-T', '-R'] + self.login + ['127.0.0.1', down, '/pub'])
        self.assertEqual(tree_md5(os.path.join(down, 'pub')),
                         {k[len('pub/'):]: md5_hex(v) for k, v in REMOTE.items()})

        write_tree(self.tmp, LOCAL)
        start = len(self.srv.log())
        # -m creates the target directory first.
        self.client(['ncftpput', '-m', '-R'] + self.login + ['127.0.0.1', '/up/here',
                                                             os.path.join(self.tmp, 'tree')],
                    cwd=self.tmp)
        self.assertEqual(tree_md5(self.srv.path('alice/up/here/tree')),
                         {k[len('tree/'):]: md5_hex(v) for k, v in LOCAL.items()})
        self.assertIn('MKD', self.commands_seen(start))

        # The anonymous account without a password.
        self.client(['ncftpput', '-P', str(self.srv.port), '-t', '20', '127.0.0.1', '/',
                     os.path.join(self.tmp, 'tree/x.bin')])
        self.assertEqual(tree_md5(self.srv.path('anonymous')), {'x.bin': md5_hex(LOCAL['tree/x.bin'])})


if __name__ == '__main__':
    unittest.main()
