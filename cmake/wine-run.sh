#!/bin/sh
# Runs a Windows program under Wine in a prefix of the build's own:
# wine-run.sh PREFIX PROGRAM [ARGS...]
set -e
. "$(dirname "$0")/wine-prefix.sh" "$1"
shift
exec wine "$@"
