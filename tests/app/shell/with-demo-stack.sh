#!/bin/sh
# Runs a command against a private auth stand-in and its delegated Synapse, inside a private
# session bus with an unlocked keyring: the set-up of the application's main road.
# One UTF-8 locale whatever the caller's: the tests and the stack read and write UTF-8 texts.
LANG=C.UTF-8 LC_ALL=C.UTF-8
export LANG LC_ALL
here=$(cd "$(dirname "$0")/../../.." && pwd)
# The encryption test peer's packages, found (or installed once) in the caller's cache folder
# before the keyring's wrapper gives the command a HOME of its own.
if [ -z "${MORVEX_E2EE_PEER_MODULES-}" ] && modules=$(bash "$here/scripts/e2ee_peer/install.sh" 2>/dev/null); then
  MORVEX_E2EE_PEER_MODULES=$modules
  export MORVEX_E2EE_PEER_MODULES
fi
exec "$here/tests/infra/auth_standin/with-delegated-stack.sh" "$here/tests/support/with-keyring.sh" "$@"
