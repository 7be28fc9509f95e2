"""npm's basic-ftp against dovrad, driven by node/basic_ftp_session.js:
list (MLSD with the extended set, LIST without), upload, download, a
download resumed with startAt, ensureDir, rename, remove, size, lastMod and
removeDir. The package comes from node/package.json (make test installs it).
"""

import calendar
import json
import os
import random
import unittest

from harness import HERE, DovraCase, md5_hex, needs_node_packages, node_modules

DATA = random.Random(151).randbytes(250000 + 3)
UP = random.Random(152).randbytes(33333)
WHEN = calendar.timegm((2023, 4, 5, 6, 7, 8))
SCRIPT = os.path.join(HERE, 'node', 'basic_ftp_session.js')


@needs_node_packages('basic-ftp')
class BasicFtpExtended(DovraCase):
    CONFIG = {'extended_commands': 1}
    USERS = {'alice': 'secret'}
    FILES = {'alice/sub/s.txt': b'sss', 'alice/.hidden': b'h'}
    DATA = DATA     # the server's data.bin
    LISTING = 'MLSD'

    def session_args(self):
        """The script's arguments after PORT USER PASSWORD WORKDIR, and
        the port."""
        return [], self.srv.port

    def test_session(self):
        self.srv.write_file('alice/data.bin', self.DATA)
        os.utime(self.srv.path('alice/data.bin'), (WHEN, WHEN))
        os.chmod(self.srv.path('alice/data.bin'), 0o640)
        work = self.scratch('dovra-basicftp-')
        with open(os.path.join(work, 'up.bin'), 'wb') as f:
            f.write(UP)
        with open(os.path.join(work, 'part.bin'), 'wb') as f:
            f.write(self.DATA[:100000])
        start = len(self.srv.log())
        more, port = self.session_args()
        p = self.client(['node', SCRIPT, str(port), 'alice', 'secret', work] + more,
                        env=dict(os.environ, NODE_PATH=node_modules()))
        seen = json.loads(p.stdout.decode())
        self.assertEqual(seen['secure'], bool(more))

        listed = {e['name']: e for e in seen['list']}
        # MLSD lists dot names (never the home's .dovra); LIST without -a
        # of the basic set none.
        self.assertEqual(set(listed), {'data.bin', 'sub'} | ({'.hidden'} if self.CONFIG else set()))
        self.assertEqual((listed['data.bin']['size'], listed['data.bin']['dir']), (len(self.DATA), False))
        self.assertTrue(listed['sub']['dir'])
        self.assertEqual([e['name'] for e in seen['listSub']], ['s.txt'])
        if self.LISTING == 'MLSD':
            # The facts: UTC time and the real mode.
            self.assertEqual(listed['data.bin']['modified'], '2023-04-05T06:07:08.000Z')
            self.assertEqual(listed['data.bin']['mode'], [6, 4, 0])

        for name in ('down.bin', 'part.bin'):
            with open(os.path.join(work, name), 'rb') as f:
                self.assertEqual(md5_hex(f.read()), md5_hex(self.DATA), name)
        self.assertEqual(seen['pwdAfterEnsure'], '/made/deeper/still')
        self.assertEqual(seen['size'], len(UP))
        self.assertEqual(seen['lastMod'], '2023-04-05T06:07:08.000Z')
        self.assertEqual(seen['afterRemove'], [])
        self.assertEqual([e['name'] for e in seen['final']], ['renamed.bin'])
        with open(self.srv.path('alice/made/renamed.bin'), 'rb') as f:
            self.assertEqual(md5_hex(f.read()), md5_hex(UP))
        self.assertFalse(os.path.exists(self.srv.path('alice/up.bin')))
        self.assertFalse(os.path.exists(self.srv.path('alice/made/deeper')))
        log = self.srv.log()[start:]
        self.assertIn('<< REST 100000', log)
        self.assertIn(self.LISTING, self.commands_seen(start))


class BasicFtpBasic(BasicFtpExtended):
    CONFIG = None
    LISTING = 'LIST'


if __name__ == '__main__':
    unittest.main()
