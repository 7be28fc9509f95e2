"""A whole session with Python's ftplib: navigation, file commands, listings
and transfers with restart offsets, checked against the files on disk."""

import ftplib
import io
import os
import random
import stat
import unittest

from harness import DovraCase, md5_hex

DATA = random.Random(9).randbytes(1024 * 1024 + 333)


class FtplibSession(DovraCase):
    FILES = {
        'alice/data.bin': DATA,
        'alice/docs/a.txt': b'alpha',
        'alice/docs/.secret': b'hidden',
    }

    def connect(self, passive=True):
        ftp = ftplib.FTP()
        ftp.connect('127.0.0.1', self.srv.port, timeout=10)
        ftp.login('alice', 'secret')
        ftp.set_pasv(passive)
        self.addCleanup(ftp.close)
        return ftp

    def home(self, rel):
        return self.srv.path('alice/' + rel)

    def test_navigation_and_file_commands(self):
        ftp = self.connect()
        self.assertEqual(ftp.pwd(), '/')
        ftp.cwd('docs')
        self.assertEqual(ftp.pwd(), '/docs')
        self.assertEqual(ftp.mkd('new'), '/docs/new')   # the path from the 257
        self.assertTrue(os.path.isdir(self.home('docs/new')))
        ftp.rename('a.txt', 'new/b.txt')
        self.assertTrue(os.path.isfile(self.home('docs/new/b.txt')))
        self.assertEqual(ftp.size('new/b.txt'), 5)
        self.assertRegex(ftp.sendcmd('MDTM new/b.txt'), r'^213 \d{14}$')
        with self.assertRaises(ftplib.error_perm):
            ftp.rmd('new')                   # not empty
        ftp.delete('new/b.txt')
        ftp.rmd('new')
        self.assertFalse(os.path.exists(self.home('docs/new')))
        with self.assertRaises(ftplib.error_perm):
            ftp.cwd('missing')
        ftp.cwd('..')
        self.assertEqual(ftp.pwd(), '/')
        with self.assertRaises(ftplib.error_perm):
            ftp.size('docs')                 # a directory has no size
        ftp.quit()

    def test_listings(self):
        ftp = self.connect()
        top, sub = [], []
        ftp.dir(top.append)
        ftp.dir('docs', sub.append)
        self.assertEqual(sorted(l.split()[-1] for l in top), ['data.bin', 'docs'])
        self.assertEqual([l.split()[-1] for l in sub], ['a.txt'])
        # The basic set shows the same permissions for every entry, the
        # extended one the entry's own.
        mode = stat.filemode(os.stat(self.home('docs/a.txt')).st_mode) if self.CONFIG else '-rwxrwxrwx'
        self.assertTrue(sub[0].startswith(mode + ' 0001        0        0        5 '), sub[0])

    def test_transfers_with_restart_offsets(self):
        for passive in (True, False):
            with self.subTest(passive=passive):
                ftp = self.connect(passive)
                got = io.BytesIO()
                ftp.retrbinary('RETR data.bin', got.write, blocksize=8192)
                self.assertEqual(md5_hex(got.getvalue()), md5_hex(DATA))

                got = io.BytesIO()
                ftp.retrbinary('RETR data.bin', got.write, rest=777777)
                self.assertEqual(md5_hex(got.getvalue()), md5_hex(DATA[777777:]))
                # The offset served one transfer only.
                got = io.BytesIO()
                ftp.retrbinary('RETR data.bin', got.write)
                self.assertEqual(len(got.getvalue()), len(DATA))

                name = 'up-%d.bin' % passive
                ftp.storbinary('STOR ' + name, io.BytesIO(DATA[:500000]))
                ftp.storbinary('STOR ' + name, io.BytesIO(DATA[400000:]), rest=400000)
                with open(self.home(name), 'rb') as f:
                    self.assertEqual(md5_hex(f.read()), md5_hex(DATA))
                ftp.storbinary('APPE ' + name, io.BytesIO(b'tail'))
                self.assertEqual(ftp.size(name), len(DATA) + 4)
                ftp.quit()

    def test_names_beyond_ascii_round_trip(self):
        ftp = self.connect()
        self.assertEqual(ftp.encoding, 'utf-8')
        self.assertEqual(ftp.mkd('d\u00e9j\u00e0'), '/d\u00e9j\u00e0')
        ftp.cwd('d\u00e9j\u00e0')
        self.assertEqual(ftp.pwd(), '/d\u00e9j\u00e0')
        ftp.storbinary('STOR \u00e9t\u00e9.txt', io.BytesIO(b'summer'))
        self.assertTrue(os.path.isfile(self.home('d\u00e9j\u00e0/\u00e9t\u00e9.txt')))
        names = []
        ftp.dir(names.append)
        self.assertEqual([l.split()[-1] for l in names], ['\u00e9t\u00e9.txt'])
        self.assertEqual(ftp.size('\u00e9t\u00e9.txt'), 6)


class FtplibExtended(FtplibSession):
    """The same session with the extended command set, plus ftplib's NLST
    and MLSD parsers."""
    CONFIG = {'extended_commands': 1}

    def test_names_and_facts(self):
        ftp = self.connect()
        self.assertEqual(sorted(ftp.nlst()), ['data.bin', 'docs'])
        self.assertEqual(ftp.nlst('docs'), ['docs/a.txt'])
        self.assertEqual(ftp.nlst('*.bin'), ['data.bin'])
        facts = dict(ftp.mlsd())
        self.assertEqual(sorted(facts), ['data.bin', 'docs'])
        self.assertEqual((facts['data.bin']['type'], facts['data.bin']['size']), ('file', str(len(DATA))))
        self.assertEqual(facts['docs']['type'], 'dir')
        self.assertEqual(facts['data.bin']['unix.mode'],
                         '%04o' % (os.stat(self.home('data.bin')).st_mode & 0o7777))
        # Dot names are listed; the password directory of the home is not.
        self.assertEqual(dict(ftp.mlsd('docs')).keys(), {'.secret', 'a.txt'})
        ftp.quit()


if __name__ == '__main__':
    unittest.main()
