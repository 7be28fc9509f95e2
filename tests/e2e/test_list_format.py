"""LIST: the long-listing lines on the wire, options and path arguments."""

import calendar
import os
import stat
import time
import unittest

import ftpdata
from harness import DovraCase

# The listing shows local time; the server runs in UTC so the dates below
# are exact.
os.environ['TZ'] = 'UTC'

JAN_05_2024 = calendar.timegm((2024, 1, 5, 12, 0, 0))
MAR_09_2021 = calendar.timegm((2021, 3, 9, 23, 59, 59))

DIR = b'drwxrwxrwx 0001        0        0        0 Mar 09  2021 sub\r\n'
README = b'-rwxrwxrwx 0001        0        0      812 Jan 05  2024 readme.txt\r\n'
HUGE = b'-rwxrwxrwx 0001        0        0 123456789012 Jan 05  2024 huge.bin\r\n'
INNER = b'-rwxrwxrwx 0001        0        0        3 Jan 05  2024 inner.txt\r\n'


def lines(data):
    out = data.split(b'\r\n')
    assert out[-1] == b'', data
    return sorted(x + b'\r\n' for x in out[:-1])


class Listing(DovraCase):
    FILES = {
        'alice/readme.txt': b'r' * 812,
        'alice/sub/inner.txt': b'abc',
        'alice/sub/.hidden': b'h',
        'alice/.profile': b'dot',
        'alice/empty/.keep': b'',
    }

    def setUp(self):
        super().setUp()
        home = self.srv.path('alice')
        with open(os.path.join(home, 'huge.bin'), 'wb') as f:
            f.truncate(123456789012)  # sparse; 12 digits
        for name in ('readme.txt', 'huge.bin', 'sub/inner.txt'):
            os.utime(os.path.join(home, name), (JAN_05_2024, JAN_05_2024))
        os.utime(os.path.join(home, 'sub'), (MAR_09_2021, MAR_09_2021))
        os.unlink(os.path.join(home, 'empty/.keep'))
        os.utime(os.path.join(home, 'empty'), (JAN_05_2024, JAN_05_2024))
        self.r = self.raw()
        self.r.login('alice', 'secret')

    def test_lines_on_the_wire(self):
        data, first, last = ftpdata.listing(self.r)
        self.assertEqual(first[2], b'150 here comes the directory listing.\r\n')
        self.assertEqual(last[2], b'226 list ok.\r\n')
        empty = b'drwxrwxrwx 0001        0        0        0 Jan 05  2024 empty\r\n'
        # Dot files (the password directory among them) never appear.
        self.assertEqual(lines(data), sorted([DIR, README, HUGE, empty]))
        # The operator's log names the listing as it always has.
        self.assertRegex(self.srv.log(), r'\nlistdir\(\d+\): listing \S+/alice\n')

    def test_options_and_paths(self):
        home = sorted([DIR, README, HUGE,
                       b'drwxrwxrwx 0001        0        0        0 Jan 05  2024 empty\r\n'])
        cases = [
            # (argument, expected lines)
            ('-la', home),
            ('-l -a', home),
            ('-la sub', [INNER]),
            ('sub', [INNER]),
            ('/sub/', [INNER]),
            ('-la readme.txt', [README]),        # a file is its one line
            ('sub/inner.txt', [INNER]),
            ('missing', []),                     # nothing, but still 226
            ('empty', []),
            ('../..', home),                     # never above the home
        ]
        for arg, want in cases:
            data, first, last = ftpdata.listing(self.r, arg)
            self.assertEqual((first[0], last[:2]), (150, (226, 'list ok.')), arg)
            self.assertEqual(lines(data), want, arg)
        # A relative path names something below the current directory.
        self.r.cmd('CWD sub')
        data, _, _ = ftpdata.listing(self.r, 'inner.txt')
        self.assertEqual(lines(data), [INNER])
        data, _, _ = ftpdata.listing(self.r)
        self.assertEqual(lines(data), [INNER])

    def test_every_listing_needs_a_data_connection(self):
        self.assertEqual(self.r.cmd('LIST')[:2], (500, 'PASV or PORT first.'))
        data, _, last = ftpdata.listing(self.r, data_sock=ftpdata.epsv(self.r))
        self.assertEqual(last[0], 226)
        self.assertEqual(self.r.cmd('LIST -la')[:2], (500, 'PASV or PORT first.'))
        # Active mode lists the same.
        act = ftpdata.Active()
        self.addCleanup(act.close)
        self.assertEqual(self.r.cmd('PORT ' + act.port_arg)[0], 200)
        self.assertEqual(self.r.cmd('LIST sub')[0], 150)
        self.assertEqual(lines(ftpdata.recv_all(act.accept())), [INNER])
        self.assertEqual(self.r.reply()[0], 226)

    def test_recent_entries_and_modes_stay_fixed(self):
        # Without the extended command set every line has the year and the
        # same permissions and link count, whatever the entry's own.
        home = self.srv.path('alice')
        os.makedirs(os.path.join(home, 'new/a'))
        os.makedirs(os.path.join(home, 'new/b'))
        os.chmod(os.path.join(home, 'new'), 0o700)
        now = int(time.time())
        os.utime(os.path.join(home, 'new'), (now, now))
        data, _, _ = ftpdata.listing(self.r, '-la new/..')
        want = ('drwxrwxrwx 0001        0        0        0 %s new\r\n'
                % time.strftime('%b %d  %Y', time.gmtime(now))).encode()
        self.assertIn(want, lines(data))


def long_line(path, name, date):
    """The line the extended listing sends for the entry at path."""
    st = os.stat(path)
    size = 0 if stat.S_ISDIR(st.st_mode) else st.st_size
    return ('%s %04d        0        0 %8d %s %s\r\n'
            % (stat.filemode(st.st_mode), st.st_nlink, size, date, name)).encode()


class ListingExtended(DovraCase):
    """With extended_commands: the entry's own mode and link count, the time
    of day for entries changed within six months, and dot names for -a."""

    CONFIG = {'extended_commands': 1}
    FILES = {
        'alice/old.txt': b'o' * 5,
        'alice/recent.txt': b'r' * 7,
        'alice/future.txt': b'f',
        'alice/edge.txt': b'e',
        'alice/.profile': b'dot',
        'alice/.config/app.conf': b'c',
        'alice/sub/x': b'',
        'alice/sub/y/z': b'',
    }

    def setUp(self):
        super().setUp()
        self.home = self.srv.path('alice')
        self.now = int(time.time())
        six_months = 31556952 // 2
        self.times = {
            'old.txt': JAN_05_2024,
            'recent.txt': self.now - 3 * 3600,
            'future.txt': self.now + 2 * 86400,
            'edge.txt': self.now - six_months - 60,    # just past six months
            '.profile': self.now - 60,
            '.config': JAN_05_2024,
            'sub': MAR_09_2021,
        }
        for name, when in self.times.items():
            os.utime(os.path.join(self.home, name), (when, when))
        os.chmod(os.path.join(self.home, 'old.txt'), 0o600)
        os.chmod(os.path.join(self.home, 'recent.txt'), 0o755)
        os.chmod(os.path.join(self.home, 'future.txt'), 0o4711)   # shown, never set by a client
        os.chmod(os.path.join(self.home, 'sub'), 0o1750)
        self.r = self.raw()
        self.r.login('alice', 'secret')

    def line(self, name):
        when = self.times[name]
        recent = when <= self.now and self.now - when < 31556952 // 2
        date = time.strftime('%b %d %H:%M' if recent else '%b %d  %Y', time.gmtime(when))
        return long_line(os.path.join(self.home, name), name, date)

    def test_modes_links_and_times(self):
        plain = ['old.txt', 'recent.txt', 'future.txt', 'edge.txt', 'sub']
        dots = ['.profile', '.config']
        cases = [
            (None, plain),
            ('-l', plain),
            ('-la', plain + dots),              # never ., .. or .dovra
            ('-al', plain + dots),
            ('-l -a', plain + dots),
            ('-A', plain),                      # only a lowercase a
            ('*.txt', ['old.txt', 'recent.txt', 'future.txt', 'edge.txt']),
            ('-a .*', dots),
        ]
        for arg, want in cases:
            data, first, last = ftpdata.listing(self.r, arg)
            self.assertEqual((first[0], last[:2]), (150, (226, 'list ok.')), arg)
            self.assertEqual(lines(data), sorted(self.line(n) for n in want), arg)
        self.assertIn(b'-rw------- 0001        0        0        5 Jan 05  2024 old.txt\r\n',
                      lines(ftpdata.listing(self.r)[0]))
        # A directory with one directory below it has three links; sticky shows as T.
        self.assertRegex(self.line('sub'), rb'^drwxr-x--T 0003 ')
        self.assertRegex(self.line('future.txt'), rb'^-rws--x--x ')
        self.assertRegex(self.line('recent.txt'), rb' \d\d:\d\d recent.txt\r\n$')

    def test_a_directory_holding_only_dot_files_is_not_removed(self):
        # It lists its dot files now, so a client can empty it first.
        self.assertEqual(self.r.cmd('RMD .config')[2], b'550 failed.\r\n')
        data, _, _ = ftpdata.listing(self.r, '-a .config', verb='NLST')
        self.assertEqual(data, b'.config/app.conf\r\n')
        self.assertEqual(self.r.cmd('DELE .config/app.conf')[0], 250)
        self.assertEqual(self.r.cmd('RMD .config')[0], 250)

    def test_the_password_directory_is_never_listed(self):
        for verb, arg in (('LIST', '-la'), ('NLST', '-a'), ('MLSD', None), ('LIST', '-a .d*'),
                          ('NLST', '-a /'), ('LIST', '-a ../.'), ('MLSD', '/')):
            data, _, last = ftpdata.listing(self.r, arg, verb=verb)
            self.assertEqual(last[0], 226, (verb, arg))
            self.assertNotIn(b'.dovra', data, (verb, arg))
        # Elsewhere a directory of that name is an ordinary one.
        os.makedirs(os.path.join(self.home, 'sub/.dovra'))
        data, _, _ = ftpdata.listing(self.r, '-a sub', verb='NLST')
        self.assertIn(b'sub/.dovra\r\n', data)


if __name__ == '__main__':
    unittest.main()
