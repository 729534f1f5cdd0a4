#!/usr/bin/env bash
# Installs what the build needs, then configures and builds.
#   scripts/setup.sh            the normal build in build/ (g++; the benchmarks only on demand)
#   scripts/setup.sh --asan     also the sanitizer tree build-asan/ (clang 16, AddressSanitizer and
#                               UBSan): the unit tests, the sanitizer integration tests
#                               (MVX_SANITIZER_INTEGRATION_TESTS below) and the libFuzzer
#                               binaries, which link the same library objects (instrumented
#                               for libFuzzer as well)
#   scripts/setup.sh --fuzz     the same tree (the fuzz binaries are part of it)
#   scripts/setup.sh --tsan     also the ThreadSanitizer tree build-tsan/ (clang 16): the unit
#                               tests of MVX_TSAN_TESTS below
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
tsan=0
print_tsan=0
print_sanitizer=0
for a in "$@"; do
  case "$a" in
    --asan | --fuzz) asan=1 ;;
    --tsan) tsan=1 ;;
    --print-tsan-tests) print_tsan=1 ;;
    --print-sanitizer-tests) print_sanitizer=1 ;;
    *) echo "usage: $0 [--asan] [--fuzz] [--tsan]" >&2; exit 2 ;;
  esac
done

# The integration tests that the sanitizer tree makes as well (run against its own shared
# Synapse, the token refresh against a private one): the sync engine (with its failover and
# the encryption engine's wiring), the live timeline, the session core (with the token
# refresh), calls, sending (encryption and upload with the engine) and encryption (backup,
# recovery, escrow, verification with the test peer), where the engine start/stop, the timeline
# teardown, the session switches, the token persister and the call watchers run on several
# threads.
MVX_SANITIZER_INTEGRATION_TESTS="mvx_sync_engine_integration_test;mvx_sync_engine_failover_test;mvx_sync_encryption_wiring_test;mvx_timeline_live_integration_test;mvx_session_core_integration_test;mvx_session_core_refresh_test;mvx_calls_integration_test;mvx_send_integration_test;mvx_crypto_integration_test"
# The unit tests of the ThreadSanitizer tree: the runtime (executor, tasks, channels), the sync
# engine and the database lanes (the mail cache's and the session store's worker threads).
MVX_TSAN_TESTS="mvx_runtime_tests mvx_sync_engine_unit_test mvx_db_test mvx_mail_tests"
if ((print_tsan)); then
  echo "$MVX_TSAN_TESTS"
  exit 0
fi
if ((print_sanitizer)); then
  echo "${MVX_SANITIZER_INTEGRATION_TESTS//;/ }"
  exit 0
fi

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
# The line is written when the build fails too (its CPU time so far).
build() {
  local name="$1" dir="$2"; shift 2
  local t rc=0 times_file
  times_file="$(mktemp)"
  (
    rc=0
    ninja -C "$dir" "$@" >&2 || rc=$?
    times >"$times_file"
    exit "$rc"
  ) || rc=$?
  t="$(tail -1 "$times_file")"
  rm -f "$times_file"
  if [ -n "${MORVEX_BUILD_CPU_FILE:-}" ] && [ -n "$t" ]; then
    echo "$name $(secs "${t% *}") $(secs "${t#* }")" >>"$MORVEX_BUILD_CPU_FILE"
  fi
  return "$rc"
}
jobs="${MORVEX_JOBS:-$(nproc)}"
launcher=()
if command -v ccache >/dev/null && [ -z "${MORVEX_NO_CCACHE:-}" ]; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
common=(-DMVX_CARGO="$cargo" -DMORVEX_NODE_EXECUTABLE="$node" -DMORVEX_PCH=ON -DMORVEX_UNITY=ON "${launcher[@]}")
# configure DIR OPTIONS...: configures DIR (again, when it exists: a few seconds, and a no-op for
# ninja when nothing changed), so that an existing tree follows the options chosen here.
configure() {
  local dir="$1"; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja "${common[@]}" "$@"
  else
    cmake -S . -B "$dir" "${common[@]}" "$@"
  fi
}
# The tests' own code is compiled without optimisation (the product's libraries they link keep
# -O2): that takes about a quarter off the time the tree takes to build, and costs the tests
# little time to run.
configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEX_TEST_COMPILE_OPTIONS=-O0
build normal build -j "$jobs"
# A tree made by another compiler than the one asked for is made again from scratch (the
# sanitizer tree was g++'s before it was clang's).
fresh_for() {
  if [ -f "$1/CMakeCache.txt" ] &&
    ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*$2\$" "$1/CMakeCache.txt"; then
    log "$1 was configured with another compiler: making it again"
    rm -rf "$1"
  fi
}
# The sanitizer trees share the build of the Rust crate with the normal tree (the crate is
# never instrumented).
shared_crate=(-DMORVEX_CARGO_TARGET_DIR="$root/build/src/platform/matrix/crypto/cargo-target")
if ((asan)); then
  # One clang tree for the sanitizer unit tests and the fuzz targets. Only the unit tests, the
  # few integration tests above and the fuzz binaries are made.
  fresh_for build-asan clang++-16
  CC=clang-16 CXX=clang++-16 configure build-asan -DCMAKE_BUILD_TYPE=Debug -DMORVEX_SANITIZE=ON \
    -DMORVEX_FUZZ=ON -DMORVEX_BUILD_BENCH=OFF -DMORVEX_BUILD_PROGRAMS=OFF -DMORVEX_TEST_LABELS=unit \
    -DMORVEX_TEST_COMPILE_OPTIONS=-O0 \
    "-DMORVEX_EXTRA_TESTS=$MVX_SANITIZER_INTEGRATION_TESTS" -DMORVEX_TEST_TIMEOUT_FACTOR=3 \
    "${shared_crate[@]}"
  build sanitizer build-asan -j "$jobs"
fi
if ((tsan)); then
  fresh_for build-tsan clang++-16
  CC=clang-16 CXX=clang++-16 configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DMORVEX_TSAN=ON \
    -DMORVEX_BUILD_BENCH=OFF -DMORVEX_BUILD_PROGRAMS=OFF -DMORVEX_TEST_LABELS=unit \
    -DMORVEX_TEST_TIMEOUT_FACTOR=5 "${shared_crate[@]}"
  # shellcheck disable=SC2086
  build tsan build-tsan -j "$jobs" $MVX_TSAN_TESTS
fi
