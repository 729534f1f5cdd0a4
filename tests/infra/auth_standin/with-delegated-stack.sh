#!/bin/sh
# Runs a command against a private auth stand-in and a Synapse that delegates its
# authentication to it (delegated_stack.py), then stops both.
#   with-delegated-stack.sh COMMAND [ARGS...]
# The command finds the stack's state directory in MORVEX_TEST_DELEGATED_DIR.
set -u
here=$(cd "$(dirname "$0")" && pwd)
state=$(mktemp -d "${TMPDIR:-/tmp}/mvx-delegated-XXXXXX") || exit 1
python3 "$here/delegated_stack.py" start "$state/stack" || {
  rm -rf "$state"
  exit 1
}
MORVEX_TEST_DELEGATED_DIR="$state/stack" "$@"
rc=$?
python3 "$here/delegated_stack.py" stop "$state/stack"
rm -rf "$state"
exit $rc
