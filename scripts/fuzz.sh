#!/usr/bin/env bash
# Runs every libFuzzer binary of the sanitizer tree for a bounded time, starting from its
# committed corpus and the inputs it found in earlier runs, all of them at once (one process
# each).
#   scripts/fuzz.sh [BUILD_DIR] [SECONDS]     defaults: build-asan, 60
# The binaries are made by `scripts/setup.sh --asan` (or --fuzz). The committed corpus is only
# read. New inputs found go to the target's found corpus in the user's cache folder,
# ${XDG_CACHE_HOME:-~/.cache}/morvex/fuzz-corpus/NAME, kept between runs on this machine; a
# found corpus above MORVEX_FUZZ_CORPUS_MB (default 32) megabytes is merged down to the inputs
# that add coverage (libFuzzer's -merge=1), and if still above, its oldest files go. A crashing
# input is kept in BUILD_DIR/fuzz/artifacts/ and fails the run, as do a listed target that is not
# built or runs no input, and a list (BUILD_DIR/fuzz/fuzzers.txt) that names no target.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-asan}"
seconds="${2:-60}"
list="$build/fuzz/fuzzers.txt"
[ -f "$list" ] || { echo "[fuzz] no $list: run scripts/setup.sh --asan first" >&2; exit 1; }
# Every target of the list has to be built and to run inputs; a list with none fails too.
grep -q '[^[:space:]]' "$list" || { echo "[fuzz] $list names no fuzz target" >&2; exit 1; }
found_root="${XDG_CACHE_HOME:-$HOME/.cache}/morvex/fuzz-corpus"
limit_kb=$((${MORVEX_FUZZ_CORPUS_MB:-32} * 1024))

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$build/fuzz/artifacts" "$found_root"
names=()
pids=()
failed=0
while read -r name corpus; do
  [ -n "$name" ] || continue
  if [ ! -x "$build/fuzz/$name" ]; then
    echo "[fuzz] $name FAILED: $build/fuzz/$name is not built"
    failed=1
    continue
  fi
  work="$found_root/$name"
  mkdir -p "$work"
  "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz/artifacts/$name-" "$work" "$corpus" >"$build/fuzz/$name.log" 2>&1 &
  names+=("$name")
  pids+=("$!")
done <"$list"

size_kb() { du -sk "$1" | cut -f1; }
# bound NAME: keeps the target's found corpus within the limit.
bound() {
  local name="$1" work="$found_root/$1" merged
  (($(size_kb "$work") > limit_kb)) || return 0
  merged="$(mktemp -d "$found_root/.$name-merge-XXXXXX")"
  if "$build/fuzz/$name" -merge=1 -timeout=10 -rss_limit_mb=2048 "$merged" "$work" >"$build/fuzz/$name.merge.log" 2>&1; then
    rm -rf "$work"
    mv "$merged" "$work"
  else
    rm -rf "$merged"
  fi
  # Still too large: the oldest inputs go first.
  while (($(size_kb "$work") > limit_kb)); do
    local oldest
    oldest="$(find "$work" -type f -printf '%T@ %p\n' | sort -n | head -50 | cut -d' ' -f2-)"
    [ -n "$oldest" ] || break
    xargs -d '\n' rm -f <<<"$oldest"
  done
  echo "[fuzz] $name: found corpus bounded to $(size_kb "$work") KB ($(find "$work" -type f | wc -l) inputs)"
}

for i in "${!names[@]}"; do
  name="${names[$i]}"
  if wait "${pids[$i]}"; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz/$name.log" | tail -1)"
    if [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
      echo "[fuzz] $name: $runs inputs in ${seconds}s, no crash; $(find "$found_root/$name" -type f | wc -l) found inputs kept"
    else
      failed=1
      echo "[fuzz] $name FAILED: it ran no input; the end of its log ($build/fuzz/$name.log):"
      tail -40 "$build/fuzz/$name.log"
    fi
  else
    failed=1
    echo "[fuzz] $name FAILED; the end of its log ($build/fuzz/$name.log):"
    tail -40 "$build/fuzz/$name.log"
  fi
  bound "$name"
done
exit "$failed"
