"""npm's basic-ftp over TLS: the whole session of test_clients_basicftp
(listings, upload, download, a resumed download, directories, rename,
remove) with secure: true against the plain port, downloading a 64 MiB file
(test_tls_clients_implicit has secure: "implicit"), the certificate checked
against the test's own.
"""

import unittest

import test_clients_basicftp as plain
from harness import needs_node_packages
from tlscert import TlsCase, big_data


@needs_node_packages('basic-ftp')
class BasicFtpExplicit(TlsCase, plain.BasicFtpExtended):
    DATA = big_data(221)    # downloaded whole, then resumed from 100,000

    def session_args(self):
        return ['true', self.cert], self.srv.port

    def test_session(self):
        start = len(self.srv.log())
        super().test_session()
        log = self.srv.log()[start:]
        self.assertIn('<< AUTH TLS', log)
        self.assertIn('<< PROT P', log)


if __name__ == '__main__':
    unittest.main()
