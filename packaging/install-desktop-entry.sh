#!/bin/sh
# Installs the application's desktop entry and icon for the current user and makes the
# application the handler of its two link schemes, so that the browser sign-in's return and
# morvex:// links opened anywhere (a browser, xdg-open, gio open) reach it:
#   packaging/install-desktop-entry.sh BINARY
# BINARY: the morvex binary the entry starts (its absolute path is written into Exec).
# Files: $XDG_DATA_HOME/applications/raveda.quorvel.call.desktop.desktop and the 32x32 icon
# under $XDG_DATA_HOME/icons/hicolor ($XDG_DATA_HOME: ~/.local/share when unset or not an
# absolute path); the defaults go to mimeapps.list through xdg-mime (or gio mime). Nothing
# outside the user's own folders is touched. Safe to run again; the last run's binary wins.
#   packaging/install-desktop-entry.sh --entry BINARY FILE
# Only writes the entry naming BINARY (which need not exist yet) to FILE: `cmake --install`.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
id=raveda.quorvel.call.desktop
schemes="x-scheme-handler/$id x-scheme-handler/morvex"

say() { echo "[desktop-entry] $*" >&2; }

usage() {
  echo "usage: $0 BINARY | --entry BINARY FILE" >&2
  exit 2
}
entry_only=
if [ "${1:-}" = --entry ]; then
  [ $# -eq 3 ] || usage
  entry_only=$3
  shift
fi
[ $# -eq 1 ] || [ -n "$entry_only" ] || usage
case $1 in
  /*) bin=$1 ;;
  *) bin=$(pwd)/$1 ;;
esac
case $bin in
  *'
'*) say "a binary path with a line break cannot be written into a desktop entry"; exit 1 ;;
esac

# One argument of an Exec line: as it is when plain, otherwise quoted, with the characters
# the quoting reserves escaped, and then the entry's own escapes (backslash, percent).
exec_arg() {
  case $1 in
    *[!A-Za-z0-9_./+-]*)
      printf '"%s"' "$(printf '%s' "$1" | sed -e 's/\\/\\\\\\\\/g' -e 's/["`$]/\\\\&/g' -e 's/%/%%/g')" ;;
    *) printf '%s' "$1" ;;
  esac
}

# The entry naming the binary, written to $1 through a temporary file beside it.
write_entry() {
  tmp=$(mktemp "$(dirname "$1")/.$id.XXXXXX")
  trap 'rm -f "$tmp"' EXIT
  # awk, not sed: the line is taken as it is, whatever characters the path has.
  EXEC_LINE="Exec=$(exec_arg "$bin") %u" awk '/^Exec=/ { print ENVIRON["EXEC_LINE"]; next } { print }' \
    "$here/$id.desktop" >"$tmp"
  chmod 644 "$tmp"
  mv -f "$tmp" "$1"
  trap - EXIT
}

if [ -n "$entry_only" ]; then
  write_entry "$entry_only"
  exit 0
fi
if [ ! -x "$bin" ]; then
  say "no executable at $bin"
  exit 1
fi

data=${XDG_DATA_HOME:-}
case $data in
  /*) ;;
  *) data=$HOME/.local/share ;;
esac
apps=$data/applications
icons=$data/icons/hicolor/32x32/apps
mkdir -p "$apps" "$icons"
write_entry "$apps/$id.desktop"
cp -f "$here/../icons/32x32.png" "$icons/$id.png"

if command -v xdg-mime >/dev/null 2>&1; then
  # shellcheck disable=SC2086
  xdg-mime default "$id.desktop" $schemes
elif command -v gio >/dev/null 2>&1; then
  for s in $schemes; do gio mime "$s" "$id.desktop" >/dev/null; done
else
  say "neither xdg-mime nor gio: $id.desktop is installed but not made the default for its links"
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$apps" 2>/dev/null || true
fi
say "links of morvex:// and $id: open $bin ($apps/$id.desktop)"
