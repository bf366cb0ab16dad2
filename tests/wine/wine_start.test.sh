#!/bin/sh
# How the build's tests start their programs under Wine (cmake/wine-run.sh),
# in the build's prefix with the run's one wineserver up:
#   wine_start.test.sh <wine-run.sh> <prefix>
run=$1
prefix=$(realpath -m "$2")
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# The run's server is there before any program starts, for each to attach to.
server=""
for process in /proc/[0-9]*; do
  case $(cat "$process/comm" 2>/dev/null) in
    wineserver*) { tr '\0' '\n' <"$process/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$prefix" && server=${process#/proc/} ;;
  esac
done
[ -n "$server" ] || fail "no wineserver runs for $prefix before the programs start"

# A program's output goes through, and is kept with its exit status.
out=$("$run" "$prefix" cmd /c echo started 2>&1)
status=$?
[ $status -eq 0 ] || fail "cmd /c echo started: status $status: $out"
echo "$out" | grep -q started || fail "the program's output did not go through: $out"
grep -q started "$prefix-logs/cmd.log" || fail "the program's output was not kept in $prefix-logs/cmd.log"
grep -q "ended with status 0" "$prefix-logs/cmd.log" || fail "the exit status was not kept in $prefix-logs/cmd.log"
echo "$out" | grep -q "may never have started" && fail "a program that started was said not to: $out"

# A program that fails without a word: the status, the boot's and the server's logs.
out=$("$run" "$prefix" cmd /c exit 3 2>&1)
status=$?
[ $status -eq 3 ] || fail "cmd /c exit 3: status $status"
echo "$out" | grep -q "printed nothing and ended with status 3" || fail "the silent failure was not told: $out"
echo "$out" | grep -qF -- "--- $prefix.boot.log" || fail "the boot's log was not printed: $out"
echo "$out" | grep -q "wineboot -i ended with status 0" || fail "the boot's status was not printed: $out"
echo "$out" | grep -qF -- "--- $prefix.server.log" || fail "the server's log was not printed: $out"
grep -q "ended with status 3" "$prefix-logs/cmd.log" || fail "the exit status was not kept in $prefix-logs/cmd.log"

exit $failed
