#!/bin/sh
# Runs a command against the delegated stack (with-delegated-stack.sh) and, inside it, a private
# Synapse whose login API takes login tokens (with-private-synapse.sh); both stop with it.
#   with-named-stacks.sh COMMAND [ARGS...]
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../../infra/auth_standin/with-delegated-stack.sh" "$here/../../platform/matrix/with-private-synapse.sh" "$@"
