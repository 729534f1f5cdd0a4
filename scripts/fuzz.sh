#!/usr/bin/env bash
# Runs every libFuzzer binary of a fuzz build for a bounded time, starting from its committed
# corpus, all of them at once (one process each).
#   scripts/fuzz.sh [BUILD_DIR] [SECONDS]     defaults: build-fuzz, 60
# The build is made by `scripts/setup.sh --fuzz`. New inputs found go to BUILD_DIR/fuzz/corpus/
# (the committed corpus is only read); a crashing input is kept in BUILD_DIR/fuzz/artifacts/ and
# fails the run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-fuzz}"
seconds="${2:-60}"
list="$build/fuzz/fuzzers.txt"
[ -f "$list" ] || { echo "[fuzz] no $list: run scripts/setup.sh --fuzz first" >&2; exit 1; }

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$build/fuzz/corpus" "$build/fuzz/artifacts"
names=()
pids=()
while read -r name corpus; do
  [ -n "$name" ] || continue
  work="$build/fuzz/corpus/$name"
  mkdir -p "$work"
  "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz/artifacts/$name-" "$work" "$corpus" >"$build/fuzz/$name.log" 2>&1 &
  names+=("$name")
  pids+=("$!")
done <"$list"

failed=0
for i in "${!names[@]}"; do
  name="${names[$i]}"
  if wait "${pids[$i]}"; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz/$name.log" | tail -1)"
    echo "[fuzz] $name: ${runs:-?} inputs in ${seconds}s, no crash"
  else
    failed=1
    echo "[fuzz] $name FAILED; the end of its log ($build/fuzz/$name.log):"
    tail -40 "$build/fuzz/$name.log"
  fi
done
exit "$failed"
