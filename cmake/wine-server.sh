#!/bin/sh
# One wineserver for a whole test run in the build's prefix:
# wine-server.sh start|stop PREFIX
# start makes the prefix ready and starts its wineserver, kept while the run
# lasts, so that each test's program attaches to a running server instead of
# many programs starting one at once; what the server prints, and the exit
# statuses, stay in PREFIX.server.log. stop ends it and what still runs in
# the prefix. A run that never stops it leaves a server that ends by itself
# once the prefix has been idle for a few minutes.
set -e
action=$1
shift
. "$(dirname "$0")/wine-prefix.sh" "$1"
log=$WINEPREFIX.server.log
case $action in
  start)
    status=0
    timeout -k 10 60 wineserver -p300 >"$log" 2>&1 </dev/null || status=$?
    echo "wineserver -p300 ended with status $status" >>"$log"
    # 2: one is running already, which the programs attach to as well.
    if [ $status -ne 0 ] && [ $status -ne 2 ]; then
      cat "$log" >&2
      exit 1
    fi
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    timeout -k 10 60 wineserver -w
    ;;
  *)
    echo "usage: wine-server.sh start|stop PREFIX" >&2
    exit 2
    ;;
esac
