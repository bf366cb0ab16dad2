#!/bin/sh
# Runs a Windows program under Wine in a throwaway prefix: wine-run.sh PREFIX PROGRAM [ARGS...]
# The prefix is made on first use; no installer prompt may wait for a display.
set -e
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$prefix/.ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  flock "$prefix.lock" sh -c '
    if [ ! -f "$WINEPREFIX/.ready" ]; then
      wineboot -i >/dev/null 2>&1
      wineserver -w
      touch "$WINEPREFIX/.ready"
    fi'
fi
exec wine "$@"
