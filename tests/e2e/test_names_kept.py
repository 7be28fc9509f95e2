"""Names kept as sent (extended_commands on): trailing dots and blanks are
part of a name, bytes that are not UTF-8 reach the disk unchanged on a
UTF-8 code page, and every such name is found again under its exact bytes
by RETR, SIZE, the listings, RNFR/RNTO and DELE. "." and ".." keep their
meaning as whole components and never lead out of the home. With the
setting absent: the names as they have always been trimmed and replaced.
"""

import os
import re
import unittest

import ftpdata
from harness import DovraCase, needs_clients

NAMES = [b'x', b'x.', b'x..', b'x ', b'x. ', b'...', b'.. ', b'. ', b'bad\xfe',
         b'caf\xc3\xa9', b'\xff\xfe\xfd', b'half\xc3']


def store(raw, name, data):
    sock = ftpdata.pasv(raw)
    first = raw.cmd(b'STOR ' + name)
    if first[0] != 150:
        sock.close()
        return first
    sock.sendall(data)
    sock.close()
    return raw.reply()


def fetch(raw, verb, arg=None):
    sock = ftpdata.pasv(raw)
    first = raw.cmd(verb if arg is None else verb + b' ' + arg)
    if first[0] != 150:
        sock.close()
        return None, first
    data = ftpdata.recv_all(sock)
    return data, raw.reply()


class NamesKept(DovraCase):
    CONFIG = {'extended_commands': 1}
    USERS = {'bob': None}
    FILES = {'outside.txt': b'never served'}

    def setUp(self):
        super().setUp()
        self.home = self.srv.path('bob').encode()
        self.r = self.raw()
        self.r.login('bob')

    def test_each_name_is_a_file_of_its_own(self):
        for n in NAMES:
            self.assertEqual(store(self.r, n, b'content of ' + n)[0], 226, n)
        self.assertEqual(sorted(os.listdir(self.home)), sorted(NAMES))
        for n in NAMES:
            with open(os.path.join(self.home, n), 'rb') as f:
                self.assertEqual(f.read(), b'content of ' + n, n)
            data, last = fetch(self.r, b'RETR', n)
            self.assertEqual((data, last[0]), (b'content of ' + n, 226), n)
            self.assertEqual(self.r.cmd(b'SIZE ' + n)[2], b'213 %d\r\n' % len(b'content of ' + n))
        data, _ = fetch(self.r, b'NLST', b'-a')
        self.assertEqual(sorted(data.split(b'\r\n')[:-1]), sorted(NAMES))
        data, _ = fetch(self.r, b'MLSD')
        self.assertEqual(sorted(l.split(b'; ', 1)[1] for l in data.split(b'\r\n')[:-1]), sorted(NAMES))
        data, _ = fetch(self.r, b'LIST', b'-la')
        line = re.compile(rb'^\S{10} \d{4} +0 +0 +\d+ \w{3} \d\d (?:\d\d:\d\d|  \d{4}) (.*)$', re.S)
        self.assertEqual(sorted(line.match(l).group(1) for l in data.split(b'\r\n')[:-1]), sorted(NAMES))
        # Renamed and deleted under the same bytes.
        self.assertEqual(self.r.cmd(b'RNFR x.')[0], 350)
        self.assertEqual(self.r.cmd(b'RNTO y.\xfe ')[0], 250)
        self.assertTrue(os.path.isfile(os.path.join(self.home, b'y.\xfe ')))
        self.assertEqual(self.r.cmd(b'DELE x ')[0], 250)
        self.assertFalse(os.path.exists(os.path.join(self.home, b'x ')))
        self.assertTrue(os.path.exists(os.path.join(self.home, b'x')))

    def test_directories_ending_in_dots(self):
        self.assertEqual(self.r.cmd(b'MKD x.')[2], b'257 "/x." created.\r\n')
        self.assertEqual(store(self.r, b'x./f', b'inside')[0], 226)
        with open(os.path.join(self.home, b'x.', b'f'), 'rb') as f:
            self.assertEqual(f.read(), b'inside')
        self.assertEqual(self.r.cmd(b'CWD x.')[2], b'250 "/x." ok.\r\n')
        self.assertEqual(self.r.cmd(b'PWD')[2], b'257 "/x."\r\n')
        self.assertEqual(self.r.cmd(b'CWD /x')[2], b'550 failed.\r\n')
        self.assertEqual(self.r.cmd(b'CWD ..')[2], b'250 "/" ok.\r\n')
        self.assertEqual(self.r.cmd(b'RMD x.')[2], b'550 failed.\r\n')   # not empty
        self.assertEqual(self.r.cmd(b'DELE x./f')[0], 250)
        self.assertEqual(self.r.cmd(b'RMD x.')[0], 250)

    def test_dot_components_never_leave_the_home(self):
        # The boundary: names made of dots and blanks are names, "." and
        # ".." are not, and nothing climbs above the home.
        for d in (b'...', b'.. ', b'. ', b'..a'):
            self.assertEqual(self.r.cmd(b'MKD ' + d)[0], 257, d)
        self.assertEqual(sorted(os.listdir(self.home)), sorted([b'...', b'.. ', b'. ', b'..a']))
        cases = [
            (b'CWD ..', b'250 "/" ok.\r\n'),
            (b'CWD ../..', b'250 "/" ok.\r\n'),
            (b'CWD /../../..', b'250 "/" ok.\r\n'),
            (b'CWD .', b'250 "/" ok.\r\n'),
            (b'CWD ./././', b'250 "/" ok.\r\n'),
            (b'CWD ...', b'250 "/..." ok.\r\n'),
            (b'CWD ..', b'250 "/" ok.\r\n'),
            (b'CWD .. ', b'250 "/.. " ok.\r\n'),
            (b'CWD .. /..', b'250 "/.. " ok.\r\n'),    # below the current one
            (b'CWD /.. /..', b'250 "/" ok.\r\n'),
            (b'CWD . ', b'250 "/. " ok.\r\n'),
            (b'CWD ../../.. /../../..', b'250 "/" ok.\r\n'),
            (b'CWD ....', b'550 failed.\r\n'),
            (b'SIZE ../outside.txt', b'550 failed.\r\n'),
            (b'SIZE ../../outside.txt', b'550 failed.\r\n'),
            (b'SIZE .. /../outside.txt', b'550 failed.\r\n'),
            (b'SIZE \\..\\outside.txt', b'550 failed.\r\n'),
        ]
        for line, want in cases:
            self.assertEqual(self.r.cmd(line)[2], want, line)
        data, _ = fetch(self.r, b'RETR', b'../../outside.txt')
        self.assertIsNone(data)
        # A listing of ".." from the top lists the home.
        data, _ = fetch(self.r, b'NLST', b'-a ../..')
        self.assertEqual(sorted(data.split(b'\r\n')[:-1]),
                         sorted(b'../../' + n for n in (b'...', b'.. ', b'. ', b'..a')))


@needs_clients('curl')
class NamesKeptWithCurl(DovraCase):
    """curl sends a URL's %XX bytes as they are: names that end in dots or
    blanks and names that are not UTF-8 go up and come back under them."""

    CONFIG = {'extended_commands': 1}
    USERS = {'bob': None}

    def test_up_and_down(self):
        home = self.srv.path('bob').encode()
        local = os.path.join(self.scratch(), 'src.bin')
        for quoted, name in (('x.', b'x.'), ('x%20', b'x '), ('bad%FE', b'bad\xfe'), ('x..', b'x..')):
            with open(local, 'wb') as f:
                f.write(b'body of ' + name)
            url = 'ftp://bob@127.0.0.1:%d/%s' % (self.srv.port, quoted)
            self.client(['curl', '-sS', '--max-time', '30', '-T', local, url])
            with open(os.path.join(home, name), 'rb') as f:
                self.assertEqual(f.read(), b'body of ' + name, name)
            p = self.client(['curl', '-sS', '--max-time', '30', url])
            self.assertEqual(p.stdout, b'body of ' + name, name)
        self.assertEqual(sorted(os.listdir(home)), [b'bad\xfe', b'x ', b'x.', b'x..'])


class NamesReplacedAndTrimmed(DovraCase):
    """extended_commands absent: the trimmed, replaced names as before."""
    USERS = {'bob': None}

    def test_table(self):
        r = self.raw()
        r.login('bob')
        home = self.srv.path('bob').encode()
        cases = [
            # (name sent, name on disk)
            (b'x.', b'x'),
            (b'x ', b'x'),
            (b'x. . ', b'x'),
            (b'bad\xfe', b'bad\xef\xbf\xbd'),
            (b'caf\xc3\xa9', b'caf\xc3\xa9'),
        ]
        for sent, on_disk in cases:
            self.assertEqual(store(r, sent, sent)[0], 226, sent)
            with open(os.path.join(home, on_disk), 'rb') as f:
                self.assertEqual(f.read(), sent, sent)
        self.assertEqual(sorted(os.listdir(home)), [b'bad\xef\xbf\xbd', b'caf\xc3\xa9', b'x'])
        self.assertEqual(r.cmd(b'MKD d.')[2], b'257 "/d" created.\r\n')
        self.assertEqual(r.cmd(b'CWD d...')[2], b'250 "/d" ok.\r\n')


if __name__ == '__main__':
    unittest.main()
