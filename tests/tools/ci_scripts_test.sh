#!/usr/bin/env bash
# The test run's own helpers against a real ctest: scripts/retried_passes.awk names exactly the
# tests that passed only on their retry, and tests/support/skipped_as_77.sh reads a wrapped
# GoogleTest run as skipped only when it passed with every case skipped.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/mvx-ci-scripts-XXXXXX")"
trap 'rm -rf "$work"' EXIT
fails=0
check() {  # check WHAT WANT GOT
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: want [$2], got [$3]"
    fails=$((fails + 1))
  else
    echo "ok: $1"
  fi
}

# A wrapped binary's output and exit code, as GoogleTest ends a run.
gtest_out() {  # gtest_out RC LINE...
  local rc="$1"; shift
  printf '%s\n' "$@" >"$work/out.$rc.$#"
  echo "cat '$work/out.$rc.$#'; exit $rc"
}
run77() { bash "$root/tests/support/skipped_as_77.sh" bash -c "$1" >/dev/null; echo $?; }
check "all cases skipped" 77 "$(run77 "$(gtest_out 0 '[  SKIPPED ] 1 test, listed below:' '[  PASSED  ] 0 tests.')")"
check "one passed, one skipped" 0 "$(run77 "$(gtest_out 0 '[  PASSED  ] 1 test.' '[  SKIPPED ] 1 test, listed below:')")"
check "one failed, one skipped" 1 \
  "$(run77 "$(gtest_out 1 '[  PASSED  ] 0 tests.' '[  SKIPPED ] 1 test, listed below:' '[  FAILED  ] 1 test, listed below:')")"
check "no case ran" 0 "$(run77 "$(gtest_out 0 '[  PASSED  ] 0 tests.')")"
check "a crash" 134 "$(run77 'exit 134')"

# A project whose tests fail once, always, never, or skip, run as the test run runs them.
mkdir -p "$work/src" "$work/build"
cat >"$work/src/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(retries NONE)
enable_testing()
set(once "${CMAKE_BINARY_DIR}/once")
add_test(NAME flaky.FailsOnce COMMAND sh -c "if [ -e '${once}' ]; then exit 0; fi; touch '${once}'; exit 1")
add_test(NAME steady.Passes COMMAND true)
add_test(NAME broken.AlwaysFails COMMAND false)
add_test(NAME window.Skipped COMMAND sh -c "exit 77")
set_tests_properties(window.Skipped PROPERTIES SKIP_RETURN_CODE 77)
CM
cmake -S "$work/src" -B "$work/build" >/dev/null
mkdir -p "$work/logs"
(ctest --test-dir "$work/build" -j 2 --repeat until-pass:2 || true) >"$work/logs/normal-integration.log" 2>&1
# The same log under another tree's name: each tree is reported on its own.
cp "$work/logs/normal-integration.log" "$work/logs/sanitizer-integration.log"
got="$(awk -f "$root/scripts/retried_passes.awk" "$work/logs/normal-integration.log" "$work/logs/sanitizer-integration.log" | sort)"
want="$(printf 'flaky.FailsOnce\tnormal-integration\nflaky.FailsOnce\tsanitizer-integration')"
check "the retried pass of each tree, and nothing else" "$want" "$got"

if ((fails)); then
  echo "$fails check(s) failed"
  exit 1
fi
