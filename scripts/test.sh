#!/usr/bin/env bash
# Installs, builds and runs every test: every source compiled on its own once (no unity batch,
# scripts/syntax_check.sh), the unit, integration and end-to-end tests of the normal build (g++),
# the mail cache's crash test, then in the sanitizer tree (clang 16, AddressSanitizer
# and UndefinedBehaviorSanitizer) the unit tests again and the integration tests of the sync
# engine, the live timeline, the session core, calls, sending and encryption against that tree's
# own shared Synapse, and each fuzz target of that tree for a minute of coverage-guided fuzzing.
#   scripts/test.sh           all of the above (what CI runs, .ci/run)
#   scripts/test.sh --deep    also the ThreadSanitizer tree: the runtime, sync engine and
#                             database-lane unit tests (scripts/setup.sh --tsan)
#
# Unit tests run once, each within its time-out (60 s unless its CMakeLists.txt says
# otherwise; longer in the sanitizer trees). Integration and end-to-end tests that fail are run
# once more; every test that passed only on that retry is named at the end ("[test] passed only
# on retry: NAME") and counted. Each phase ends with the tests it skipped ("[test] skipped: N
# (names)"). The run fails when a phase selects no test, when a sanitizer reported a fault (even
# in a first attempt that a retry passed), when a listed sanitizer test or fuzz target was not
# built or did not run, and when a test that must run here skipped (scripts/test_checks.sh).
# The run ends with the time of each phase, the wall time, the CPU time (user+sys) of each
# tree's build and the disk the trees take.
#
# Environment: MORVEX_JOBS (build jobs), MORVEX_TEST_JOBS (ctest jobs), both default nproc;
# MORVEX_FUZZ_SECONDS (default 60; 0 skips the fuzzing). The tests' temporary files go to a
# folder of this run (TMPDIR), removed at the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
start=$(date +%s)
# shellcheck source=scripts/test_checks.sh
source "$root/scripts/test_checks.sh"

deep=0
for a in "$@"; do
  case "$a" in
    --deep) deep=1 ;;
    *) echo "usage: $0 [--deep]" >&2; exit 2 ;;
  esac
done

fuzz_seconds="${MORVEX_FUZZ_SECONDS:-60}"
jobs="${MORVEX_TEST_JOBS:-$(nproc)}"

run_dir="$(mktemp -d "${TMPDIR:-/tmp}/mvx-run-XXXXXX")"
cpu_file="$run_dir/build-cpu"
phases_file="$run_dir/phases"
logs="$run_dir/logs"
mkdir -p "$logs" "$run_dir/tmp"
export MORVEX_BUILD_CPU_FILE="$cpu_file"
# The cases that tests skipped while their entry passed (report_skips).
export MORVEX_SKIPPED_FILE="$run_dir/skipped"
: >"$MORVEX_SKIPPED_FILE"
: >"$cpu_file"
: >"$phases_file"

fmt_secs() { echo "$(($1 / 60)) min $(($1 % 60)) s"; }
phase_start=$start
# phase NAME: ends the phase that began at the last call (or the start) and prints its time.
phase() {
  local now
  now=$(date +%s)
  echo "$((now - phase_start)) $1" >>"$phases_file"
  echo "[test] phase done: $1 ($(fmt_secs $((now - phase_start))))"
  phase_start=$now
}

failed=()

report() {
  local rc=$?
  local now
  now=$(date +%s)
  trap - EXIT
  if compgen -G "$logs/*.log" >/dev/null; then
    local retried n=0
    retried="$(retried_passes "$logs"/*.log)"
    while IFS=$'\t' read -r name tree; do
      [ -n "$name" ] || continue
      n=$((n + 1))
      echo "[test] passed only on retry: $name ($tree)"
    done <<<"$retried"
    echo "[test] tests that passed only on a retry: $n"
  fi
  # What the tests left in their temporary folder (removed with it below).
  local left
  left="$(cd "$run_dir/tmp" && find . -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | sed -E 's/[0-9A-Za-z]{5,}$/*/' |
    sort | uniq -c | awk '{ printf "%s %s×%s", (NR > 1 ? "," : ""), $2, $1 }')"
  if [ -n "$left" ]; then
    echo "[test] left in the tests' temporary folder (removed now):$left"
  fi
  while read -r secs name; do
    echo "[test] phase time: $name: $(fmt_secs "$secs")"
  done <"$phases_file"
  echo "[test] wall time: $(fmt_secs $((now - start)))"
  awk '{ u += $2; s += $3; line = line sprintf(" %s %.1f", $1, ($2 + $3) / 60) }
       END { printf "[test] build CPU time (user+sys): %.1f min (user %.1f, sys %.1f;%s)\n",
             (u + s) / 60, u / 60, s / 60, line }' "$cpu_file"
  local trees=()
  for d in build build-asan build-tsan; do [ -d "$d" ] && trees+=("$d"); done
  if ((${#trees[@]})); then
    echo "[test] disk of the trees: $(du -sh "${trees[@]}" 2>/dev/null | awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $2, $1 }')"
  fi
  if ((${#failed[@]})); then
    echo "[test] FAILED: ${failed[*]}"
    ((rc)) || rc=1
  fi
  rm -rf "$run_dir"
  exit "$rc"
}
trap report EXIT

# The compiler cache's hits and misses of this run (scripts/setup.sh's trees use this folder).
ccache_dir="${XDG_CACHE_HOME:-$HOME/.cache}/morvex/ccache"
ccache_counts() {
  if command -v ccache >/dev/null; then
    CCACHE_DIR="$ccache_dir" ccache --print-stats 2>/dev/null |
      awk '$1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { h += $2 } $1 == "cache_miss" { m += $2 }
           END { print h + 0, m + 0 }'
  fi
}
read -r hits0 misses0 <<<"$(ccache_counts || echo 0 0)"

setup_args=(--asan)
((deep)) && setup_args+=(--tsan)
"$root/scripts/setup.sh" "${setup_args[@]}"
phase "set-up and builds"
read -r hits1 misses1 <<<"$(ccache_counts || echo 0 0)"
echo "[test] ccache ($ccache_dir): $((${hits1:-0} - ${hits0:-0})) hits, $((${misses1:-0} - ${misses0:-0})) misses in the builds"
echo "[test] disk after the builds: $(df -h --output=avail . | tail -1 | tr -d ' ') free"
echo "[test] every source on its own, outside the unity batches (g++ -fsyntax-only)"
bash "$root/scripts/syntax_check.sh" || failed+=(syntax-check)
phase "non-unity syntax check"
# The integration tests' homeserver (installed once into the user's cache folder).
bash "$root/scripts/synapse/install.sh" >/dev/null
# The independent Matrix client the encryption tests talk to (npm packages, cached likewise).
bash "$root/scripts/e2ee_peer/install.sh" >/dev/null
phase "Synapse and test peer install"

# From here on the tests' temporary files go to this run's folder.
export TMPDIR="$run_dir/tmp"

echo "[test] normal build: unit tests (no retry)"
ctest_run normal-unit --test-dir build -L '^unit$'
report_skips normal-unit
phase "normal unit tests"

echo "[test] normal build: integration and end-to-end tests (a failed test runs once more)"
# They talk to real homeservers started for the run (the CTest fixture's shared Synapse and the
# wrappers' private ones).
ctest_run normal-integration --test-dir build -LE '^unit$' --repeat until-pass:2
report_skips normal-integration
phase "normal integration and e2e tests"

echo "[test] mail cache: SIGKILL during writes, 100 times each of three ways"
bash "$root/tests/mail/crash_test.sh" "$root/build" 100 || failed+=(mail-crash)
phase "mail crash test"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
echo "[test] sanitizer tree: unit tests (no retry)"
ctest_run sanitizer-unit --test-dir build-asan -L '^unit$'
report_skips sanitizer-unit
check_sanitizer_reports sanitizer-unit "$logs/sanitizer-unit.log"
phase "sanitizer unit tests"

echo "[test] sanitizer tree: sync engine, live timeline, session core, calls, sending and encryption integration tests"
# The stacks' own smoke and clean-up tests (Python) ran in the normal build already.
# A retry here is for a flaky homeserver exchange only: a sanitizer's report in a first attempt
# fails the run all the same, and every binary of the tree's list has to have run.
sanitizer_selection=(-L '^integration$' -E '^(synapse_smoke|synapse_fault_proxy|stack_cleanup|auth_standin_smoke)$')
ctest_run sanitizer-integration --test-dir build-asan "${sanitizer_selection[@]}" --repeat until-pass:2
report_skips sanitizer-integration
check_sanitizer_reports sanitizer-integration "$logs/sanitizer-integration.log"
# shellcheck disable=SC2046
check_listed_ran sanitizer-integration build-asan $(bash "$root/scripts/setup.sh" --print-sanitizer-tests) \
  -- "${sanitizer_selection[@]}"
phase "sanitizer integration tests"

if ((fuzz_seconds > 0)); then
  echo "[test] fuzz targets of the sanitizer tree: ${fuzz_seconds}s each, side by side"
  bash "$root/scripts/fuzz.sh" "$root/build-asan" "$fuzz_seconds" || failed+=(fuzz)
  phase "fuzzing"
fi

if ((deep)); then
  echo "[test] ThreadSanitizer tree: runtime, sync engine and database-lane unit tests"
  # The tree makes only these binaries (scripts/setup.sh --tsan), so they run as they are, side
  # by side, each within 20 minutes.
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4"
  tsan_names=() tsan_pids=()
  for t in $(bash "$root/scripts/setup.sh" --print-tsan-tests); do
    bin="$(find build-tsan/tests -type f -name "$t" -perm -u+x | head -1)"
    if [ -z "$bin" ]; then
      echo "[test] build-tsan has no $t"
      failed+=("tsan:$t")
      continue
    fi
    (cd "$(dirname "$bin")" && exec timeout -k 10 1200 "./$t" --gtest_brief=1) >"$logs/tsan-$t.out" 2>&1 &
    tsan_names+=("$t")
    tsan_pids+=("$!")
  done
  for i in "${!tsan_names[@]}"; do
    t="${tsan_names[$i]}"
    if wait "${tsan_pids[$i]}"; then
      echo "[test] ThreadSanitizer: $t passed, no report"
    else
      failed+=("tsan:$t")
      echo "[test] ThreadSanitizer: $t FAILED; its reports:"
      grep -A40 -E "WARNING: ThreadSanitizer|\[  FAILED  \]" "$logs/tsan-$t.out" | head -200
    fi
  done
  check_sanitizer_reports tsan "$logs"/tsan-*.out
  phase "ThreadSanitizer unit tests"
fi
