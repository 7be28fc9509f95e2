"""The extended command set (extended_commands on): NLST, wildcards in LIST
and NLST, MLSD, MLST, MFMT, EPRT and the longer feature list, over raw
sockets; and, with the setting absent, the same words answered as before."""

import calendar
import os
import stat
import time
import unittest

import ftpdata
from harness import DovraCase

os.environ['TZ'] = 'UTC'

JAN_05_2024 = calendar.timegm((2024, 1, 5, 12, 0, 0))

FEAT_BASIC = (b'211-Features:\r\n EPRT\r\n EPSV\r\n MDTM\r\n PASV\r\n REST STREAM\r\n'
              b' SIZE\r\n UTF8\r\n211 End\r\n')
FEAT_EXTENDED = (b'211-Features:\r\n EPRT\r\n EPSV\r\n MDTM\r\n MFMT\r\n'
                 b' MLST type*;size*;modify*;perm*;unix.mode*;\r\n PASV\r\n REST STREAM\r\n'
                 b' SIZE\r\n UTF8\r\n211 End\r\n')

CAFE = 'caf\u00e9.txt'
TREE = {
    'secret.txt': b'outside every home',
    'alice/a.txt': b'a' * 812,
    'alice/b.log': b'bb',
    'alice/' + CAFE: b'utf-8 name',
    'alice/.hidden.txt': b'h',
    'alice/tdir.txt/inside': b'i',
    'alice/sub/c.txt': b'ccc',
    'alice/sub/d.bin': b'dddd',
    'alice/sub/.dot.txt': b'dot',
    'alice/sub/deep/e.txt': b'e',
}
HOME_NAMES = ['a.txt', 'b.log', CAFE, 'sub', 'tdir.txt']


def names(data):
    out = data.decode('utf-8').split('\r\n')
    assert out[-1] == '', data
    return sorted(out[:-1])


def facts(path, type_=None, parent_writable=True):
    """The fact text the server must send for the entry at path."""
    st = os.stat(path)
    is_dir = stat.S_ISDIR(st.st_mode)
    can = lambda mode: os.access(path, mode, effective_ids=True)
    if is_dir:
        enter = can(os.X_OK)
        change = enter and can(os.W_OK)
        perm = ''.join(l for l, ok in (('c', change), ('d', parent_writable), ('e', enter),
                                       ('f', parent_writable), ('l', enter and can(os.R_OK)),
                                       ('m', change), ('p', change)) if ok)
    else:
        write = can(os.W_OK)
        perm = ''.join(l for l, ok in (('a', write), ('d', parent_writable), ('f', parent_writable),
                                       ('r', can(os.R_OK)), ('w', write)) if ok)
    modify = time.strftime('%Y%m%d%H%M%S', time.gmtime(int(st.st_mtime)))
    return 'type=%s;size=%d;modify=%s;perm=%s;unix.mode=%04o; ' % (
        type_ or ('dir' if is_dir else 'file'), 0 if is_dir else st.st_size, modify, perm,
        stat.S_IMODE(st.st_mode))


class ExtendedOn(DovraCase):
    CONFIG = {'extended_commands': 1}
    FILES = TREE

    def setUp(self):
        super().setUp()
        for rel in list(TREE) + ['alice/tdir.txt']:
            os.utime(self.srv.path(rel), (JAN_05_2024, JAN_05_2024))
        os.chmod(self.srv.path('alice/a.txt'), 0o640)
        os.chmod(self.srv.path('alice/b.log'), 0o444)
        os.chmod(self.srv.path('alice/sub'), 0o750)
        self.r = self.raw()
        self.r.login('alice', 'secret')

    def home(self, rel=''):
        return os.path.join(self.srv.path('alice'), rel)

    def test_feature_list(self):
        self.r.send(b'FEAT\r\n')
        self.assertEqual(self.r.reply()[2], FEAT_EXTENDED)
        # Options of MLST are not negotiable: every fact is always sent.
        self.assertEqual(self.r.cmd('OPTS MLST type;size;')[:2], (500, 'unrecognized option.'))

    def test_before_login(self):
        r = self.raw()
        for line in ('NLST', 'MLSD', 'MLST', 'MFMT 20240101000000 a.txt',
                     'EPRT |1|127.0.0.1|5000|'):
            self.assertEqual(r.cmd(line)[:2], (530, 'please login with USER and PASS.'), line)

    def test_nlst_names_and_patterns(self):
        cases = [
            # (argument, names on the wire)
            (None, HOME_NAMES),
            ('-la', HOME_NAMES + ['.hidden.txt']),     # as ls -la, but never .dovra
            ('-l', HOME_NAMES),
            ('sub', ['sub/c.txt', 'sub/d.bin', 'sub/deep']),
            ('sub/', ['sub/c.txt', 'sub/d.bin', 'sub/deep']),
            ('-a /sub', ['/sub/c.txt', '/sub/d.bin', '/sub/deep', '/sub/.dot.txt']),
            ('sub\\deep', ['sub\\deep/e.txt']),
            ('*.txt', ['a.txt', CAFE, 'tdir.txt']),      # a directory as its own line
            ('sub/*.txt', ['sub/c.txt']),
            ('-l sub/*.txt', ['sub/c.txt']),
            ('sub\\*.bin', ['sub\\d.bin']),
            ('*', HOME_NAMES),
            ('-a *', HOME_NAMES),                         # * never matches a dot name
            ('.*', ['.hidden.txt']),                      # a pattern with a dot does
            ('.dov*', []),
            ('sub/.*', ['sub/.dot.txt']),
            ('*.txt*', ['a.txt', CAFE, 'tdir.txt']),
            ('?.txt', ['a.txt']),
            ('[ab].*', ['a.txt', 'b.log']),
            ('/*/*.txt', []),                             # only the last component
            ('a.txt', ['a.txt']),
            ('sub/c.txt', ['sub/c.txt']),
            ('missing', []),
            ('missing/*', []),
            ('../../*.txt', ['../../a.txt', '../../' + CAFE, '../../tdir.txt']),
            ('../..', ['../../' + n for n in HOME_NAMES]),
        ]
        for arg, want in cases:
            data, first, last = ftpdata.listing(self.r, arg, verb='NLST')
            self.assertEqual((first[0], last[:2]), (150, (226, 'list ok.')), arg)
            self.assertEqual(names(data), sorted(want), arg)
        # Relative to the current directory.
        self.r.cmd('CWD sub')
        data, _, _ = ftpdata.listing(self.r, None, verb='NLST')
        self.assertEqual(names(data), ['c.txt', 'd.bin', 'deep'])
        data, _, _ = ftpdata.listing(self.r, '../*.log', verb='NLST')
        self.assertEqual(names(data), ['../b.log'])

    def test_nlst_without_utf8(self):
        self.assertEqual(self.r.cmd('OPTS UTF8 OFF')[0], 200)
        data, _, _ = ftpdata.listing(self.r, 'caf*', verb='NLST')
        self.assertEqual(data, CAFE.encode('utf-8') + b'\r\n')   # the local code page is UTF-8

    def test_list_patterns(self):
        data, first, last = ftpdata.listing(self.r, '-la *.txt')
        self.assertEqual((first[0], last[:2]), (150, (226, 'list ok.')))
        lines = sorted(data.split(b'\r\n')[:-1])
        # The entries' own modes and link counts.
        tdir = os.stat(self.home('tdir.txt'))
        self.assertEqual(lines, sorted([
            b'-rw-r----- 0001        0        0      812 Jan 05  2024 a.txt',
            ('%s 0001        0        0       10 Jan 05  2024 %s'
             % (stat.filemode(os.stat(self.home(CAFE)).st_mode), CAFE)).encode(),
            ('%s %04d        0        0        0 Jan 05  2024 tdir.txt'
             % (stat.filemode(tdir.st_mode), tdir.st_nlink)).encode(),
        ]))
        data, _, _ = ftpdata.listing(self.r, 'sub/[cd].*')
        self.assertEqual(sorted(l.split()[-1] for l in data.split(b'\r\n')[:-1]), [b'c.txt', b'd.bin'])
        data, _, _ = ftpdata.listing(self.r, '../../*.txt')
        self.assertNotIn(b'secret', data)

    def test_cut_arguments_are_refused(self):
        # Options alone in what survived of a cut argument: the path that
        # followed them is lost, so nothing is listed either.
        for verb in ('LIST', 'NLST'):
            sock = ftpdata.pasv(self.r)
            self.assertEqual(self.r.cmd('%s -%s sub' % (verb, 'l' * 1030))[:2], (550, 'failed.'), verb)
            sock.close()
        data, first, last = ftpdata.listing(self.r, '-' + 'l' * 1022, verb='NLST')
        self.assertEqual((names(data), last[0]), (HOME_NAMES, 226))

    def test_mlsd(self):
        self.assertEqual(self.r.cmd('MLSD')[:2], (500, 'PASV or PORT first.'))
        data, first, last = ftpdata.listing(self.r, None, verb='MLSD')
        self.assertEqual((first[0], last[:2]), (150, (226, 'list ok.')))
        # Every entry but ".", ".." and the password directory.
        want = sorted(facts(self.home(n)) + n for n in HOME_NAMES + ['.hidden.txt'])
        self.assertEqual(names(data), want)
        self.assertIn('type=file;size=812;modify=20240105120000;perm=', data.decode())
        self.assertIn(';unix.mode=0640; a.txt\r\n', data.decode())
        for arg in ('sub', '/sub/', '../sub'):
            data, _, _ = ftpdata.listing(self.r, arg, verb='MLSD')
            self.assertEqual(names(data), sorted(facts(self.home('sub/' + n)) + n
                                                 for n in ('c.txt', 'd.bin', 'deep', '.dot.txt')), arg)
        data, _, _ = ftpdata.listing(self.r, '../..', verb='MLSD')
        self.assertEqual(len(names(data)), len(HOME_NAMES) + 1)
        # Only directories; nothing is connected or sent for the others.
        for arg in ('a.txt', 'missing', '*.txt'):
            sock = ftpdata.pasv(self.r)
            self.assertEqual(self.r.cmd('MLSD ' + arg)[:2], (550, 'failed.'), arg)
            sock.close()

    def test_mlst(self):
        r = self.r
        # The home can be neither deleted nor renamed: no d or f.
        home_facts = facts(self.home(), 'cdir', parent_writable=False)
        self.assertEqual(r.cmd('MLST')[2],
                         ('250-Listing /\r\n %s/\r\n250 End\r\n' % home_facts).encode())
        cases = [
            ('a.txt', 'a.txt', '/a.txt', None),
            ('/sub/', 'sub', '/sub', None),
            ('sub/../' + CAFE, CAFE, '/' + CAFE, None),
            ('sub/deep/e.txt', 'sub/deep/e.txt', '/sub/deep/e.txt', None),
            ('/', '', '/', 'cdir'),
            ('../../..', '', '/', 'cdir'),
        ]
        for arg, rel, vpath, type_ in cases:
            self.assertEqual(r.cmd('MLST ' + arg)[2],
                             ('250-Listing %s\r\n %s%s\r\n250 End\r\n'
                              % (vpath, facts(self.home(rel), type_, rel != ''), vpath)).encode(), arg)
        # The parent decides d and f: sub/deep's entries lose them when deep
        # is not writable (as root, access() still says yes; the facts
        # follow whatever it says).
        os.chmod(self.home('sub/deep'), 0o555)
        self.addCleanup(os.chmod, self.home('sub/deep'), 0o755)
        writable = os.access(self.home('sub/deep'), os.W_OK, effective_ids=True)
        self.assertIn(('perm=%sr%s;' % ('adf' if writable else 'a', 'w')).encode(),
                      r.cmd('MLST sub/deep/e.txt')[2])
        r.cmd('CWD sub')
        for arg in ('', ' .', ' /sub', ' ../sub/'):
            self.assertEqual(r.cmd('MLST' + arg)[2],
                             ('250-Listing /sub\r\n %s/sub\r\n250 End\r\n'
                              % facts(self.home('sub'), 'cdir')).encode(), arg)
        self.assertIn(b'type=dir;', r.cmd('MLST /')[2])
        for arg in ('missing', '../../secret.txt', '/../secret.txt'):
            self.assertEqual(r.cmd('MLST ' + arg)[:2], (550, 'failed.'), arg)

    def test_mfmt(self):
        r = self.r
        outside = os.stat(self.srv.path('secret.txt')).st_mtime
        cases = [
            ('20200229123456 a.txt', (213, 'Modify=20200229123456; a.txt'), 'a.txt',
             (2020, 2, 29, 12, 34, 56)),
            ('19991231235959.987 sub', (213, 'Modify=19991231235959; sub'), 'sub',
             (1999, 12, 31, 23, 59, 59)),
            ('20240101000000 ./sub/../b.log', (213, 'Modify=20240101000000; ./sub/../b.log'),
             'b.log', (2024, 1, 1, 0, 0, 0)),
        ]
        for arg, reply, rel, when in cases:
            self.assertEqual(r.cmd('MFMT ' + arg)[:2], reply, arg)
            self.assertEqual(os.stat(self.home(rel)).st_mtime, calendar.timegm(when), arg)
            self.assertEqual(r.cmd('MDTM ' + rel)[:2], (213, '%04d%02d%02d%02d%02d%02d' % when))
        bad = ['MFMT', 'MFMT 20210229000000 a.txt', 'MFMT 20201301000000 a.txt',
               'MFMT 20200101240000 a.txt', 'MFMT 20200101000060 a.txt', 'MFMT 2020010100000 a.txt',
               'MFMT 202001010000001 a.txt', 'MFMT 20200101000000', 'MFMT 20200101000000 ',
               'MFMT 2020010100000x a.txt', 'MFMT a.txt 20200101000000',
               'MFMT 20200101000000 missing', 'MFMT 20200101000000 ../../secret.txt']
        # Before 1970: refused, whatever the file system keeps.
        bad += ['MFMT 00000101000000 a.txt', 'MFMT 19691231235959 a.txt']
        for line in bad:
            self.assertEqual(r.cmd(line)[:2], (550, 'failed.'), line)
        self.assertEqual(os.stat(self.home('a.txt')).st_mtime, calendar.timegm((2020, 2, 29, 12, 34, 56)))

        # A time the file system cannot store (ext4 stops at 2446) is put
        # back and refused; one it stores is set and named.
        far = calendar.timegm((9999, 12, 31, 23, 59, 59))
        probe = self.srv.path('probe')
        open(probe, 'wb').close()
        os.utime(probe, (far, far))
        stores = os.stat(probe).st_mtime == far
        got = r.cmd('MFMT 99991231235959 a.txt')[:2]
        if stores:
            self.assertEqual(got, (213, 'Modify=99991231235959; a.txt'))
            self.assertEqual(os.stat(self.home('a.txt')).st_mtime, far)
        else:
            self.assertEqual(got, (550, 'failed.'))
            self.assertEqual(os.stat(self.home('a.txt')).st_mtime,
                             calendar.timegm((2020, 2, 29, 12, 34, 56)))
        self.assertEqual(os.stat(self.srv.path('secret.txt')).st_mtime, outside)

    def test_eprt(self):
        r = self.r
        active = ftpdata.Active()
        self.addCleanup(active.close)
        port = active.sock.getsockname()[1]
        for line in ('EPRT |1|127.0.0.1|%d|' % port, 'EPRT !1!127.0.0.1!%d!' % port):
            self.assertEqual(r.cmd(line)[:2], (200, 'EPRT command successful.'), line)
            first = r.cmd('NLST sub')
            self.assertEqual(first[0], 150)
            data = ftpdata.recv_all(active.accept())
            self.assertEqual(r.reply()[:2], (226, 'list ok.'))
            self.assertEqual(names(data), ['sub/c.txt', 'sub/d.bin', 'sub/deep'])
        cases = [
            ('EPRT |2|::1|%d|' % port, (522, 'network protocol not supported, use (1).')),
            ('EPRT |3|127.0.0.1|%d|' % port, (522, 'network protocol not supported, use (1).')),
            ('EPRT |1|127.0.0.2|%d|' % port, (500, 'EPRT must name your own address.')),
            ('EPRT |1|10.11.12.13|%d|' % port, (500, 'EPRT must name your own address.')),
            ('EPRT', (500, 'bad EPRT argument.')),
            ('EPRT |1|127.0.0.1|0|', (500, 'bad EPRT argument.')),
            ('EPRT |1|127.0.0.1|21|', (500, 'bad EPRT argument.')),
            ('EPRT |1|127.0.0.1|1023|', (500, 'bad EPRT argument.')),
            ('EPRT |1|127.0.0.1|65536|', (500, 'bad EPRT argument.')),
            ('EPRT |1|127.0.0.1|%d' % port, (500, 'bad EPRT argument.')),
            ('EPRT |1|127.0.0.1|%d|x' % port, (500, 'bad EPRT argument.')),
            ('EPRT |1|127.1|%d|' % port, (500, 'bad EPRT argument.')),
            ('EPRT |1|127.0.0.1|+80|', (500, 'bad EPRT argument.')),
            ('EPRT  |1|127.0.0.1|%d|' % port, (500, 'bad EPRT argument.')),
        ]
        for line, reply in cases:
            # Each refusal also drops the data socket prepared before it.
            r.cmd('EPRT |1|127.0.0.1|%d|' % port)
            self.assertEqual(r.cmd(line)[:2], reply, line)
            self.assertEqual(r.cmd('NLST')[:2], (500, 'PASV or PORT first.'), line)


class ExtendedOff(DovraCase):
    FILES = TREE

    def test_words_keep_their_replies(self):
        r = self.raw()
        for logged_in in (False, True):
            for word in ('NLST', 'MLSD', 'MLST', 'MFMT'):
                self.assertEqual(r.cmd(word + ' a.txt')[:2],
                                 (500, 'syntax error. command %s unrecognized.' % word),
                                 (word, logged_in))
            r.login('alice', 'secret')
        r.send(b'FEAT\r\n')
        self.assertEqual(r.reply()[2], FEAT_BASIC)
        sock = ftpdata.pasv(r)
        self.assertEqual(r.cmd('EPRT |1|127.0.0.1|5000|')[:2], (500, 'implement EPRT later...'))
        # The refused EPRT left the passive socket in place; a pattern is
        # just a name.
        data, first, last = ftpdata.listing(r, '*.txt', data_sock=sock)
        self.assertEqual((first[0], data, last[0]), (150, b'', 226))


if __name__ == '__main__':
    unittest.main()
