#!/bin/sh
# Runs one of the backend's fuzz targets for a while from the seed corpus
# kept beside this script.
#
#   backend/fuzz/run.sh FUZZER SECONDS WORK [SEED]
#
# FUZZER is the built target (exchange_fuzzer or oracle_fuzzer), SECONDS how
# long it runs, WORK a folder of the build's for the inputs it finds and any
# input that makes it fail (crash-*, leak-*, timeout-*). The seeds are
# read, never written. SEED fixes the fuzzer's choices, so a short run in
# the tests goes the same way each time; without it each run differs. Ends 0
# when nothing failed.
set -eu
fuzzer=$1
seconds=$2
work=$3
seed=${4:+-seed=$4}
seeds=$(cd "$(dirname "$0")" && pwd)/corpus
mkdir -p "$work/corpus"
# One input may take 10 s and 2 GB at most; inputs up to 64 kB, twice the
# largest header, so the limits themselves are reached.
exec "$fuzzer" $seed -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds"
