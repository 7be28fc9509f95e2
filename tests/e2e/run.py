"""Runs one end-to-end test module for CTest: `python3 run.py test_name`.

Exits 0 when every test passed, 1 on a failure or error, and 77 (the
tests' SKIP_RETURN_CODE) when nothing failed but some test was skipped, so
that CTest's summary lists the module among the tests that did not run.
Each skip reason is also written to $DOVRA_SKIP_DIR/<module>.txt, which
`make test` prints after the summary.
"""

import os
import sys
import unittest

SKIPPED = 77


def main(argv):
    if len(argv) != 2:
        print('usage: run.py TEST_MODULE', file=sys.stderr)
        return 2
    name = argv[1]
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    suite = unittest.defaultTestLoader.loadTestsFromName(name)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun == 0:
        print('%s: no test ran' % name)
        return 1
    if not result.skipped:
        return 0
    by_reason = {}
    for _test, reason in result.skipped:
        by_reason[reason] = by_reason.get(reason, 0) + 1
    lines = ['%s: %d of %d skipped: %s' % (name, n, result.testsRun, reason)
             for reason, n in by_reason.items()]
    print('\n'.join(lines))
    skip_dir = os.environ.get('DOVRA_SKIP_DIR')
    if skip_dir:
        os.makedirs(skip_dir, exist_ok=True)
        with open(os.path.join(skip_dir, name + '.txt'), 'w') as f:
            f.write('\n'.join(lines) + '\n')
    return SKIPPED


if __name__ == '__main__':
    sys.exit(main(sys.argv))
