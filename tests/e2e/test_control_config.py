"""Start-up and config.xml end to end: missing and odd files, the 16-bit
port, logging switches, the host-name fallback, a port in use and a server
root that is not there."""

import re
import socket
import time
import unittest

from harness import Raw, Server, free_port


def config_doc(**keys):
    body = ''.join('<%s>%s</%s>\n' % (k, v, k) for k, v in keys.items())
    return '<?xml version="1.0"?>\n<config>\n' + body + '</config>\n'


class ConfigTest(unittest.TestCase):
    def server(self, **kw):
        srv = Server(**kw)
        self.addCleanup(srv.cleanup)
        return srv

    def assert_idles(self, srv):
        """The process keeps running (it idles when it cannot serve)."""
        time.sleep(1.2)
        self.assertTrue(srv.alive(), srv.log())

    def test_missing_file_refuses_everything_and_logs_nothing(self):
        srv = self.server(config_xml=False)
        srv.start(wait=False)
        srv.wait_log(r'file could not open\.')
        self.assert_idles(srv)
        # Both log switches are off: nothing after the configuration.
        self.assertNotIn('listening on', srv.log())
        self.assertNotIn('hostname', srv.log())

    def test_port_keeps_its_low_16_bits(self):
        for text in ('65536', ' 65536'):
            with self.subTest(port=text):
                srv = self.server(config={'server_port': text})
                srv.start(wait=False)
                srv.wait_log(r'server_start\(\d+\): listening on 127\.0\.0\.1:0\n')
                srv.cleanup()
        # A port lost between its choice and the bind: another one.
        for _attempt in range(3):
            port = free_port()
            srv = self.server(config={'server_port': port + 65536})
            srv.start(wait=False)
            m = srv.wait_log(r'listening on 127\.0\.0\.1:%d\n|Bind Socket Error\.' % port)
            if m.group(0) != 'Bind Socket Error.':
                break
            srv.cleanup()
        with Raw(port) as r:
            self.assertEqual(r.greeting[0], 220)

    def test_upper_case_key_is_not_found(self):
        srv = self.server(config_xml=config_doc(
            server_root='@ROOT@', server_ip='127.0.0.1', SERVER_PORT='@PORT@',
            max_ips=5, max_conns=5, max_conns_per_ip=5, terminal_log=1))
        srv.start(wait=False)
        srv.wait_log(r'listening on 127\.0\.0\.1:0\n')

    def test_logging_off(self):
        srv = self.server(config={'terminal_log': 0, 'file_log': 0})
        srv.start()
        with Raw(srv.port) as r:
            r.login('alice', 'secret')
            r.cmd('QUIT')
        self.assertEqual(srv.log(), '')
        self.assertEqual(srv.file_log(), '')

    def test_file_log_only(self):
        srv = self.server(config_xml=config_doc(
            server_root='@ROOT@', server_ip='127.0.0.1', server_port='@PORT@',
            max_ips=5, max_conns=5, max_conns_per_ip=5).replace(
                '</config>', '<file_log directory="@LOGS@/deep/er">1</file_log>\n</config>'))
        srv.start()
        logs = srv.logdir + '/deep/er'    # missing levels are created
        with Raw(srv.port) as r:
            r.cmd('QUIT')
        deadline = time.monotonic() + 5
        while 'Goodbye' not in srv.file_log(logs) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(srv.log(), '')
        self.assertRegex(srv.file_log(logs),
                         r'(?m)^\d\d:\d\d:\d\d \[server\]server_start\(\d+\): '
                         r'listening on 127\.0\.0\.1:%d$' % srv.port)
        self.assertRegex(srv.file_log(logs),
                         r'(?m)^\d\d:\d\d:\d\d \[conn\]conn_sendmsg\(\d+\): >> 221 Goodbye!$')

    def test_without_server_ip_the_host_name_is_used(self):
        srv = self.server(config={'server_ip': None})
        srv.start(wait=False)
        m = srv.wait_log(r'server_start\(\d+\): listening on (\d+\.\d+\.\d+\.\d+):%d\n' % srv.port)
        self.assertRegex(srv.log(), r'server_create\(\d+\): hostname: \S+')
        self.assertNotEqual(m.group(1), '0.0.0.0')

    def test_configured_server_ip_skips_the_host_name(self):
        srv = self.server()
        srv.start()
        self.assertNotIn('hostname:', srv.log())

    def test_port_in_use(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(blocker.close)
        blocker.bind(('127.0.0.1', 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        srv = self.server(config={'server_port': port})
        srv.start(wait=False)
        m = srv.wait_log(r'Bind Socket Error\.\n(.*)\n.*failed to create server, ret=1\n')
        self.assertIn('main(', m.group(0))
        # The line after it says what, where and why.
        self.assertRegex(m.group(1), r'server_start\(\d+\): bind 127\.0\.0\.1:%d failed: '
                         r'Address already in use$' % port)
        self.assert_idles(srv)

    def test_a_root_with_a_line_break_finds_no_user(self):
        srv = self.server()
        srv.config_xml = config_doc(
            server_root='@ROOT@\n', server_ip='127.0.0.1', server_port='@PORT@',
            max_ips=5, max_conns=5, max_conns_per_ip=5, terminal_log=1)
        srv.start()
        with Raw(srv.port) as r:
            code, text, _ = r.cmd('USER anonymous')
            self.assertEqual(code, 530)
            self.assertEqual(text, 'user anonymous does not exist.')
        self.assertIn('server_root "%s\\x0a" is not a directory here: every USER gets 530'
                      % srv.root, srv.log())

    def test_a_root_that_is_not_a_directory_is_named_once_at_start(self):
        # The server still starts and answers; the line says why every
        # USER gets 530. A root that is there gets no line.
        cases = [('missing', lambda srv: srv.root + '/nowhere', True),
                 ('a file', lambda srv: srv.root + '/anonymous/file.txt', True),
                 ('a directory', lambda srv: srv.root, False)]
        for name, root, warned in cases:
            with self.subTest(name):
                srv = self.server(files={'anonymous/file.txt': b'x'})
                srv.overrides['server_root'] = root(srv)
                srv.start()
                with Raw(srv.port) as r:
                    self.assertEqual(r.cmd('USER anonymous')[0], 530 if warned else 230)
                lines = re.findall(r'^.*server_root .*$', srv.log(), re.M)
                if warned:
                    self.assertEqual(len(lines), 1, srv.log())
                    self.assertIn('server_root "%s" is not a directory here: every USER gets 530'
                                  % root(srv), lines[0])
                else:
                    self.assertEqual(lines, [], srv.log())


if __name__ == '__main__':
    unittest.main()
