#!/usr/bin/env bash
# Starts a fresh test homeserver (and its fault proxy) with its state in STATE_DIR.
#   scripts/synapse/start.sh STATE_DIR [synapse_stack.py start options]
# Afterwards STATE_DIR holds base_url, server_name, shared_secret, proxy_url and stack.json.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
[ $# -ge 1 ] || { echo "usage: $0 STATE_DIR [options]" >&2; exit 2; }
exec python3 "$root/tests/infra/synapse_stack.py" start "$@"
