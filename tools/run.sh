#!/bin/bash
# make run: the real FenroVPN.exe under Wine with the browser-control stand-in
# on Chromium, the reference backend and a demo proxy, all on loopback.
# Ctrl-C stops everything it started. FENRO_RUN_FOLDER: where it keeps its
# prefix, logs and screenshots (build/run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
run=${FENRO_RUN_FOLDER:-$root/build/run}
backend_address=127.0.0.2 backend_port=8787
proxy_address=127.0.0.3 proxy_port=8888
standin_port=9333
mkdir -p "$run/app" "$run/screenshots"

pids=()
prefix_ready=""
program=""
stop() {
  trap - INT TERM EXIT
  if [ -n "$prefix_ready" ]; then
    # As a user's disconnect: the running copy quits, with its window open
    # or from the notification area, and a proxy the demo left on at its
    # location, which is about to stop, is put back (its logon start with it).
    echo "Stopping: FenroVPN.exe /disconnect"
    timeout 30 wine "$run/app/FenroVPN.exe" /disconnect >>"$run/disconnect.log" 2>&1 ||
      echo "FenroVPN.exe /disconnect failed ($run/disconnect.log): the run prefix's proxy may still point at the demo location" >&2
    for _ in $(seq 1 100); do
      [ -n "$program" ] && kill -0 "$program" 2>/dev/null || break
      sleep 0.1
    done
  fi
  for pid in "${pids[@]}" $program; do kill "$pid" 2>/dev/null || true; done
  # The prefix's server and Wine's own services leave the process group.
  WINEPREFIX="$run/wineprefix" wineserver -k 2>/dev/null || true
  WINEPREFIX="$run/wineprefix" wineserver -w 2>/dev/null || true
  wait 2>/dev/null || true
}
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM
trap stop EXIT

# Waits until a program's output holds a line, or it ends.
wait_for() {
  local file=$1 text=$2 pid=$3
  for _ in $(seq 1 300); do
    grep -q "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$file" >&2; echo "it stopped before it was ready" >&2; exit 1; }
    sleep 0.1
  done
  echo "timed out waiting for: $text" >&2
  exit 1
}

sed -e "s/@PORT@/$proxy_port/" -e "s/@ADDRESS@/$proxy_address/" -e "s/@CONNECT_PORT@/$backend_port/" \
  "$root/tools/tinyproxy.conf.in" >"$run/tinyproxy.conf"
# The proxy resolves the .test names as the stand-in does, and looks nothing up
# off the machine: the check's tunnel to api.fenro.test reaches the backend.
# Without the library it would ask the name server, so it doesn't start then.
test_names=$root/build/native/tools/libfenro_test_names.so
[ -f "$test_names" ] || { echo "$test_names is missing: build the native preset first" >&2; exit 1; }
FENRO_TEST_NAMES="api.fenro.test=$backend_address de.fenro.test=$proxy_address" LD_PRELOAD="$test_names" \
  tinyproxy -d -c "$run/tinyproxy.conf" >"$run/tinyproxy.log" 2>&1 &
pids+=($!)

"$root/build/native/backend/fenro-backend" --listen $backend_address --port $backend_port \
  --locations "$root/backend/sample-locations.json" >"$run/backend.log" 2>&1 &
pids+=($!)
wait_for "$run/backend.log" "listening on" $!

standin_args=(--port $standin_port)
if [ -z "${DISPLAY:-}" ]; then
  standin_args+=(--headless --screenshots "$run/screenshots")
else
  standin_args+=(--embed "$root/build/native/tools/standin_embed_x11")
fi
node "$root/tools/standin/main.mjs" "${standin_args[@]}" >"$run/standin.log" 2>&1 &
pids+=($!)
wait_for "$run/standin.log" "standin listening" $!

cp "$root/build/windows/host/FenroVPN.exe" "$root/build/windows/tools/WebView2Loader.dll" "$run/app/"
. "$root/cmake/wine-prefix.sh" "$run/wineprefix"
prefix_ready=yes
# A run killed before its stop may have left its prefix running, with a copy
# in the notification area: it ends with the prefix's server, so the window
# below is this run's own. (Starting a program here instead would give the
# prefix's desktop this shell's display, which a headless run doesn't have.)
wineserver -k 2>/dev/null || true

# The page and the sample locations name these by .test names that the stand-in resolves itself.
echo "Backend:    http://api.fenro.test:$backend_port = $backend_address (locations: backend/sample-locations.json)"
echo "Demo proxy: de.fenro.test:$proxy_port = $proxy_address:$proxy_port (tinyproxy)"
if [ -z "${DISPLAY:-}" ]; then
  echo "No display: the window runs headless; a screenshot is saved after each change of state in $run/screenshots"
fi
echo "Starting FenroVPN.exe under Wine; close its window while not connected, choose Quit from its notification-area icon, or press Ctrl-C to stop."
tail -n +1 -f "$run/standin.log" &
pids+=($!)
# In the background, waited for: Wine lets a window program go on through
# Ctrl-C, and the shell must not wait for it in the foreground to stop.
if [ -n "${DISPLAY:-}" ]; then
  FENRO_STANDIN=127.0.0.1:$standin_port wine "$run/app/FenroVPN.exe" &
else
  FENRO_STANDIN=127.0.0.1:$standin_port xvfb-run -a wine "$run/app/FenroVPN.exe" &
fi
program=$!
status=0
wait "$program" || status=$?
program=""
appdata=$(wine cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')
echo "FenroVPN.exe ended with status $status."
echo "Settings file: $(winepath -u "$appdata\\FenroVPN\\config.json" 2>/dev/null)"
