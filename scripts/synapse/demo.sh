#!/usr/bin/env bash
# A persistent local homeserver for trying the desktop client, with a user "demo".
#   scripts/synapse/demo.sh          start it (no-op when it already runs)
#   scripts/synapse/demo.sh stop     stop it (the data stays)
#   scripts/synapse/demo.sh status   print its URL, or "stopped"
#   scripts/synapse/demo.sh reset    stop it and delete its data
# Data: ${MORVEX_DEMO_HS_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/morvex-demo-hs}. It listens on
# 127.0.0.1:8448 when that port is free at the first start (else a free port, kept afterwards).
# The demo user's password is generated once and kept in demo-credentials (mode 600).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
stack=(python3 "$root/tests/infra/synapse_stack.py")
state="${MORVEX_DEMO_HS_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/morvex-demo-hs}"
creds="$state/demo-credentials"

case "${1:-start}" in
  start) ;;
  stop) exec "${stack[@]}" stop "$state" ;;
  status) exec "${stack[@]}" status "$state" ;;
  reset) "${stack[@]}" stop "$state"; rm -rf "$state"; echo "[demo-hs] removed $state"; exit 0 ;;
  *) echo "usage: $0 [start|stop|status|reset]" >&2; exit 2 ;;
esac

if "${stack[@]}" status "$state" >/dev/null 2>&1; then
  echo "[demo-hs] already running at $(cat "$state/base_url") (credentials: $creds)"
  exit 0
fi

port=8448
if [ ! -f "$state/homeserver.yaml" ] &&
   ! python3 -c 'import socket,sys; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", int(sys.argv[1])))' \
     "$port" 2>/dev/null; then
  echo "[demo-hs] port $port is taken, using a free port"
  port=0
fi
"${stack[@]}" start "$state" --persistent --no-proxy --port "$port"

if [ ! -f "$creds" ]; then
  password="$(python3 -c 'import secrets; print(secrets.token_urlsafe(12))')"
  "${stack[@]}" register "$state" demo --password "$password" --displayname Demo >/dev/null
  umask 077
  printf 'homeserver: %s\nuser: @demo:%s\npassword: %s\n' \
    "$(cat "$state/base_url")" "$(cat "$state/server_name")" "$password" >"$creds"
  echo "[demo-hs] created user demo; its password is in $creds"
  cat "$creds"
fi
echo "[demo-hs] running at $(cat "$state/base_url")"
