#!/bin/sh
# Runs a command inside a private D-Bus session with a fresh, unlocked gnome-keyring, and
# exits with the command's status.
#
#   with-keyring.sh [--no-service] command [args...]
#
# HOME and the XDG directories point into a temporary directory that is removed afterwards,
# so the keyring (login.keyring) is new on every run. DISPLAY and WAYLAND_DISPLAY are unset:
# with a display, a locked collection would make the keyring open a password window and a
# blocking call would wait for it.
#
# The throw-away keyring password is exported as MVX_TEST_KEYRING_PASSWORD so that a test
# that locked the collection can unlock it again without a prompt, e.g. with the keyring's
# UnlockWithMasterPassword D-Bus method (tests/platform/keychain/keyring_control.cpp) or with
#   printf %s "$MVX_TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --replace --unlock --components=secrets
# The keyring daemon is stopped when the command ends, a replacement daemon as well.
#
# --no-service: a bus on which nothing provides org.freedesktop.secrets and nothing can be
# started by activation (no keyring at all).
set -u

mode=keyring
if [ "${1-}" = "--no-service" ]; then
  mode=none
  shift
fi
if [ $# -lt 1 ]; then
  echo "usage: $0 [--no-service] command [args...]" >&2
  exit 2
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mvx-keyring.XXXXXX") || exit 1
cleanup() { rm -rf "$tmp"; }
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config"
export XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
MVX_TEST_KEYRING_PASSWORD="mvx-test-$$-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
export MVX_TEST_KEYRING_PASSWORD

if [ "$mode" = none ]; then
  # A session bus with no service directories: no name can be activated.
  cat >"$tmp/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  dbus-run-session --config-file="$tmp/bus.conf" -- "$@"
  exit $?
fi

# Inside the session: start the keyring as a child of this shell (the first --unlock creates
# login.keyring with the password read from stdin up to EOF, hence printf without a newline),
# wait until it owns the secrets name, run the command, then stop the keyring and reap it.
inner='
owner() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk "{print \$2}"
}
printf %s "$MVX_TEST_KEYRING_PASSWORD" |
  gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring=$!
n=0
until [ -n "$(owner)" ]; do
  n=$((n + 1))
  if [ $n -gt 500 ] || ! kill -0 $keyring 2>/dev/null; then
    echo "with-keyring: gnome-keyring-daemon did not start" >&2
    kill $keyring 2>/dev/null
    exit 125
  fi
  sleep 0.01
done
"$@"
rc=$?
# A test may have replaced the daemon; stop whichever one serves the name now as well.
current=$(owner)
if [ -n "$current" ] && [ "$current" != "$keyring" ]; then kill -KILL "$current" 2>/dev/null; fi
kill -KILL $keyring 2>/dev/null
wait $keyring 2>/dev/null
exit $rc
'
dbus-run-session -- sh -c "$inner" sh "$@"
exit $?
