#!/usr/bin/env bash
# Installs what is needed, builds, starts the local demo stack (a Synapse delegating its
# authentication to the auth stand-in, scripts/synapse/demo.sh), points the settings at it and
# starts the application. Sign in there with the code (or the browser) and approve it on the
# stand-in's page as "demo". The application's desktop entry is installed for the user
# (packaging/install-desktop-entry.sh), so links of morvex:// and the browser's return reach it.
#   scripts/run.sh [app arguments...]
# MORVEX_NO_DEMO_HS=1 skips the demo stack (use your own settings file).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

"$root/scripts/setup.sh"

if [ "${MORVEX_NO_DEMO_HS:-0}" != 1 ]; then
  bash "$root/scripts/synapse/demo.sh" start
  demo="${MORVEX_DEMO_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/morvex-demo}"
  config_dir="${XDG_CONFIG_HOME:-$HOME/.config}/raveda.quorvel.call.desktop"
  settings="${MORVEX_SETTINGS:-$config_dir/settings.json}"
  # A settings file of our own (marked "morvexDemo") follows the demo stack; any other is kept.
  if [ ! -f "$settings" ] || grep -q '"morvexDemo": true' "$settings"; then
    mkdir -p -m 700 "$(dirname "$settings")"
    umask 077
    python3 - "$demo/stack.json" "$settings" <<'PY'
import json, sys
stack = json.load(open(sys.argv[1]))
settings = {"morvexDemo": True, "homeserverUrl": stack["homeserver_url"],
            "authOrigin": stack["standin_url"]}
with open(sys.argv[2], "w") as f:
    json.dump(settings, f, indent=2)
    f.write("\n")
PY
    echo "[run] wrote $settings for the demo stack"
  fi
fi

app="$root/build/bin/morvex"
if [ ! -x "$app" ]; then
  echo "[run] the windowed application is not built on this machine; starting the headless driver" >&2
  exec "$root/build/tools/headless/morvex-headless"
fi
# The desktop entry of this build for the user: the system then hands morvex:// links and the
# browser sign-in's return to the application.
sh "$root/packaging/install-desktop-entry.sh" "$app" ||
  echo "[run] the desktop entry was not installed: links will not reach the application by themselves" >&2
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "[run] no display: starting under Xvfb" >&2
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$app" "$@"
fi
exec "$app" "$@"
