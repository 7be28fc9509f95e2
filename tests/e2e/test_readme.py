"""The README and docs/ as a reader follows them: the quick start begins on
a bare machine, the fresh-machine check reads and runs exactly its lines,
and every link between the documents leads to a file and a heading that
exist."""

import glob
import os
import re
import subprocess
import sys
import unittest

import readme
from harness import REPO


def anchor(heading):
    """The anchor a Markdown renderer gives a heading."""
    text = re.sub(r'[^\w\- ]', '', heading.strip().lower().replace('`', ''))
    return text.replace(' ', '-')


def anchors(path):
    with open(path, encoding='utf-8') as f:
        text = re.sub(r'^```.*?^```', '', f.read(), flags=re.M | re.S)
    return {anchor(h) for h in re.findall(r'^#{1,6} (.*)$', text, re.M)}


class ReadmeTest(unittest.TestCase):

    def test_quick_start_begins_on_a_bare_machine(self):
        lines = [line.split('#')[0].strip() for line in readme.block('## Quick start')]
        order = ['sudo apt-get update', 'sudo apt-get install -y git make',
                 'git clone <repository URL> dovrad', 'cd dovrad', 'make run', 'make test']
        self.assertEqual([line for line in lines if line in order], order, lines)
        # The placeholder is explained where the reader meets it.
        self.assertIn('`<repository URL>` stands for', readme.section('## Quick start'))

    def test_fresh_check_runs_exactly_the_readme_lines(self):
        r = subprocess.run([sys.executable, os.path.join(REPO, 'tools', 'fresh_check.py'),
                            '--dry-run'], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           universal_newlines=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout)
        quick = r.stdout.split('package:')[0].splitlines()[1:]
        self.assertEqual([line.strip() for line in quick],
                         [readme.as_root(line).replace('<repository URL>', '/opt/dovrad.git')
                          for line in readme.block('## Quick start')])

    def test_links_between_the_documents_resolve(self):
        docs = [os.path.join(REPO, 'README.md')] + glob.glob(os.path.join(REPO, 'docs', '*.md'))
        for path in docs:
            with open(path, encoding='utf-8') as f:
                text = f.read()
            for target in re.findall(r'\]\(([^)\s]+)\)', text):
                if re.match(r'[a-z]+:', target):
                    continue
                with self.subTest(document=os.path.relpath(path, REPO), link=target):
                    name, _, frag = target.partition('#')
                    dest = os.path.normpath(os.path.join(os.path.dirname(path), name)) \
                        if name else path
                    self.assertTrue(os.path.exists(dest), dest)
                    if frag:
                        self.assertIn(frag, anchors(dest))

    def test_every_document_says_what_it_is_for(self):
        for path in glob.glob(os.path.join(REPO, 'docs', '*.md')):
            with open(path, encoding='utf-8') as f:
                head = f.read().split('\n\n')
            with self.subTest(os.path.basename(path)):
                self.assertRegex(head[0], r'^# \S')
                self.assertGreater(len(head[1].split()), 10, 'no paragraph on what it is for')


if __name__ == '__main__':
    unittest.main()
