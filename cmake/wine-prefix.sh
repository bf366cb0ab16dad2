#!/bin/sh
# Makes a Wine prefix of the project's own ready: wine-prefix.sh PREFIX
# The one set-up every user of a prefix shares (ctest's programs through
# wine-run.sh, `make run`, the end-to-end and package tests): booted once
# under a lock with no Mono or Gecko installer to wait for a display, then
# marked ready and kept. Sourced, it also exports the prefix's environment.
prefix=$(realpath -m "$1")
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$prefix/.ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  flock "$prefix.lock" sh -c '
    if [ ! -f "$WINEPREFIX/.ready" ]; then
      rm -rf "$WINEPREFIX"
      wineboot -i >/dev/null 2>&1 && wineserver -w && touch "$WINEPREFIX/.ready"
    fi' || exit 1
fi
