#!/usr/bin/env bash
# The test run's own helpers against a real ctest and stand-ins of what they watch: the checks of
# scripts/test_checks.sh (no test selected, sanitizer reports in first attempts, skips and the
# tests that must not skip, listed binaries that did not run), the retry report
# (scripts/retried_passes.awk), the wrappers' reading of a run (tests/support/skipped_as_77.sh,
# tests/infra/unittest_main.py), scripts/fuzz.sh's and tests/mail/crash_test.sh's refusals of
# a run that did nothing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/mvx-ci-scripts-XXXXXX")"
trap 'rm -rf "$work"' EXIT
# This test's own notes, not those of the run it is part of.
export MORVEX_SKIPPED_FILE="$work/skipped"
: >"$MORVEX_SKIPPED_FILE"
fails=0
check() {  # check WHAT WANT GOT
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: want [$2], got [$3]"
    fails=$((fails + 1))
  else
    echo "ok: $1"
  fi
}

# ---- tests/support/skipped_as_77.sh ---------------------------------------------------------
# A stand-in of a wrapped binary: prints the lines with which GoogleTest ends a run, exits RC.
fake_bin() {  # fake_bin NAME RC LINE...
  local f="$work/bin/$1" rc="$2"; shift 2
  mkdir -p "$work/bin"
  { echo '#!/bin/sh'; printf "echo '%s'\n" "$@"; echo "exit $rc"; } >"$f"
  chmod +x "$f"
  echo "$f"
}
gtest_out() { fake_bin "gtest_$RANDOM" "$@"; }
# The wrapper is env here: the binary comes second, as after with-keyring.sh.
run77() { bash "$root/tests/support/skipped_as_77.sh" env "$1" >/dev/null 2>&1; echo $?; }
check "all cases skipped" 77 \
  "$(run77 "$(gtest_out 0 '[  SKIPPED ] Win.Opens (0 ms)' '[  PASSED  ] 0 tests.' '[  SKIPPED ] 1 test, listed below:' '[  SKIPPED ] Win.Opens')")"
check "one passed, one skipped" 0 \
  "$(run77 "$(gtest_out 0 '[  PASSED  ] 1 test.' '[  SKIPPED ] 1 test, listed below:' '[  SKIPPED ] Win.Opens')")"
check "the skipped case of a passing run is noted" "Win.Opens" "$(sed 's/^gtest_[0-9]*: //' "$MORVEX_SKIPPED_FILE")"
: >"$MORVEX_SKIPPED_FILE"
check "one failed, one skipped" 1 \
  "$(run77 "$(gtest_out 1 '[  PASSED  ] 0 tests.' '[  SKIPPED ] 1 test, listed below:' '[  FAILED  ] 1 test, listed below:')")"
check "no case ran (a filter that matches nothing)" 1 "$(run77 "$(gtest_out 0 '[  PASSED  ] 0 tests.')")"
check "no GoogleTest summary at all" 1 "$(run77 "$(gtest_out 0 'hello')")"
check "two cases passed" 0 "$(run77 "$(gtest_out 0 '[  PASSED  ] 2 tests.')")"
check "a crash" 134 "$(run77 "$(gtest_out 134 '[  RUN      ] Win.Opens')")"

# ---- tests/infra/unittest_main.py ------------------------------------------------------------
cat >"$work/stack_unittest.py" <<PY
import os, sys, unittest
sys.path.insert(0, "$root/tests/infra")
from unittest_main import main

mode = os.environ["MODE"]

class Cases(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if mode == "class-skipped":
            raise unittest.SkipTest("no stack")

    def test_runs(self):
        if mode == "all-skipped":
            self.skipTest("no stack")
        self.assertNotEqual(mode, "failing")

    def test_needs_tls(self):
        self.skipTest("no TLS front")

if __name__ == "__main__":
    main()
PY
py() { MODE="$1" python3 "$work/stack_unittest.py" >/dev/null 2>&1; echo $?; }
check "unittest: a pass and a skip pass" 0 "$(py some-skipped)"
check "unittest: the skip of a passing run is noted" "stack_unittest: Cases.test_needs_tls" "$(cat "$MORVEX_SKIPPED_FILE")"
: >"$MORVEX_SKIPPED_FILE"
check "unittest: every case skipped" 77 "$(py all-skipped)"
check "unittest: the class skipped in its set-up" 77 "$(py class-skipped)"
check "unittest: a failure" 1 "$(py failing)"
check "unittest: nothing noted for runs that did not pass" "" "$(cat "$MORVEX_SKIPPED_FILE")"

# ---- scripts/test_checks.sh over a stand-in project ------------------------------------------
# Tests that fail once, always, never, skip, print a sanitizer's report in a first attempt that
# a retry passes, and two "binaries" of a sanitizer list.
mkdir -p "$work/src" "$work/build/bin" "$work/logs"
for b in mvx_listed_test mvx_unselected_test; do
  printf '#!/bin/sh\nexit 0\n' >"$work/build/bin/$b"
  chmod +x "$work/build/bin/$b"
done
cat >"$work/src/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(retries NONE)
enable_testing()
# once NAME TEXT: a test that prints TEXT and fails on its first run, and passes on the next.
function(once name text)
  string(MAKE_C_IDENTIFIER "${name}" id)
  set(mark "${CMAKE_BINARY_DIR}/once-${id}")
  add_test(NAME "${name}" COMMAND sh -c "if [ -e '${mark}' ]; then exit 0; fi; touch '${mark}'; echo '${text}' >&2; exit 1")
endfunction()
once(flaky.FailsOnce "expected 2, got 1")
once("Engines/Engine.Case/Raw  # GetParam() = true.tls" "expected 2, got 1")
once(asan.ReportOnce "==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020")
once(ubsan.ReportOnce "x.cpp:3:9: runtime error: signed integer overflow")
once(lsan.ReportOnce "==7==ERROR: LeakSanitizer: detected memory leaks")
once(tsan.ReportOnce "WARNING: ThreadSanitizer: data race (pid=7)")
add_test(NAME steady.Passes COMMAND "${CMAKE_BINARY_DIR}/../build/bin/mvx_listed_test")
add_test(NAME other.Passes COMMAND "${CMAKE_BINARY_DIR}/../build/bin/mvx_unselected_test")
add_test(NAME broken.AlwaysFails COMMAND false)
add_test(NAME window.Skipped COMMAND sh -c "exit 77")
add_test(NAME headless_tls_e2e COMMAND sh -c "exit 77")
# A wrapped window test of which one case skipped while the other passed.
add_test(NAME mvx_shell_fake_e2e_tests COMMAND "${SKIPPED_AS_77}" env "${WINDOW_TEST}")
set_tests_properties(window.Skipped headless_tls_e2e mvx_shell_fake_e2e_tests PROPERTIES SKIP_RETURN_CODE 77)
set_tests_properties(other.Passes PROPERTIES LABELS unit)
CM
window_test="$(fake_bin mvx_shell_fake_e2e_tests 0 '[  PASSED  ] 1 test.' '[  SKIPPED ] 1 test, listed below:' '[  SKIPPED ] ShellE2E.Other')"
cmake -S "$work/src" -B "$work/build" "-DSKIPPED_AS_77=$root/tests/support/skipped_as_77.sh" \
  "-DWINDOW_TEST=$window_test" >/dev/null
logs="$work/logs" jobs=2 failed=()
# shellcheck source=scripts/test_checks.sh
source "$root/scripts/test_checks.sh"
has() { local f; for f in "${failed[@]}"; do [ "$f" = "$1" ] && { echo yes; return; }; done; echo no; }

ctest_run none --test-dir "$work/build" -L '^no-such-label$' >/dev/null
check "a phase that selects no test fails" yes "$(has none)"

selection=(-LE '^unit$')
ctest_run integration --test-dir "$work/build" "${selection[@]}" --repeat until-pass:2 >/dev/null
check "a failing test fails its phase" yes "$(has integration)"

# The same log under another tree's name: each tree is reported on its own.
cp "$logs/integration.log" "$logs/sanitizer-integration.log"
got="$(retried_passes "$logs/integration.log" "$logs/sanitizer-integration.log" | grep -v 'Report' | sort)"
want="$(printf '%s\t%s\n' 'Engines/Engine.Case/Raw  # GetParam() = true.tls' integration \
  'Engines/Engine.Case/Raw  # GetParam() = true.tls' sanitizer-integration \
  flaky.FailsOnce integration flaky.FailsOnce sanitizer-integration)"
check "the retried pass of each tree, whole names, and nothing else" "$want" "$got"
rm "$logs/sanitizer-integration.log"

check_sanitizer_reports integration "$logs/integration.log" >"$work/out"
check "a sanitizer report in a first attempt fails the run" yes "$(has integration:sanitizer-report)"
for what in "ERROR: AddressSanitizer" "runtime error:" "ERROR: LeakSanitizer" "WARNING: ThreadSanitizer"; do
  check "the report is shown: $what" 1 "$(grep -c "$what" "$work/out")"
done

report_skips integration >"$work/out"
check "the phase's skips are counted and named" \
  "[test] skipped: 3 (headless_tls_e2e, window.Skipped, mvx_shell_fake_e2e_tests: ShellE2E.Other)" \
  "$(grep '^\[test\] skipped:' "$work/out")"
check "the whole-process TLS run may not skip" yes "$(has integration:skipped:headless_tls_e2e)"
check "a window test may not skip a case" yes "$(has integration:skipped:mvx_shell_fake_e2e_tests)"
check "other tests may skip" no "$(has integration:skipped:window.Skipped)"
check "the noted cases are counted once" "" "$(cat "$MORVEX_SKIPPED_FILE")"

check_listed_ran integration "$work/build" mvx_listed_test mvx_missing_test mvx_unselected_test \
  -- "${selection[@]}" >"$work/out"
check "listed binaries that did not run are named" \
  "[test]   mvx_missing_test: not built|[test]   mvx_unselected_test: no test of it is selected" \
  "$(grep '^\[test\]   ' "$work/out" | paste -sd'|')"
check "and fail the run" yes "$(has integration:listed)"

failed=()
ctest_run clean --test-dir "$work/build" -R '^steady' >/dev/null
check_sanitizer_reports clean "$logs/clean.log"
check_listed_ran clean "$work/build" mvx_listed_test -- -R '^steady'
check "a clean phase skips nothing" "[test] skipped: 0" "$(report_skips clean)"
check "a clean phase passes every check" "" "${failed[*]}"

# ---- scripts/fuzz.sh: a list of no target, a target not built, a target that ran nothing -----
fuzz() {  # fuzz LIST-LINE FUZZER-BODY
  rm -rf "$work/fb" && mkdir -p "$work/fb/fuzz"
  printf '%s' "$1" >"$work/fb/fuzz/fuzzers.txt"
  if [ -n "$2" ]; then
    printf '#!/bin/sh\n%s\n' "$2" >"$work/fb/fuzz/x_fuzzer"
    chmod +x "$work/fb/fuzz/x_fuzzer"
  fi
  XDG_CACHE_HOME="$work/cache" bash "$root/scripts/fuzz.sh" "$work/fb" 1 >/dev/null 2>&1
  echo $?
}
check "fuzz: a target that runs inputs" 0 "$(fuzz "x_fuzzer $work/src"$'\n' 'echo stat::number_of_executed_units: 12 >&2')"
check "fuzz: a list of no target" 1 "$(fuzz "" 'exit 0')"
check "fuzz: a listed target not built" 1 "$(fuzz "x_fuzzer $work/src"$'\n' '')"
check "fuzz: a target that ran no input" 1 "$(fuzz "x_fuzzer $work/src"$'\n' 'exit 0')"

# ---- tests/mail/crash_test.sh: a writer that commits nothing, or ends before its kill --------
mkdir -p "$work/cb/tests/mail"
cat >"$work/cb/tests/mail/mail_crash_writer" <<'SH'
#!/bin/bash
# A stand-in writer: MODE DB LOG [ROUND]. FAKE: commits (one line a commit), idle (commits
# nothing), quits (ends at once).
case "$1" in
  write | upsert | attach)
    [ "$FAKE" = quits ] && exit 0
    while :; do
      [ "$FAKE" = commits ] && echo "row" >>"$3"
      sleep 0.005
    done ;;
  check | check-upsert) [ -f "$3" ] && wc -l <"$3" || echo 0 ;;
  check-attach) echo "$([ -f "$3" ] && wc -l <"$3" || echo 0) 0 0" ;;
esac
SH
chmod +x "$work/cb/tests/mail/mail_crash_writer"
crash() { FAKE="$1" bash "$root/tests/mail/crash_test.sh" "$work/cb" 2 >/dev/null 2>&1; echo $?; }
check "crash test: a writer that commits and is killed" 0 "$(crash commits)"
check "crash test: a writer that commits nothing" 1 "$(crash idle)"
check "crash test: a writer that ends before its kill" 1 "$(crash quits)"

if ((fails)); then
  echo "$fails check(s) failed"
  exit 1
fi
