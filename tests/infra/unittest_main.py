"""unittest.main for the test stack's own Python tests, with their skips told to the test run.

    from unittest_main import main   # (tests/infra on sys.path)
    if __name__ == "__main__":
        main()

Runs the calling script's test cases (verbosity 2) and prints each skipped one as
"[  SKIPPED ] ID: REASON". A run in which some cases passed and others were skipped passes, and
notes each skipped case as "SCRIPT: ID" in $MORVEX_SKIPPED_FILE when that is set
(scripts/test.sh counts them); a run in which every case was skipped exits 77, which the CTest
entry declares as its skip (SKIP_RETURN_CODE 77); a run with a failure or an error exits 1.
"""
from __future__ import annotations

import os
import sys
import unittest
from pathlib import Path

SKIPPED = 77


def main() -> None:
    script = Path(sys.argv[0]).stem
    prog = unittest.main(module="__main__", verbosity=2, exit=False)
    result = prog.result
    skipped = [(case.id().replace("__main__.", ""), reason) for case, reason in result.skipped]
    for case, reason in skipped:
        print(f"[  SKIPPED ] {script}.{case}: {reason}", file=sys.stderr)
    if not result.wasSuccessful():
        sys.exit(1)
    # A class skipped in its setUpClass counts one skip and no run case.
    passed = result.testsRun - sum(isinstance(case, unittest.TestCase) for case, _ in result.skipped)
    if passed <= 0:
        if skipped:
            sys.exit(SKIPPED)
        print(f"{script}: no test case ran", file=sys.stderr)
        sys.exit(1)
    noted = os.environ.get("MORVEX_SKIPPED_FILE")
    if skipped and noted:
        with open(noted, "a", encoding="utf-8") as f:
            f.writelines(f"{script}: {case}\n" for case, _ in skipped)
    sys.exit(0)
