#!/bin/sh
# Runs a Windows program under Wine in a prefix of the build's own:
# wine-run.sh PREFIX PROGRAM [ARGS...]
# What Wine and the program print is kept with the exit status in
# PREFIX-logs/PROGRAM.log and printed once the program has ended. (Into a
# file, not a pipe: Wine's own services, started by a program and kept by the
# run's server, hold on to what they inherit.) A program that failed without
# a word most likely never started, so then the prefix's boot and server logs
# are printed as well.
. "$(dirname "$0")/wine-prefix.sh" "$1"
shift
logs=$WINEPREFIX-logs
mkdir -p "$logs"
log=$logs/$(basename "$1").log
status=0
wine "$@" >"$log" 2>&1 || status=$?
cat "$log"
printed=$(wc -c <"$log")
echo "wine $* ended with status $status" >>"$log"
if [ "$status" -ne 0 ] && [ "$printed" -eq 0 ]; then
  {
    echo "$(basename "$1") printed nothing and ended with status $status: it may never have started under Wine."
    for kept in "$WINEPREFIX.boot.log" "$WINEPREFIX.server.log"; do
      if [ -f "$kept" ]; then
        echo "--- $kept"
        cat "$kept"
      fi
    done
  } >&2
fi
exit "$status"
