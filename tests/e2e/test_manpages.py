"""The manual pages: each renders through groff and man without a single
warning, every page one of them refers to exists, and both programs' --help
names them. (That dovrad-config.xml(5) has an entry for every key of the
server's key tables is a unit test: ConfigManual.)"""

import os
import re
import subprocess
import unittest

from harness import REPO, needs_clients

MAN = os.path.join(REPO, 'docs', 'man')
PAGES = {'dovrad.8': ('dovrad', 8), 'dovrad-passwd.8': ('dovrad-passwd', 8),
         'dovrad-config.xml.5': ('dovrad-config.xml', 5)}


def sh(args, **kw):
    env = dict(os.environ, LC_ALL='C.UTF-8', MANWIDTH='80')
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=60, env=env, **kw)


@needs_clients('groff', 'man')
class ManualPagesTest(unittest.TestCase):

    def test_pages_render_without_warnings(self):
        self.assertEqual(sorted(os.listdir(MAN)), sorted(PAGES))
        for page, (name, section) in PAGES.items():
            path = os.path.join(MAN, page)
            with self.subTest(page):
                r = sh(['groff', '-man', '-Tutf8', '-ww', '-z', path])
                self.assertEqual((r.returncode, r.stderr), (0, ''))
                r = sh(['man', '--warnings', '-l', path])
                self.assertEqual((r.returncode, r.stderr), (0, ''))
                # The header names the page as it is installed and looked up.
                self.assertRegex(r.stdout, r'^%s\(%d\)' % (re.escape(name.upper()), section))
                self.assertIn('NAME\n       %s - ' % name, r.stdout)

    def test_every_page_referred_to_exists(self):
        ours = {'%s(%d)' % v for v in PAGES.values()}
        for page in PAGES:
            with open(os.path.join(MAN, page)) as f:
                text = f.read().replace('\\-', '-')
            for name, section in re.findall(r'^\.BR (dovrad[\w.-]*) \((\d)\)', text, re.M):
                self.assertIn('%s(%s)' % (name, section), ours, page)

    def test_help_names_the_pages(self):
        build = os.environ.get('DOVRA_BUILD', '')
        dovrad = os.environ.get('DOVRAD', os.path.join(build, 'dovrad'))
        for prog, pages in ((dovrad, ('dovrad(8)', 'dovrad-config.xml(5)', 'dovrad-passwd(8)')),
                            (os.path.join(os.path.dirname(dovrad), 'dovrad-passwd'),
                             ('dovrad-passwd(8)',))):
            r = sh([prog, '--help'])
            self.assertEqual(r.returncode, 0, r.stderr)
            for page in pages:
                self.assertIn(page, r.stdout)


if __name__ == '__main__':
    unittest.main()
