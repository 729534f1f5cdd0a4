#!/usr/bin/env bash
# Runs a wrapped GoogleTest binary (the arguments: wrapper, binary, its arguments) and tells
# CTest "skipped" (exit 77) only when the run passed and every case it ran was skipped. A run in
# which one case failed keeps its failure, whatever the others did; one in which some cases
# passed and others were skipped passes, and its skipped cases are noted as "BINARY: CASE" in
# $MORVEX_SKIPPED_FILE when that is set (scripts/test.sh counts them). A run that passed
# without running a single case (a filter that matches nothing any more) fails.
set -uo pipefail
log="$(mktemp "${TMPDIR:-/tmp}/mvx-gtest-out-XXXXXX")"
trap 'rm -f "$log"' EXIT
"$@" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
((rc == 0)) || exit "$rc"
skipped="$(sed -n 's/^\[  SKIPPED \] \([^ ,]*\.[^ ,]*\).*/\1/p' "$log" | sort -u)"
if [ -z "$skipped" ]; then
  if ! grep -qE '^\[  PASSED  \] [1-9][0-9]* tests?\.' "$log"; then
    echo "skipped_as_77: the run passed without running a test case" >&2
    exit 1
  fi
  exit 0
fi
if grep -q '^\[  PASSED  \] 0 tests' "$log"; then
  exit 77
fi
if [ -n "${MORVEX_SKIPPED_FILE:-}" ]; then
  bin="${2:-${1:-}}"
  sed "s|^|${bin##*/}: |" <<<"$skipped" >>"$MORVEX_SKIPPED_FILE"
fi
exit 0
