#!/usr/bin/env bash
# Installs what is needed, builds, starts a local demo homeserver (Synapse on 127.0.0.1 with a
# user "demo"), points a first-run settings file at it, and starts the application.
#   scripts/run.sh [app arguments...]
# MORVEX_NO_DEMO_HS=1 skips the demo homeserver (use your own settings file).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

"$root/scripts/setup.sh"

if [ "${MORVEX_NO_DEMO_HS:-0}" != 1 ]; then
  bash "$root/scripts/synapse/demo.sh" start
  hs_dir="${MORVEX_DEMO_HS_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/morvex-demo-hs}"
  settings="${MORVEX_SETTINGS:-${XDG_CONFIG_HOME:-$HOME/.config}/raveda.quorvel.call.desktop/settings.json}"
  if [ ! -f "$settings" ]; then
    mkdir -p "$(dirname "$settings")"
    printf '{\n  "homeserverUrl": "%s"\n}\n' "$(cat "$hs_dir/base_url")" > "$settings"
    echo "[run] wrote $settings for the demo homeserver"
  fi
fi

app="$root/build/bin/morvex"
if [ ! -x "$app" ]; then
  echo "[run] the windowed application is not built on this machine; starting the headless driver" >&2
  exec "$root/build/tools/headless/morvex-headless"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "[run] no display: starting under Xvfb" >&2
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$app" "$@"
fi
exec "$app" "$@"
