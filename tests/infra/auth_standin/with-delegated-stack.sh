#!/bin/sh
# Runs a command against a private auth stand-in and a Synapse that delegates its
# authentication to it (delegated_stack.py), then stops both, on every way out: the command's
# end, TERM, INT or HUP to this script (stack_guard.sh), and this script killed outright, as
# CTest's time-out does (owner_watch.py).
#   with-delegated-stack.sh COMMAND [ARGS...]
# The command finds the stack's state directory in MORVEX_TEST_DELEGATED_DIR.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../stack_guard.sh"
state=$(mktemp -d "${TMPDIR:-/tmp}/mvx-delegated-XXXXXX") || exit 1
guard_stop='python3 "$here/delegated_stack.py" stop "$state/stack" >/dev/null 2>&1; rm -rf "$state"'
python3 "$here/delegated_stack.py" start "$state/stack" || exit 1
python3 "$here/../owner_watch.py" $$ --remove "$state" \
  "$(cat "$state/stack/standin_pid")" "$(cat "$state/stack/hs/pid")"
MORVEX_TEST_DELEGATED_DIR="$state/stack"
export MORVEX_TEST_DELEGATED_DIR
run_guarded "$@"
