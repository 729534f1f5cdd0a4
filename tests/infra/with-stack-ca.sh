#!/bin/sh
# Runs a program that trusts the test stack's own CA besides the machine's, with the program
# itself unchanged (the product has no switch for its trust anchors):
#
#   with-stack-ca.sh CA_FILE command [args...]
#
# In a private mount namespace of the command alone, the CA file that curl was built with (the
# one both of the product's HTTP paths read) is replaced by the machine's CA file plus
# CA_FILE. Nothing outside the namespace sees the change, and the machine's trust is never
# touched. Exits 77 (the skip code the tests register) when this machine cannot make a mount
# namespace (not root and no user namespaces), with the command's status otherwise.
set -u
if [ $# -lt 2 ]; then
  echo "usage: $0 CA_FILE command [args...]" >&2
  exit 2
fi
ca=$1
shift
bundle=$(curl-config --ca 2>/dev/null)
[ -n "$bundle" ] || bundle=/etc/ssl/certs/ca-certificates.crt
if [ "$(id -u)" = 0 ]; then
  ns="--mount --propagation private"
else
  ns="--mount --map-root-user --propagation private"
fi
# shellcheck disable=SC2086
if ! unshare $ns true 2>/dev/null; then
  echo "with-stack-ca.sh: no mount namespace can be made here (unshare $ns refused)" >&2
  exit 77
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/mvx-stack-ca.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
cat "$bundle" "$ca" >"$tmp/ca-bundle.pem" || exit 1
# shellcheck disable=SC2086
unshare $ns sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh "$tmp/ca-bundle.pem" "$bundle" "$@"
