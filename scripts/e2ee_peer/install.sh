#!/usr/bin/env bash
# Installs the packages of the end-to-end encryption test peer (tests/infra/e2ee_peer: an
# independent Matrix client on Node.js) with `npm ci` into a folder outside the work tree, and
# prints that folder's node_modules directory on stdout. Tests hand it to the peer as
# MORVEX_E2EE_PEER_MODULES.
#
#   scripts/e2ee_peer/install.sh            install when missing, print the node_modules path
#   scripts/e2ee_peer/install.sh --force    reinstall from scratch
#
# Environment:
#   MORVEX_E2EE_PEER_HOME   install into this directory instead of the cache folder
#   MORVEX_NODE             Node.js to check (default: node on PATH; needs >= 20)
#
# The folder is named after a hash of the lock file, so a changed lock file installs afresh
# and an unchanged one is reused. A marker file is written only after a complete install and
# a load check, so a second run returns at once. Concurrent runs serialise on a lock file.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
peer_src="$root/tests/infra/e2ee_peer"
node="${MORVEX_NODE:-node}"

force=0
for a in "$@"; do
  case "$a" in
    --force) force=1 ;;
    *) echo "usage: $0 [--force]" >&2; exit 2 ;;
  esac
done

log() { echo "[e2ee-peer-install] $*" >&2; }

lock_hash="$(cat "$peer_src/package.json" "$peer_src/package-lock.json" | sha256sum | cut -c1-16)"
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/morvex"
home="${MORVEX_E2EE_PEER_HOME:-$cache_root/e2ee-peer-$lock_hash}"
marker="$home/.morvex-installed"

installed() {
  [ -f "$marker" ] && [ "$(cat "$marker")" = "$lock_hash" ] && [ -d "$home/node_modules/matrix-js-sdk" ]
}

if ((!force)) && installed; then
  echo "$home/node_modules"
  exit 0
fi

mkdir -p "$(dirname "$home")"
exec 9>"$home.lock"
flock 9
# Another run may have finished the install while this one waited for the lock.
if ((!force)) && installed; then
  echo "$home/node_modules"
  exit 0
fi

if ! "$node" -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 20 ? 0 : 1)' 2>/dev/null; then
  log "need Node.js >= 20 (MORVEX_NODE=$node)"
  exit 1
fi
if ! command -v npm >/dev/null; then
  log "npm is missing"
  exit 1
fi

rm -rf "$home"
out="$(mktemp)"
cleanup() { rm -rf "$home"; cat "$out" >&2; rm -f "$out"; }
trap cleanup ERR INT TERM
mkdir -p "$home"
cp "$peer_src/package.json" "$peer_src/package-lock.json" "$home/"
# None of the packages needs an install script. Quiet on success: npm's output is shown only
# when a step fails.
(cd "$home" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) >"$out" 2>&1
MORVEX_E2EE_PEER_MODULES="$home/node_modules" "$node" --input-type=module -e '
  import { createRequire } from "node:module";
  import { pathToFileURL } from "node:url";
  const req = createRequire(process.env.MORVEX_E2EE_PEER_MODULES + "/check.js");
  await import(pathToFileURL(req.resolve("matrix-js-sdk")).href);
' >>"$out" 2>&1
trap - ERR INT TERM
rm -f "$out"
printf '%s' "$lock_hash" >"$marker"
echo "$home/node_modules"
