#!/bin/sh
# Runs a test binary against a private Synapse started with private_synapse_overlay.json
# (short-lived access tokens, login tokens from a signed-in session), then stops it, on every
# way out (the command's end, TERM, INT or HUP: stack_guard.sh; this script killed outright:
# owner_watch.py).
#   with-private-synapse.sh BINARY [ARGS...]
set -u
here=$(cd "$(dirname "$0")" && pwd)
infra="$here/../../infra"
. "$infra/stack_guard.sh"
state=$(mktemp -d "${TMPDIR:-/tmp}/mvx-matrix-hs-XXXXXX") || exit 1
guard_stop='python3 "$infra/synapse_stack.py" stop "$state/hs" >/dev/null 2>&1; rm -rf "$state"'
python3 "$infra/synapse_stack.py" start "$state/hs" --config-overlay "$here/private_synapse_overlay.json" --no-proxy || exit 1
python3 "$infra/owner_watch.py" $$ --remove "$state" "$(cat "$state/hs/pid")"
MORVEX_TEST_HS_DIR="$state/hs"
export MORVEX_TEST_HS_DIR
run_guarded "$@"
