#!/usr/bin/env bash
# Stops the homeserver and fault proxy started with STATE_DIR; waits until both have exited.
#   scripts/synapse/stop.sh STATE_DIR
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
[ $# -eq 1 ] || { echo "usage: $0 STATE_DIR" >&2; exit 2; }
exec python3 "$root/tests/infra/synapse_stack.py" stop "$1"
