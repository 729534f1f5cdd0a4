#!/usr/bin/env bash
# Kills the mail cache writer with SIGKILL in the middle of its writes, again and again, and
# checks after each kill that the database opens, passes the integrity check and holds every
# row whose commit the writer had reported. Usage: crash_test.sh BUILD_DIR [ROUNDS]
# The three loops (rows, list upserts, attachments; each on its own database) run side by side.
# Each round's writer has to die of its SIGKILL, and each loop has to end with committed rows:
# a writer that fails at once, or commits nothing, fails the test.
set -euo pipefail
build="${1:?build directory}"
rounds="${2:-100}"
writer="$build/tests/mail/mail_crash_writer"
[[ -x "$writer" ]] || { echo "[mail-crash] $writer is not built" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# kill_during WRITER MODE DB LOG ROUND ERR: starts the writer, kills it somewhere between 20 and
# 220 ms into its writes. Fails when the writer did not die of that SIGKILL (it ended, or died
# otherwise, before it): its writes never stop by themselves.
kill_during() {
  "$1" "$2" "$3" "$4" "$5" 2>>"$6" &
  local pid=$! rc=0
  sleep "0.$(printf '%03d' $((20 + RANDOM % 200)))"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || rc=$?
  if ((rc != 128 + 9)); then
    echo "[mail-crash] round $5: the writer ended with status $rc before it was killed"
    return 1
  fi
}

# kill_loop NAME WRITE CHECK LABEL TAIL: ROUNDS times kills the writer during WRITE on the
# database "mail-cache-NAME-…" and runs its CHECK, which prints the committed rows it found;
# ends with "ROUNDS kills TAIL" and that count.
kill_loop() {
  local db="$work/mail-cache-$1-0000000000000000.sqlite" log="$work/$1.log" err="$work/$1.err" out="" i
  for ((i = 1; i <= rounds; i++)); do
    if ! kill_during "$writer" "$2" "$db" "$log" "$i" "$err" || ! out="$("$writer" "$3" "$db" "$log")"; then
      echo "[mail-crash] ${4}round $i: ${out:-}"
      cat "$err" || true
      return 1
    fi
  done
  # A writer that commits nothing would pass every check above.
  if ! [[ "$out" =~ ^[1-9][0-9]*$ ]]; then
    echo "[mail-crash] ${4}no row was committed in $rounds rounds"
    cat "$err" || true
    return 1
  fi
  echo "[mail-crash] $rounds kills$5, $out committed rows all present"
}

rows_loop() { kill_loop crash write check "" ""; }

# The list upsert (pages of 100 new rows, as mail_cache_upsert_list_v2 writes them): every row
# of every page whose answer came is there after the kill.
upsert_loop() { kill_loop upsert upsert check-upsert "upsert " " during list upserts"; }

# The attachment store: killed while it seals, renames and records downloaded files. After
# each kill no row is without its file (checked before any recovery), at most the one file
# renamed just before the kill has no row yet, and the session sweep's recovery leaves no
# unreferenced file or download part.
attach_loop() {
  local db="$work/mail-cache-attach-0000000000000000.sqlite" log="$work/attached.log" err="$work/attach.err"
  local out="" i rows=0 left parts orphans=0
  for ((i = 1; i <= rounds; i++)); do
    if ! kill_during "$writer" attach "$db" "$log" "$i" "$err" || ! out="$("$writer" check-attach "$db" "$log")"; then
      echo "[mail-crash] attachment round $i: $out"
      cat "$err" || true
      return 1
    fi
    read -r rows left parts <<<"$out"
    orphans=$((orphans + left))
  done
  if ! [[ "$rows" =~ ^[1-9][0-9]*$ ]] || ! [ -s "$log" ]; then
    echo "[mail-crash] no attachment was stored in $rounds rounds"
    cat "$err" || true
    return 1
  fi
  echo "[mail-crash] $rounds kills during attachment stores: $(wc -l <"$log") stored, $rows rows each with its file; $orphans files left without a row, all removed by the sweep"
}

loops=(rows_loop upsert_loop attach_loop)
pids=()
for l in "${loops[@]}"; do
  "$l" >"$work/$l.out" 2>&1 &
  pids+=("$!")
done
failed=0
for i in "${!loops[@]}"; do
  if wait "${pids[$i]}"; then
    cat "$work/${loops[$i]}.out"
  else
    failed=1
    cat "$work/${loops[$i]}.out" >&2
  fi
done
exit "$failed"
