#!/usr/bin/env bash
# Installs LiveKit's server SDK for Python (livekit-api, from PyPI) into a virtual environment
# outside the work tree for the LiveKit credentials stand-in, and prints that directory.
# A no-op once the marker file exists.
#
#   tests/infra/livekit_standin/install.sh     # -> ~/.cache/morvex/livekit-standin-1.2.2
set -euo pipefail

LIVEKIT_API_VERSION=1.2.2
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/morvex"
venv="${MORVEX_LIVEKIT_VENV:-$cache_root/livekit-standin-$LIVEKIT_API_VERSION}"
marker="$venv/.morvex-installed"
python="${MORVEX_PYTHON:-python3}"

ready() { [ -f "$marker" ] && [ -x "$venv/bin/python" ] && "$venv/bin/python" -c 'import livekit.api' 2>/dev/null; }
if ready; then echo "$venv"; exit 0; fi

mkdir -p "$(dirname "$venv")"
exec 9>"$venv.lock"
flock 9
if ready; then echo "$venv"; exit 0; fi

rm -rf "$venv"
cleanup() { rm -rf "$venv"; }
trap cleanup ERR INT TERM
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check "livekit-api==$LIVEKIT_API_VERSION" >&2
"$venv/bin/python" -c 'import livekit.api' >&2
trap - ERR INT TERM
printf '%s' "$LIVEKIT_API_VERSION" >"$marker"
echo "$venv"
