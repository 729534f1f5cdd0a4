#!/usr/bin/env bash
# The local demo stack for trying the desktop client: a Synapse that delegates its
# authentication to the auth stand-in (tests/infra/auth_standin), as the tests run it, kept
# between runs. Sign in from the application with the device code or the browser; the
# stand-in's approval page (<stand-in>/device, <stand-in>/authorize) is where the demo user
# ("demo" unless another name is typed there) approves.
#   scripts/synapse/demo.sh          start it (no-op when it already runs)
#   scripts/synapse/demo.sh stop     stop it (the data stays)
#   scripts/synapse/demo.sh status   print its URLs, or "stopped"
#   scripts/synapse/demo.sh reset    stop it and delete its data
# Data: ${MORVEX_DEMO_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/morvex-demo}. At the first start
# a second user, "helper", makes the room "Добро пожаловать" with the demo user in it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
stack=(python3 "$root/tests/infra/auth_standin/delegated_stack.py")
state="${MORVEX_DEMO_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/morvex-demo}"

field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$state/stack.json" "$1"; }

running() {
  [ -f "$state/stack.json" ] || return 1
  python3 "$root/tests/infra/synapse_stack.py" status "$state/hs" >/dev/null 2>&1 || return 1
  kill -0 "$(cat "$state/standin_pid" 2>/dev/null || echo 0)" 2>/dev/null
}

case "${1:-start}" in
  start) ;;
  stop) exec "${stack[@]}" stop "$state" ;;
  status)
    if running; then echo "homeserver $(field homeserver_url), auth stand-in $(field standin_url)"; exit 0; fi
    echo stopped; exit 1 ;;
  reset) "${stack[@]}" stop "$state"; rm -rf "$state"; echo "[demo] removed $state"; exit 0 ;;
  *) echo "usage: $0 [start|stop|status|reset]" >&2; exit 2 ;;
esac

bash "$root/scripts/synapse/install.sh" >/dev/null
"${stack[@]}" start "$state" --persistent
if [ ! -f "$state/seeded" ]; then
  "${stack[@]}" room "$state" helper --name "Добро пожаловать" --invite "@demo:$(field server_name)" \
    --message "Привет! Это демо-комната: её создал второй пользователь." >/dev/null
  touch "$state/seeded"
fi
echo "[demo] homeserver $(field homeserver_url), auth stand-in $(field standin_url)"
echo "[demo] sign in as \"demo\": approve the code at $(field standin_url)/device"
