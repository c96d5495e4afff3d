"""Runs end-to-end test modules as `python3 -m unittest` does (same arguments), and exits
with 77 when every test was skipped, which ctest reports as not run. When PELMORIX_SKIP_LOG
names a file, each skipped test or subtest is appended to it as "test<TAB>reason"."""

import os
import sys
import unittest

import harness  # noqa: F401  (what a failure shows, for every module run here)

SKIPPED_EVERY_TEST = 77


def main(argv):
    program = unittest.main(module=None, argv=["e2e_run"] + argv, exit=False)
    result = program.result
    log = os.environ.get("PELMORIX_SKIP_LOG")
    if log and result.skipped:
        with open(log, "a", encoding="utf-8") as out:
            for test, reason in result.skipped:
                out.write("%s\t%s\n" % (test.id(), " ".join(str(reason).split())))
    if not result.wasSuccessful():
        return 1
    # A subtest skipped means its test ran in part.
    whole = {test.id() for test, _ in result.skipped if getattr(test, "test_case", None) is None}
    if result.testsRun and len(whole) == result.testsRun:
        return SKIPPED_EVERY_TEST
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
