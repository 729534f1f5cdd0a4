#!/usr/bin/env bash
# Installs what the build needs, then configures and builds.
#   scripts/setup.sh            the normal build in build/
#   scripts/setup.sh --asan     also the AddressSanitizer/UBSan build of the unit tests in build-asan/
#   scripts/setup.sh --fuzz     also the libFuzzer binaries (clang) in build-fuzz/
#
# Everything comes from the package registries: Debian packages (scripts/packages.txt, through
# apt-get, with sudo when not root), the binding crate's Rust crates (cargo, into
# $CARGO_HOME or ~/.cargo) and, for the tests, Synapse (PyPI) and the encryption test peer
# (npm), both into ${XDG_CACHE_HOME:-~/.cache}/morvex. Nothing depends on another user's home.
#
# Rust: a cargo on PATH (or in ~/.cargo/bin) that runs and is at least the binding crate's
# rust-version is used as it is; otherwise Debian's rustc-web and cargo-web (/usr/bin/cargo).
#
# Safe to run again: packages already present are not touched, builds are incremental, and a
# second run does no network work.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

asan=0
fuzz=0
for a in "$@"; do
  case "$a" in
    --asan) asan=1 ;;
    --fuzz) fuzz=1 ;;
    *) echo "usage: $0 [--asan] [--fuzz]" >&2; exit 2 ;;
  esac
done

log() { echo "[setup] $*" >&2; }

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    sudo_cmd=(false)
  else
    sudo_cmd=(sudo)
  fi
fi

pkg_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

apt_updated=0
apt_install() {
  if [ "${sudo_cmd[0]:-}" = false ]; then
    log "need root or sudo to install: $*"
    exit 1
  fi
  log "installing ${#@} Debian packages: $*"
  if ((!apt_updated)); then
    "${sudo_cmd[@]}" apt-get update -q
    apt_updated=1
  fi
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@"
}

# ---- Debian packages --------------------------------------------------------------------------
mapfile -t pkgs < <(sed 's/#.*//' scripts/packages.txt | tr ' ' '\n' | sed '/^$/d')
missing=()
for p in "${pkgs[@]}"; do
  pkg_installed "$p" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt_install "${missing[@]}"
fi

# Node.js and npm: Debian's when there are none (the test peer may still need a newer Node.js,
# which scripts/e2ee_peer/install.sh takes from npm).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  apt_install nodejs npm
fi

# ---- Rust -------------------------------------------------------------------------------------
crate="$root/src/platform/matrix/crypto/vodozemac-ffi/Cargo.toml"
rust_min="$(sed -n 's/^rust-version = "\(.*\)"/\1/p' "$crate")"
cargo_ok() {
  local v
  v="$("$1" --version 2>/dev/null | sed -n 's/^cargo \([0-9]*\.[0-9]*\).*/\1/p')" || return 1
  [ -n "$v" ] && [ "$(printf '%s\n%s\n' "$rust_min" "$v" | sort -V | head -1)" = "$rust_min" ]
}
cargo=""
for c in "$(command -v cargo || true)" "${CARGO_HOME:-$HOME/.cargo}/bin/cargo" /usr/bin/cargo; do
  if [ -n "$c" ] && [ -x "$c" ] && cargo_ok "$c"; then
    cargo="$c"
    break
  fi
done
if [ -z "$cargo" ]; then
  log "no cargo >= $rust_min that runs: using Debian's rustc-web and cargo-web"
  pkg_installed rustc-web && pkg_installed cargo-web || apt_install rustc-web cargo-web
  cargo=/usr/bin/cargo
  cargo_ok "$cargo" || { log "$cargo is older than $rust_min"; exit 1; }
fi
log "cargo: $cargo ($("$cargo" --version))"

# ---- Node.js for the encryption test peer ------------------------------------------------------
node="$(bash "$root/scripts/e2ee_peer/install.sh" --node)"
log "node: $node ($("$node" --version))"

# ---- configure and build ------------------------------------------------------------------------
# build NAME DIR NINJA-ARGS...: runs ninja; with MORVEX_BUILD_CPU_FILE set, appends a line
# "NAME USER_SECONDS SYS_SECONDS" of the CPU time that ninja and its compilers used.
secs() { awk -v t="$1" 'BEGIN { split(t, a, "m"); sub("s", "", a[2]); printf "%.1f", a[1] * 60 + a[2] }'; }
build() {
  local name="$1" dir="$2"; shift 2
  local t
  t="$( (ninja -C "$dir" "$@" >&2 && times) | tail -1)"
  if [ -n "${MORVEX_BUILD_CPU_FILE:-}" ]; then
    echo "$name $(secs "${t% *}") $(secs "${t#* }")" >>"$MORVEX_BUILD_CPU_FILE"
  fi
}
jobs="${MORVEX_JOBS:-$(nproc)}"
launcher=()
if command -v ccache >/dev/null && [ -z "${MORVEX_NO_CCACHE:-}" ]; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
common=(-DMVX_CARGO="$cargo" -DMORVEX_NODE_EXECUTABLE="$node" -DMORVEX_PCH=ON -DMORVEX_UNITY=ON "${launcher[@]}")
configure() {
  local dir="$1"; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja "${common[@]}" "$@"
  else
    # Keep an existing build dir on the tools and options chosen above (a no-op when nothing
    # changed; a dir configured before unity batches were used gets them).
    local cached unity
    cached="$(sed -n 's/^MVX_CARGO:[A-Z]*=//p' "$dir/CMakeCache.txt")"
    unity="$(sed -n 's/^MORVEX_UNITY:[A-Z]*=//p' "$dir/CMakeCache.txt")"
    if [ "$cached" != "$cargo" ] || [ "$unity" != ON ]; then
      cmake -S . -B "$dir" "${common[@]}" "$@"
    fi
  fi
}
configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
build normal build -j "$jobs"
if ((asan)); then
  # The sanitizer build runs the unit tests only, so it makes only their binaries; the binding
  # crate (never instrumented) is shared with the normal build.
  configure build-asan -DCMAKE_BUILD_TYPE=Debug -DMORVEX_SANITIZE=ON -DMORVEX_BUILD_BENCH=OFF \
    -DMORVEX_BUILD_PROGRAMS=OFF -DMORVEX_TEST_LABELS=unit \
    -DMORVEX_CARGO_TARGET_DIR="$root/build/src/platform/matrix/crypto/cargo-target"
  build asan build-asan -j "$jobs"
fi
if ((fuzz)); then
  # A fuzz build made by another compiler is made again from scratch.
  if [ -f build-fuzz/CMakeCache.txt ] &&
    ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-16$' build-fuzz/CMakeCache.txt; then
    rm -rf build-fuzz
  fi
  # Only the fuzz targets and the libraries they need, instrumented for libFuzzer. Without
  # precompiled headers: clang refuses a header made without -pthread in a library built with it.
  CC=clang-16 CXX=clang++-16 configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEX_FUZZ=ON -DMORVEX_PCH=OFF \
    -DMORVEX_BUILD_BENCH=OFF -DMORVEX_BUILD_PROGRAMS=OFF -DMORVEX_TEST_LABELS=unit \
    -DMORVEX_CARGO_TARGET_DIR="$root/build/src/platform/matrix/crypto/cargo-target"
  build fuzz build-fuzz -j "$jobs" morvex_fuzzers
fi
