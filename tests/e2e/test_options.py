"""dovrad's command line: --help, --version, --check, -C DIR, their
combinations, and what an unknown option or an unreadable config.xml says.
An option that does not serve never binds the configured port."""

import os
import re
import resource
import shutil
import socket
import subprocess
import tempfile
import unittest

from harness import Raw, Server, dovrad_path, _listening


def run(args, cwd, timeout=60):
    env = dict(os.environ)
    env.setdefault('ASAN_OPTIONS', 'detect_leaks=0')
    return subprocess.run([dovrad_path()] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=timeout, env=env)


class OptionsTest(unittest.TestCase):

    def setUp(self):
        # A valid configuration on a free port: any option that started the
        # server would listen there.
        self.srv = Server()
        self.addCleanup(self.srv.cleanup)
        # Held bound (not listening, SO_REUSEADDR as the server binds), so
        # that no passive socket of another test takes the port meanwhile
        # and looks like a server started here. Chosen by that bind itself:
        # a port chosen first could be lost before it.
        self.hold = socket.socket()
        self.hold.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.hold.bind(('127.0.0.1', 0))
        self.addCleanup(self.hold.close)
        self.port = self.hold.getsockname()[1]
        self.srv._write_config(self.port)
        self.dir = self.srv.workdir
        self.elsewhere = tempfile.mkdtemp(prefix='dovra-cwd-')
        self.addCleanup(shutil.rmtree, self.elsewhere, True)

    def assert_not_served(self, r):
        self.assertFalse(_listening(self.port, '127.0.0.1'))
        self.assertNotIn('listening on', r.stdout + r.stderr)

    def test_help_version_and_bad_usage(self):
        usage = 'usage: dovrad [-C DIR] [--check | --help | --version]\n'
        cases = [
            # args, status, stdout test, stderr test
            (['--help'], 0, lambda o: o.startswith(usage), lambda e: e == ''),
            (['-h'], 0, lambda o: o.startswith(usage), lambda e: e == ''),
            (['--version'], 0, lambda o: re.fullmatch(r'dovrad \d+\.\d+\.\d+\n', o),
             lambda e: e == ''),
            (['--check', '--version'], 0, lambda o: o.startswith('dovrad '), lambda e: e == ''),
            (['--bogus'], 2, lambda o: o == '',
             lambda e: e.startswith('dovrad: unknown option --bogus\n' + usage)),
            (['-C'], 2, lambda o: o == '', lambda e: 'dovrad: -C needs a directory\n' + usage in e),
            (['--check', 'extra'], 2, lambda o: o == '', lambda e: 'unknown option extra' in e),
            (['--help', '--bogus'], 2, lambda o: o == '', lambda e: usage in e),
        ]
        for args, status, out_ok, err_ok in cases:
            with self.subTest(args=args):
                r = run(args, self.dir)
                self.assertEqual(r.returncode, status, r)
                self.assertTrue(out_ok(r.stdout), r.stdout)
                self.assertTrue(err_ok(r.stderr), r.stderr)
                self.assert_not_served(r)

    def test_check_combines_with_directory_in_any_order(self):
        outputs = []
        for args in (['-C', self.dir, '--check'], ['--check', '-C', self.dir],
                     ['-C' + self.dir, '--check']):
            with self.subTest(args=args):
                r = run(args, self.elsewhere)
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertIn('configuration: %s/config.xml\n' % os.path.realpath(self.dir),
                              r.stdout)
                self.assertTrue(r.stdout.endswith('no problems found\n'), r.stdout)
                self.assert_not_served(r)
                outputs.append(r.stdout)
        self.assertEqual(len(set(outputs)), 1)

    def test_directory_that_cannot_be_entered(self):
        r = run(['-C', os.path.join(self.dir, 'none'), '--check'], self.elsewhere)
        self.assertEqual(r.returncode, 1)
        self.assertIn('dovrad: cannot work in %s/none: No such file or directory'
                      % self.dir, r.stderr)
        self.assertEqual(r.stdout, '')

    def test_server_started_with_directory_reads_everything_there(self):
        # Relative paths in config.xml resolve against -C DIR, not the
        # directory the process was started in.
        srv = Server(config={'server_root': 'root', 'file_log:directory': 'logs'},
                     files={'alice/a.txt': 'in the tree\n'})
        self.addCleanup(srv.cleanup)
        srv.args = ['-C', srv.workdir]
        srv.cwd = self.elsewhere
        srv.start()
        with Raw(srv.port) as r:
            r.login('alice', 'secret')
            self.assertEqual(r.cmd('SIZE a.txt')[2], b'213 12\r\n')
        self.assertEqual(os.listdir(self.elsewhere), [])
        self.assertIn('<< SIZE a.txt', srv.file_log(os.path.join(srv.workdir, 'logs')))


class UnreadableConfigTest(unittest.TestCase):

    def test_second_line_names_the_file_and_the_reason(self):
        for kind, first, reason in (('missing', 'file could not open.', 'No such file or directory'),
                                    ('directory', 'read file error.', 'Is a directory'),
                                    ('empty', 'read file error.', 'the file is empty')):
            with self.subTest(kind=kind):
                srv = Server(config_xml=b'' if kind == 'empty' else False)
                self.addCleanup(srv.cleanup)
                path = os.path.join(srv.workdir, 'config.xml')
                if kind == 'directory':
                    os.mkdir(path)
                    srv._write_config = lambda port: None
                srv.start(wait=False)
                srv.wait_log(re.escape('%s\n%s: %s\n' % (first, path, reason)))
                r = run(['--check'], srv.workdir)
                self.assertEqual(r.returncode, 1)
                self.assertIn('warning: reader: %s: %s\n' % (path, reason), r.stdout)
                self.assertIn('warning: config.xml cannot be read', r.stdout)


# A configuration every value of which is fine, to change one thing at a time.
GOOD = {
    'server_root': '@ROOT@', 'server_ip': '127.0.0.1', 'server_port': '2121',
    'max_ips': '10', 'max_conns': '20', 'max_conns_per_ip': '5', 'conn_timeout': '60',
    'reserved_ips': '1', 'terminal_log': '1',
}


def config_text(values=None, extra='', file_log='<file_log directory="logs">1</file_log>'):
    cfg = dict(GOOD)
    cfg.update(values or {})
    body = ''.join('  <%s>%s</%s>\n' % (k, v, k) for k, v in cfg.items() if v is not None)
    return '<?xml version="1.0"?>\n<config>\n' + body + extra + '  ' + file_log + '\n</config>\n'


class CheckTest(unittest.TestCase):

    def check(self, text):
        d = tempfile.mkdtemp(prefix='dovra-check-')
        self.addCleanup(shutil.rmtree, d, True)
        os.mkdir(os.path.join(d, 'root'))
        with open(os.path.join(d, 'config.xml'), 'w') as f:
            f.write(text.replace('@ROOT@', 'root'))
        r = run(['--check'], d)
        self.assertEqual(r.stderr, '')
        return r

    def test_every_key_with_its_value_and_source(self):
        r = self.check(config_text())
        self.assertEqual(r.returncode, 0, r.stdout)
        rows = dict((m.group(1), (m.group(2), m.group(3))) for m in
                    re.finditer(r'^  (\S+) +(.+?) +\((file|default)\)$', r.stdout, re.M))
        expect = {
            'server_root': ('"root"', 'file'), 'server_port': ('2121', 'file'),
            'max_conns_per_ip': ('5', 'file'), 'reserved_ips': ('1', 'file'),
            'terminal_log': ('1 (on)', 'file'), 'file_log': ('1 (on)', 'file'),
            'file_log:directory': ('"logs"', 'file'),
            # Settings with defaults of their own.
            'login_fail_delay': ('1', 'default'), 'pasv_min_port': ('0', 'default'),
            'pasv_address': ('""', 'default'), 'read_only_users': ('""', 'default'),
        }
        for key, row in expect.items():
            self.assertEqual(rows.get(key), row, key)
        self.assertTrue(r.stdout.endswith('no problems found\n'))

    def test_warnings(self):
        cases = [
            ('unknown key and letter case',
             config_text({'server_port': None}, extra='  <SERVER_PORT>21</SERVER_PORT>\n'
                          '  <colour>blue</colour>\n'),
             ['unknown key <SERVER_PORT> (line 11) is not read; keys are matched exactly: '
              'server_port', 'unknown key <colour> (line 12) is not read',
              'server_port 0 lets the system choose a port']),
            ('values outside their range',
             config_text({'max_conns': '70000'}, extra='  <login_fail_delay>99</login_fail_delay>\n'),
             ['max_conns 70000 is outside 0..65535; it is kept in 16 bits as 4464',
              'login_fail_delay 99 is outside 0..60; 60 is used']),
            ('texts longer than their fields',
             config_text({'server_ip': '1' * 40},
                         file_log='<file_log directory="%s">1</file_log>' % ('d' * 130)),
             ['server_ip is 40 characters long; only the first 31 count',
              'file_log:directory is 130 characters long; only the first 127 count']),
            ('not a plain number', config_text({'conn_timeout': '30s'}),
             ['conn_timeout "30s" is not a plain integer; it reads as 30']),
            ('missing server root', config_text({'server_root': 'nowhere'}),
             ['server_root "nowhere" is not a directory here: every USER gets 530']),
            ('line break in a text', config_text({'server_root': 'root\n'}),
             ['server_root "root\\x0a" has blanks or line breaks around it',
              'server_root "root\\x0a" is not a directory here']),
            ('key given twice', config_text(extra='  <max_ips>99</max_ips>\n'),
             ['key max_ips appears again at line 12; only the first counts']),
            ('reserve as large as a limit', config_text({'reserved_ips': '5'}),
             ['reserved_ips 5 is not below max_conns_per_ip 5: every client is told the '
              'server is busy']),
            ('unterminated comment hides later keys',
             config_text({'server_port': None, 'max_conns': None},
                         extra='  <!-- old settings\n  <server_port>21</server_port>\n'
                               '  <max_conns>5</max_conns>\n'),
             ['the comment opened at line 10 has no "-->"; the reader ends it at the first '
              "'>' (line 11)",
              'key server_port is written at line 11 but the reader did not see it: the '
              'comment opened at line 10 without "-->" hides it',
              'key max_conns is written at line 12 but the reader did not see it',
              'max_conns 0 refuses every client']),
            ('passive range smaller than max_conns',
             config_text(extra='  <pasv_min_port>50000</pasv_min_port>\n'
                               '  <pasv_max_port>50009</pasv_max_port>\n'),
             ['the passive range 50000..50009 holds 10 ports, fewer than max_conns 20: a few '
              'clients holding passive sockets leave the others without a data connection']),
            ('comment ended early by a >',
             config_text(extra='  <!-- ports > 1024 need no capability -->\n'),
             ["the comment opened at line 12 holds a '>' (line 12), which ends it there"]),
        ]
        for name, text, warnings in cases:
            with self.subTest(name):
                r = self.check(text)
                self.assertEqual(r.returncode, 1, r.stdout)
                for w in warnings:
                    self.assertIn('warning: ' + w, r.stdout)
                n = len(re.findall(r'^warning: ', r.stdout, re.M))
                self.assertTrue(r.stdout.endswith('%d warning%s\n' % (n, '' if n == 1 else 's')),
                                r.stdout)

    def test_many_keys_cost_time_linear_in_the_file(self):
        # 60,000 unknown keys once took 44 s: each warning counted lines and
        # searched for its tag from the top of the file.
        keys = ''.join('  <k%d>v</k%d>\n' % (i, i) for i in range(60000))
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        r = self.check(config_text(extra=keys))
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        print('dovrad --check of 60,000 unknown keys: %.2f s of CPU' % cpu)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(len(re.findall(r'^warning: unknown key <k\d+>', r.stdout, re.M)), 60000)
        # The line numbers still count from the top: k0 follows the 11 lines
        # of the declaration and the basic keys.
        for line in ('warning: unknown key <k0> (line 12) is not read\n',
                     'warning: unknown key <k59999> (line 60011) is not read\n'):
            self.assertTrue(line in r.stdout, line)
        self.assertLess(cpu, 15)

    def test_shipped_configurations(self):
        # The demo is clean as it is; the example only lacks its server root here.
        repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        r = run(['-C', os.path.join(repo, 'demo'), '--check'], repo)
        self.assertEqual(r.returncode, 0, r.stdout)
        r = run(['-C', os.path.join(repo, 'contrib'), '--check'], repo)
        warnings = re.findall(r'^warning: (.*)$', r.stdout, re.M)
        if os.path.isdir('/srv/dovrad'):
            self.assertEqual(warnings, [])
        else:
            self.assertEqual(warnings, ['server_root "/srv/dovrad" is not a directory here: '
                                        'every USER gets 530'])


if __name__ == '__main__':
    unittest.main()
