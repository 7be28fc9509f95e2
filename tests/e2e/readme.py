"""The command blocks of the README, for the tests and the fresh-machine
check that run them as a reader would, so the README cannot drift from
what works."""

import os
import re

README = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), 'README.md')


def block(heading, path=README):
    """The lines of the first indented code block below the heading (a
    line such as '## Quick start'), without their indentation; fails when
    the heading or its block is missing."""
    with open(path, encoding='utf-8') as f:
        lines = f.read().split('\n')
    try:
        at = lines.index(heading)
    except ValueError:
        raise AssertionError('%s has no heading %r' % (path, heading))
    out = []
    for line in lines[at + 1:]:
        if line.startswith('#'):
            break
        if line.startswith('    '):
            out.append(line[4:])
        elif out and line.strip():
            break
    if not out:
        raise AssertionError('%s: no code block below %r' % (path, heading))
    return out


def as_root(line):
    """The line as root runs it: the README writes `sudo` for everyone
    else, and a bare machine's root has no sudo."""
    return re.sub(r'(^|&& |\| )sudo ', r'\1', line)


def section(heading, path=README):
    """The text of the section below the heading, up to the next heading
    of the same or a higher level."""
    with open(path, encoding='utf-8') as f:
        text = f.read()
    level = len(heading) - len(heading.lstrip('#'))
    m = re.search(r'^%s\n(.*?)(?=^#{1,%d} |\Z)' % (re.escape(heading), level), text, re.M | re.S)
    if not m:
        raise AssertionError('%s has no heading %r' % (path, heading))
    return m.group(1)
