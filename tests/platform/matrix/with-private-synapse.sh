#!/bin/sh
# Runs a test binary against a private Synapse started with private_synapse_overlay.json
# (short-lived access tokens, login tokens from a signed-in session), then stops it.
#   with-private-synapse.sh BINARY [ARGS...]
set -u
here=$(cd "$(dirname "$0")" && pwd)
stack="$here/../../infra/synapse_stack.py"
state=$(mktemp -d "${TMPDIR:-/tmp}/mvx-matrix-hs-XXXXXX") || exit 1
python3 "$stack" start "$state/hs" --config-overlay "$here/private_synapse_overlay.json" --no-proxy || {
  rm -rf "$state"
  exit 1
}
MORVEX_TEST_HS_DIR="$state/hs" "$@"
rc=$?
python3 "$stack" stop "$state/hs"
rm -rf "$state"
exit $rc
