#!/usr/bin/env bash
# Installs, builds and runs every test: unit, integration and end-to-end tests of the normal
# build, the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and each
# fuzz target for a minute of coverage-guided fuzzing from its committed corpus. Ends with the
# run's wall time and the CPU time (user+sys) its builds took.
#
# Environment: MORVEX_JOBS (build jobs), MORVEX_TEST_JOBS (ctest jobs), both default nproc;
# MORVEX_FUZZ_SECONDS (default 60; 0 skips the fuzz build and run).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
start=$(date +%s)

fuzz_seconds="${MORVEX_FUZZ_SECONDS:-60}"

cpu_file="$(mktemp)"
trap 'rm -f "$cpu_file"' EXIT
export MORVEX_BUILD_CPU_FILE="$cpu_file"
"$root/scripts/setup.sh" --asan
build_end=$(date +%s)
echo "[test] disk after the builds: $(df -h --output=avail . | tail -1 | tr -d ' ') free"
# The integration tests' homeserver (installed once into the user's cache folder).
bash "$root/scripts/synapse/install.sh" >/dev/null
# The independent Matrix client the encryption tests talk to (npm packages, cached likewise).
bash "$root/scripts/e2ee_peer/install.sh" >/dev/null

report() {
  local rc=$?
  local now
  now=$(date +%s)
  echo "[test] wall time: $(((now - start) / 60)) min $(((now - start) % 60)) s" \
    "(set-up and the normal and sanitizer builds $(((build_end - start) / 60)) min $(((build_end - start) % 60)) s)"
  awk '{ u += $2; s += $3; line = line sprintf(" %s %.1f", $1, ($2 + $3) / 60) }
       END { printf "[test] build CPU time (user+sys): %.1f min (user %.1f, sys %.1f;%s)\n",
             (u + s) / 60, u / 60, s / 60, line }' "$cpu_file"
  rm -f "$cpu_file"
  exit "$rc"
}
trap report EXIT

jobs="${MORVEX_TEST_JOBS:-$(nproc)}"

echo "[test] normal build: all tests"
# Integration tests talk to real homeservers started for the run; a test that fails is run
# once more before the run counts as failed (ctest reports every failed attempt).
ctest --test-dir build --output-on-failure -j "$jobs" --repeat until-pass:2

echo "[test] mail cache: SIGKILL during writes, 100 times"
bash "$root/tests/mail/crash_test.sh" "$root/build" 100

echo "[test] sanitizer build: unit tests"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit

if ((fuzz_seconds > 0)); then
  echo "[test] fuzz build (clang), then the fuzz targets: ${fuzz_seconds}s each, side by side"
  "$root/scripts/setup.sh" --fuzz
  bash "$root/scripts/fuzz.sh" "$root/build-fuzz" "$fuzz_seconds"
fi
