"""The process around the server: standard descriptors, the open-file
limit, and the accept loop when the descriptor table is full."""

import os
import re
import resource
import socket
import time
import unittest

from harness import Raw, Server, wait_until


class ProcessTest(unittest.TestCase):
    def server(self, preexec, **config):
        srv = Server(config=config)
        srv.preexec = preexec
        self.addCleanup(srv.cleanup)
        return srv.start()

    def test_closed_standard_descriptors_never_become_sockets(self):
        def close_std():
            for fd in (0, 1, 2):
                os.close(fd)
        # With descriptors 0-2 closed, the first sockets would take their
        # numbers: socket 0 reads as "no socket", and terminal lines written
        # to 1 would land in a client's control connection.
        srv = self.server(close_std, file_log=0)
        clients = [Raw(srv.port) for _ in range(3)]
        for r in clients:
            self.addCleanup(r.close)
            self.assertEqual(r.greeting[2], b'220 dovra ready.\r\n')
        for r in clients:
            self.assertEqual(r.cmd('NOOP')[2], b'530 please login with USER and PASS.\r\n')
            r.login('anonymous')
            self.assertEqual(r.cmd('QUIT')[2], b'221 Goodbye!\r\n')
            self.assertEqual(r.read_all(), b'')

    def test_soft_open_file_limit_is_raised_to_the_hard_limit(self):
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        srv = self.server(lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard)))
        with open('/proc/%d/limits' % srv.pid) as f:
            line = next(l for l in f if l.startswith('Max open files'))
        soft_now, hard_now = line.split()[3:5]
        self.assertEqual(soft_now, hard_now, line)

    def test_accept_backs_off_while_out_of_descriptors(self):
        srv = self.server(lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (24, 24)))
        socks = []
        for _ in range(40):
            socks.append(socket.create_connection((srv.host, srv.port), timeout=5))
        self.addCleanup(lambda: [s.close() for s in socks])
        srv.wait_log(r'accept failed\. fd=-1')
        mark = len(srv.log())
        time.sleep(1.5)
        failures = srv.log()[mark:].count('accept failed. fd=-1')
        # About ten a second with the back-off; a busy loop logs thousands.
        self.assertLessEqual(failures, 40)
        self.assertTrue(srv.alive())
        for s in socks:
            s.close()

        def served():
            try:
                with Raw(srv.port, timeout=2) as r:
                    return r.greeting[0] == 220
            except (OSError, EOFError):
                return False
        self.assertTrue(wait_until(served, 15, interval=0.3))


if __name__ == '__main__':
    unittest.main()
