#!/usr/bin/env bash
# Kills the mail cache writer with SIGKILL in the middle of its writes, again and again, and
# checks after each kill that the database opens, passes the integrity check and holds every
# row whose commit the writer had reported. Usage: crash_test.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build="${1:?build directory}"
rounds="${2:-100}"
writer="$build/tests/mail/mail_crash_writer"
[[ -x "$writer" ]] || { echo "[mail-crash] $writer is not built" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
db="$work/mail-cache-crash-0000000000000000.sqlite"
log="$work/committed.log"
for ((i = 1; i <= rounds; i++)); do
  "$writer" write "$db" "$log" "$i" 2>>"$work/writer.err" &
  pid=$!
  # Somewhere between 20 and 220 ms into the writes.
  sleep "0.$(printf '%03d' $((20 + RANDOM % 200)))"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if ! out="$("$writer" check "$db" "$log")"; then
    echo "[mail-crash] round $i: $out" >&2
    cat "$work/writer.err" >&2 || true
    exit 1
  fi
done
echo "[mail-crash] $rounds kills, $out committed rows all present"

# The list upsert (pages of 100 new rows, as mail_cache_upsert_list_v2 writes them): every row
# of every page whose answer came is there after the kill.
udb="$work/mail-cache-upsert-0000000000000000.sqlite"
ulog="$work/upserted.log"
for ((i = 1; i <= rounds; i++)); do
  "$writer" upsert "$udb" "$ulog" "$i" 2>>"$work/writer.err" &
  pid=$!
  sleep "0.$(printf '%03d' $((20 + RANDOM % 200)))"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if ! uout="$("$writer" check-upsert "$udb" "$ulog")"; then
    echo "[mail-crash] upsert round $i: $uout" >&2
    cat "$work/writer.err" >&2 || true
    exit 1
  fi
done
echo "[mail-crash] $rounds kills during list upserts, $uout committed rows all present"

# The attachment store: killed while it seals, renames and records downloaded files. After
# each kill no row is without its file (checked before any recovery), at most the one file
# renamed just before the kill has no row yet, and the session sweep's recovery leaves no
# unreferenced file or download part.
adb="$work/mail-cache-attach-0000000000000000.sqlite"
alog="$work/attached.log"
orphans=0
for ((i = 1; i <= rounds; i++)); do
  "$writer" attach "$adb" "$alog" "$i" 2>>"$work/writer.err" &
  pid=$!
  sleep "0.$(printf '%03d' $((20 + RANDOM % 200)))"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if ! aout="$("$writer" check-attach "$adb" "$alog")"; then
    echo "[mail-crash] attachment round $i: $aout" >&2
    cat "$work/writer.err" >&2 || true
    exit 1
  fi
  read -r rows left parts <<<"$aout"
  orphans=$((orphans + left))
done
echo "[mail-crash] $rounds kills during attachment stores: $(wc -l <"$alog") stored, $rows rows each with its file; $orphans files left without a row, all removed by the sweep"
