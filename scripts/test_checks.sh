# The checks that keep a test run from reading a failure as a pass, sourced by scripts/test.sh
# (and by tests/tools/ci_scripts_test.sh, which runs them over stand-in projects). Each phase's
# ctest output is kept as $logs/PHASE.log; a check that finds a fault prints why and adds a
# word for it to the array `failed`, which ends the run with exit 1.
#
# Needs: root (the source tree), logs (the folder of the logs), jobs (ctest jobs), failed (an
# array), and MORVEX_SKIPPED_FILE: the file where the wrappers (tests/support/skipped_as_77.sh,
# tests/infra/unittest_main.py) note each case a test skipped while its entry passed.

# The tests that must not skip on the machines the run is made for: the product's only
# whole-process TLS run and the window tests. Matched against the skipped names of a phase
# (a ctest entry's, or "BINARY: CASE" for a case a wrapped binary skipped).
must_run_here='^(headless_tls_e2e|mvx_shell_[a-z0-9_]*|ShellE2E\.[^ ]*|DesktopEntryE2E\.[^ ]*|ScormE2E\.[^ ]*)(:| |$)'

# What a sanitizer prints when it finds a fault (AddressSanitizer, UBSan, LeakSanitizer,
# ThreadSanitizer).
sanitizer_report_re='ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer|WARNING: ThreadSanitizer'

# ctest_run NAME ARGS...: one ctest invocation, its output also kept as $logs/NAME.log. A
# selection of no test is a failure, as is any failed test; either is recorded and the run goes
# on to the next phase. A failed test's output is kept whole up to 4 MB, and beyond that its
# start and its end (where a sanitizer's report is).
ctest_run() {
  local name="$1"; shift
  if ! ctest --output-on-failure --no-tests=error --test-output-size-failed 4194304 \
    --test-output-truncation middle -j "$jobs" "$@" 2>&1 | tee "$logs/$name.log"; then
    failed+=("$name")
  fi
}

# ctest_names [-v only=skipped] LOG...: the whole names of the tests in ctest logs.
ctest_names() {
  awk -f "$root/scripts/ctest_status.awk" -f "$root/scripts/tests_in_log.awk" "$@"
}

# The tests that failed at first and passed on their retry, from ctest's status lines: one
# "NAME<TAB>TREE" line each (scripts/retried_passes.awk).
retried_passes() {
  awk -f "$root/scripts/ctest_status.awk" -f "$root/scripts/retried_passes.awk" "$@" 2>/dev/null
}

# check_sanitizer_reports NAME FILE...: a sanitizer's report anywhere in the output of a phase
# (a first attempt that a retry passed included) fails the run.
check_sanitizer_reports() {
  local name="$1"; shift
  local found
  found="$(grep -HE "$sanitizer_report_re" "$@" 2>/dev/null | head -20)" || true
  if [ -n "$found" ]; then
    echo "[test] sanitizer reports in $name (a retry that passed does not excuse them):"
    sed 's/^/[test]   /' <<<"$found"
    failed+=("$name:sanitizer-report")
  fi
}

# report_skips NAME: prints "[test] skipped: N (names)" for the phase NAME — the entries ctest
# reported skipped and the cases the wrappers noted since the last call — and fails the run
# when one of them must run here.
report_skips() {
  local name="$1" skipped=() s
  mapfile -t skipped < <(
    [ -f "$logs/$name.log" ] && ctest_names -v only=skipped "$logs/$name.log" | sort
    [ -s "${MORVEX_SKIPPED_FILE:-}" ] && sort -u "$MORVEX_SKIPPED_FILE"
  )
  [ -n "${MORVEX_SKIPPED_FILE:-}" ] && : >"$MORVEX_SKIPPED_FILE"
  if ((${#skipped[@]})); then
    local joined
    joined="$(printf '%s, ' "${skipped[@]}")"
    echo "[test] skipped: ${#skipped[@]} (${joined%, })"
  else
    echo "[test] skipped: 0"
  fi
  for s in "${skipped[@]}"; do
    if [[ "$s" =~ $must_run_here ]]; then
      echo "[test] skipped, but it must run here: $s"
      failed+=("$name:skipped:${s%%:*}")
    fi
  done
}

# check_listed_ran NAME BUILD BINARY... -- SELECTION...: every listed test binary is built in
# BUILD, the ctest selection of the phase NAME holds tests of it, and its log shows them run.
# A name that matches no target, or whose tests the selection leaves out, fails the run.
check_listed_ran() {
  local name="$1" build="$2"; shift 2
  local bins=()
  while (($#)) && [ "$1" != -- ]; do bins+=("$1"); shift; done
  (($#)) && shift
  local problems
  problems="$(
    ctest --test-dir "$build" --show-only=json-v1 "$@" 2>/dev/null |
      python3 -c '
import json, os, sys
build, log_names, bins = sys.argv[1], set(open(sys.argv[2]).read().splitlines()), sys.argv[3:]
try:
    tests = json.load(sys.stdin).get("tests", [])
except ValueError:
    tests = []
for b in bins:
    built = any(b in files and os.access(os.path.join(d, b), os.X_OK) for d, _, files in os.walk(build))
    mine = [t["name"] for t in tests if b in {os.path.basename(c) for c in t.get("command") or []}]
    if not built:
        print(f"{b}: not built")
    elif not mine:
        print(f"{b}: no test of it is selected")
    elif not any(n in log_names for n in mine):
        print(f"{b}: none of its {len(mine)} tests ran")
' "$build" <(ctest_names "$logs/$name.log" 2>/dev/null) "${bins[@]}"
  )"
  if [ -n "$problems" ]; then
    echo "[test] listed tests of $name that did not run:"
    sed 's/^/[test]   /' <<<"$problems"
    failed+=("$name:listed")
  fi
}
