"""LIST: the long-listing lines on the wire, options and path arguments."""

import calendar
import os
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


if __name__ == '__main__':
    unittest.main()
