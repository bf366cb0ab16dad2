#!/bin/sh
# Makes a Wine prefix of the project's own ready: wine-prefix.sh PREFIX
# The one set-up every user of a prefix shares (ctest's programs through
# wine-run.sh, `make run`, the end-to-end and package tests): booted once
# under a lock with no Mono or Gecko installer to wait for a display, then
# marked ready and kept. What the boot printed, with the exit statuses, stays
# in PREFIX.boot.log. Sourced, it also exports the prefix's environment.
prefix=$(realpath -m "$1")
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# A prefix is ready with its boot log beside it; one made before the log was
# kept is made again, so a failing program can still be told why.
if [ ! -f "$prefix/.ready" ] || [ ! -f "$prefix.boot.log" ]; then
  mkdir -p "$(dirname "$prefix")"
  flock "$prefix.lock" sh -c '
    log=$WINEPREFIX.boot.log
    if [ ! -f "$WINEPREFIX/.ready" ] || [ ! -f "$log" ]; then
      rm -rf "$WINEPREFIX"
      # Deadlines, so that a boot that hangs fails (status 124) rather than
      # holding every user of the prefix behind the lock.
      timeout -k 10 600 wineboot -i >"$log" 2>&1 </dev/null
      status=$?
      echo "wineboot -i ended with status $status" >>"$log"
      if [ $status -eq 0 ]; then
        timeout -k 10 120 wineserver -w >>"$log" 2>&1
        status=$?
        echo "wineserver -w ended with status $status" >>"$log"
      fi
      [ $status -eq 0 ] || wineserver -k >>"$log" 2>&1
      if [ $status -ne 0 ]; then
        echo "The Wine prefix $WINEPREFIX could not be made; what its boot printed ($log):" >&2
        cat "$log" >&2
        exit 1
      fi
      touch "$WINEPREFIX/.ready"
    fi' || exit 1
fi
