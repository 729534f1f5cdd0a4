#!/usr/bin/env bash
# Runs a wrapped GoogleTest binary (the arguments: wrapper, binary, its arguments) and tells
# CTest "skipped" (exit 77) only when the run passed and every case it ran was skipped. A run in
# which one case failed keeps its failure, whatever the others did; one in which some cases
# passed and others were skipped passes.
set -uo pipefail
log="$(mktemp "${TMPDIR:-/tmp}/mvx-gtest-out-XXXXXX")"
trap 'rm -f "$log"' EXIT
"$@" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
if ((rc == 0)) && grep -q '^\[  SKIPPED \] ' "$log" && grep -q '^\[  PASSED  \] 0 tests' "$log"; then
  exit 77
fi
exit "$rc"
