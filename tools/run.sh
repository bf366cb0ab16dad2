#!/bin/sh
# Starts the built FenroVPN.exe under Wine in the run folder's own prefix.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
run=$root/build/run
mkdir -p "$run"
export WINEPREFIX="$run/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -f "$WINEPREFIX/.ready" ] || { wineboot -i >/dev/null 2>&1; wineserver -w; touch "$WINEPREFIX/.ready"; }
cp "$root/build/windows/host/FenroVPN.exe" "$run/"
status=0
wine "$run/FenroVPN.exe" || status=$?
temp=$(wine cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')
appdata=$(wine cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')
echo "FenroVPN.exe ended with status $status."
echo "Settings file: $(winepath -u "$appdata\\FenroVPN\\config.json" 2>/dev/null)"
echo "Missing-runtime note (left when the browser control can't be created): $(winepath -u "$temp\\fenro-vpn-error.txt" 2>/dev/null)"
