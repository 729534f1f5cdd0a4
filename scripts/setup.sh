#!/usr/bin/env bash
# Installs what the build needs (Debian packages), then configures and builds.
#   scripts/setup.sh            the normal build in build/
#   scripts/setup.sh --asan     also the AddressSanitizer/UBSan build in build-asan/
# Safe to run again: packages already present are not touched, builds are incremental.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

asan=0
for a in "$@"; do
  case "$a" in
    --asan) asan=1 ;;
    *) echo "usage: $0 [--asan]" >&2; exit 2 ;;
  esac
done

mapfile -t pkgs < <(tr ' ' '\n' < scripts/packages.txt | sed '/^$/d')
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "[setup] installing ${#missing[@]} Debian packages: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

jobs="${MORVEX_JOBS:-$(nproc)}"
configure() {
  local dir="$1"; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja "$@"
  fi
}
configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build -j "$jobs"
if ((asan)); then
  # The sanitizer build runs the unit tests only, so it makes only their binaries.
  configure build-asan -DCMAKE_BUILD_TYPE=Debug -DMORVEX_SANITIZE=ON -DMORVEX_BUILD_BENCH=OFF \
    -DMORVEX_BUILD_PROGRAMS=OFF -DMORVEX_TEST_LABELS=unit
  ninja -C build-asan -j "$jobs"
fi
