#!/usr/bin/env bash
# Installs the test homeserver (Synapse from PyPI, one pinned version) into a virtual
# environment kept outside the work tree, and prints that environment's directory on stdout.
#
#   scripts/synapse/install.sh            install when missing, print the venv directory
#   scripts/synapse/install.sh --force    reinstall from scratch
#
# Environment:
#   MORVEX_SYNAPSE_VENV   use this directory instead of the cache folder
#   MORVEX_PYTHON         interpreter for the venv (default: python3 on PATH; needs >= 3.10)
#
# A marker file is written only after a complete install and import check, so a second run
# is a no-op that returns at once. Concurrent runs serialise on a lock file.
set -euo pipefail

SYNAPSE_VERSION="1.163.2"
# The url-preview extra brings BeautifulSoup, which URL previews need.
SYNAPSE_REQUIREMENT="matrix-synapse[url-preview]==${SYNAPSE_VERSION}"

cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/morvex"
venv="${MORVEX_SYNAPSE_VENV:-$cache_root/synapse-$SYNAPSE_VERSION}"
python="${MORVEX_PYTHON:-python3}"
marker="$venv/.morvex-installed"

force=0
for a in "$@"; do
  case "$a" in
    --force) force=1 ;;
    *) echo "usage: $0 [--force]" >&2; exit 2 ;;
  esac
done

log() { echo "[synapse-install] $*" >&2; }

installed() {
  [ -f "$marker" ] && [ -x "$venv/bin/python" ] &&
    [ "$(cat "$marker")" = "$SYNAPSE_REQUIREMENT" ] &&
    "$venv/bin/python" -c '' 2>/dev/null
}

if ((!force)) && installed; then
  echo "$venv"
  exit 0
fi

mkdir -p "$(dirname "$venv")"
exec 9>"$venv.lock"
flock 9
# Another run may have finished the install while this one waited for the lock.
if ((!force)) && installed; then
  echo "$venv"
  exit 0
fi

if ! "$python" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 10) else 1)' 2>/dev/null; then
  log "need Python >= 3.10 (MORVEX_PYTHON=$python)"
  exit 1
fi

start=$(date +%s)
log "installing $SYNAPSE_REQUIREMENT into $venv"
rm -rf "$venv"
cleanup() { rm -rf "$venv"; }
trap cleanup ERR INT TERM
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip >&2
"$venv/bin/python" -m pip install -q --disable-pip-version-check "$SYNAPSE_REQUIREMENT" >&2
"$venv/bin/python" - <<'EOF' >&2
import bs4, synapse, synapse.app.homeserver  # noqa: F401
print("[synapse-install] import check ok: synapse", synapse.__version__)
EOF
trap - ERR INT TERM
printf '%s' "$SYNAPSE_REQUIREMENT" >"$marker"
log "done in $(($(date +%s) - start)) s"
echo "$venv"
