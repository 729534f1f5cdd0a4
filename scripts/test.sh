#!/usr/bin/env bash
# Installs, builds and runs every test: unit, integration and end-to-end tests of the normal
# build, then the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

"$root/scripts/setup.sh" --asan
echo "[test] disk after the builds: $(df -h --output=avail . | tail -1 | tr -d ' ') free"
# The integration tests' homeserver (installed once into the user's cache folder).
bash "$root/scripts/synapse/install.sh" >/dev/null
# The independent Matrix client the encryption tests talk to (npm packages, cached likewise).
bash "$root/scripts/e2ee_peer/install.sh" >/dev/null

jobs="${MORVEX_TEST_JOBS:-$(nproc)}"
echo "[test] normal build: all tests"
# Integration tests talk to real homeservers started for the run; a test that fails is run
# once more before the run counts as failed (ctest reports every failed attempt).
ctest --test-dir build --output-on-failure -j "$jobs" --repeat until-pass:2

echo "[test] sanitizer build: unit tests"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit
