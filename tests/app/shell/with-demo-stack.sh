#!/bin/sh
# Runs a command against a private auth stand-in and its delegated Synapse, inside a private
# session bus with an unlocked keyring: the set-up of the application's main road.
here=$(cd "$(dirname "$0")/../../.." && pwd)
exec "$here/tests/infra/auth_standin/with-delegated-stack.sh" "$here/tests/support/with-keyring.sh" "$@"
