#!/bin/sh
# Runs a command on a private session bus where nothing provides the secrets service.
exec "$(dirname "$0")/../../support/with-keyring.sh" --no-service "$@"
