#!/bin/bash
# Load test of fenro-backend against nginx on loopback, side by side in one run.
#
#   backend/benchmark.sh [BACKEND]     (make benchmark builds the Release backend and runs this)
#
# BACKEND is the program to measure, by default the backend-release preset's
# build/backend-release/backend/fenro-backend. nginx serves the backend's own
# reply bytes with the same Content-Type, Cache-Control and CORS headers, over
# HTTP and HTTPS with the same certificate; wrk drives both with the same load,
# one after the other for each row, and curl times one request on a fresh
# HTTPS connection. Each row prints requests per second (and the 99th
# percentile latency) of both and the ratio backend / nginx. The two take
# turns, BENCH_ROUNDS times (default 3), and the median round counts, so a
# change in what else the machine runs weighs on both alike.
#
# BENCH_SECONDS: length of each wrk run (default 5). BENCH_THREADS: wrk
# threads (default 4). BENCH_FRESH: fresh HTTPS requests timed per server
# (default 31; the median counts). nginx-light, wrk and curl are installed
# with apt-get when missing and this runs as root.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
backend=${1:-$root/build/backend-release/backend/fenro-backend}
seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
threads=${BENCH_THREADS:-4}
fresh=${BENCH_FRESH:-31}
path="/api/servers?install_id=win-0123456789abcdef01234567"

fail() { echo "benchmark: $*" >&2; exit 1; }

[ -x "$backend" ] || fail "no backend at $backend; build it with: cmake --preset backend-release && cmake --build --preset backend-release"

missing=""
for p in nginx-light wrk curl openssl; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  [ "$(id -u)" -eq 0 ] || fail "missing Debian packages:$missing; run as root, or: sudo apt-get install$missing"
  echo "Installing:$missing"
  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing </dev/null
fi

work=$(mktemp -d /tmp/fenro-benchmark.XXXXXX)
chmod 755 "$work"  # nginx's workers run as nobody and read the reply from here
# Every program this script starts writes its process id to a .pid file in
# $work (the backends are started in command substitutions, whose subshells
# can't hand their ids back), and is ended here however the script ends:
# asked to stop, then killed if it hasn't within 15 s.
cleanup() {
  local pid pids=() i
  for file in "$work"/*.pid; do
    [ -f "$file" ] && pid=$(cat "$file") && [ -n "$pid" ] && pids+=("$pid" $(pgrep -P "$pid" || true))
  done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for i in $(seq 150); do
    alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# Starts the backend with the sample locations and the given options on a
# free loopback port; prints the port once it listens.
start_backend() {
  local name=$1
  shift
  "$backend" --locations "$root/backend/sample-locations.json" --listen 127.0.0.1 --port 0 "$@" \
    >"$work/$name.out" 2>"$work/$name.err" &
  echo $! >"$work/$name.pid"
  for _ in $(seq 100); do
    if grep -q "listening on" "$work/$name.out"; then
      sed -n 's/.*:\([0-9]*\)$/\1/p' "$work/$name.out"
      return
    fi
    sleep 0.05
  done
  fail "the backend did not start: $(cat "$work/$name.err")"
}

# A loopback port no socket uses, below the range the system hands out to
# outgoing connections.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 12000))
    [ -z "$(ss -Htan "sport = :$port")" ] && { echo "$port"; return; }
  done
}

backend_http=$(start_backend http)
backend_https=$(start_backend https --cert "$work/cert.pem" --key "$work/key.pem")

curl -sf -o "$work/servers.json" "http://127.0.0.1:$backend_http$path" || fail "the backend did not answer"
chmod 644 "$work/servers.json"

nginx_http=$(free_port)
nginx_https=$(free_port)
cat >"$work/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  keepalive_requests 1000;
  keepalive_timeout 75s;
  # The backend's limits (backend/limits.h): a request line and each header
  # line up to 8 KB, 32 KB for the whole header, 10 s for it to arrive, 10 s
  # for a caller to take any of a reply, 5 s to read and drop what follows a
  # refusal, and no body (nginx's smallest cap is one byte; 0 would lift it).
  large_client_header_buffers 4 8k;
  client_header_timeout 10s;
  send_timeout 10s;
  lingering_time 5s;
  client_max_body_size 1;
  types { }
  default_type "application/json; charset=utf-8";
  etag off;
  ssl_certificate $work/cert.pem;
  ssl_certificate_key $work/key.pem;
  ssl_protocols TLSv1.2 TLSv1.3;
  server {
    listen 127.0.0.1:$nginx_http;
    listen 127.0.0.1:$nginx_https ssl;
    location = /api/servers {
      alias $work/servers.json;
      add_header Cache-Control "no-store" always;
      add_header Access-Control-Allow-Origin "*" always;
    }
  }
}
EOF
nginx -p "$work" -c "$work/nginx.conf" -g "daemon off;" 2>"$work/nginx.err" &
nginx_pid=$!
echo "$nginx_pid" >"$work/nginx-master.pid"
for _ in $(seq 100); do
  curl -sf -o "$work/nginx.json" "http://127.0.0.1:$nginx_http$path" && break
  sleep 0.05
done
cmp -s "$work/servers.json" "$work/nginx.json" || fail "nginx does not serve the backend's reply: $(cat "$work/nginx.err")"

echo "fenro-backend: $backend"
echo "nginx: $(nginx -v 2>&1 | sed 's/.*: //'), $(nproc) processors; wrk: $threads threads, ${seconds} s a run, median of $rounds rounds"
echo "load before: $(uptime)"
echo
echo "Reply headers (the body is the same $(wc -c <"$work/servers.json") bytes):"
echo "  backend: $(curl -sD - -o /dev/null "http://127.0.0.1:$backend_http$path" | tr -d '\r' | tail -n +2 | paste -sd '|' | sed 's/|$//; s/|/; /g')"
echo "  nginx:   $(curl -sD - -o /dev/null "http://127.0.0.1:$nginx_http$path" | tr -d '\r' | tail -n +2 | paste -sd '|' | sed 's/|$//; s/|/; /g')"
echo

# Runs wrk with its options against url; prints "requests/s p99-ms errors".
load() {
  local url=$1
  shift
  wrk --latency -d "${seconds}s" "$@" "$url" 2>&1 | awk '
    /^Requests\/sec:/ { rate = $2 }
    $1 == "99%" { v = $2; n = v + 0
      if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000
      p99 = n }
    /Socket errors:/ { gsub(/,/, ""); errors += $4 + $6 + $8 + $10 }
    /Non-2xx/ { errors += $NF }
    END { printf "%.0f %.2f %d\n", rate, p99, errors }'
}

# "12,345 req/s, p99 1.2 ms" and failed requests when there were any.
describe() {
  local text
  text=$(printf "%d req/s, p99 %s ms" "$1" "$2")
  [ "$3" -gt 0 ] && text="$text, $3 failed"
  echo "$text"
}

# The round of median requests per second among the lines of file, with
# the failed requests of all rounds.
median() {
  local errors
  errors=$(awk '{ n += $3 } END { print n + 0 }' "$1")
  sort -n "$1" | sed -n "$(( ($(wc -l <"$1") + 1) / 2 ))p" | awk -v e="$errors" '{ print $1, $2, e }'
}

echo "| load | backend | nginx | backend ÷ nginx | goal ≥ 0.67 |"
echo "|---|---|---|---|---|"
row() {
  local name=$1 scheme=$2 backend_port=$3 nginx_port=$4 connections=$5
  shift 5
  local t=$((connections < threads ? connections : threads)) round
  for round in $(seq "$rounds"); do
    load "$scheme://127.0.0.1:$backend_port$path" -t "$t" -c "$connections" "$@" >>"$work/backend.rounds"
    load "$scheme://127.0.0.1:$nginx_port$path" -t "$t" -c "$connections" "$@" >>"$work/nginx.rounds"
  done
  read -r b_rate b_p99 b_errors < <(median "$work/backend.rounds")
  read -r n_rate n_p99 n_errors < <(median "$work/nginx.rounds")
  rm -f "$work/backend.rounds" "$work/nginx.rounds"
  local ratio met
  ratio=$(awk -v b="$b_rate" -v n="$n_rate" 'BEGIN { printf "%.2f", (n > 0 ? b / n : 0) }')
  met=$(awk -v r="$ratio" 'BEGIN { print (r >= 0.67 ? "yes" : "no") }')
  echo "| $name | $(describe "$b_rate" "$b_p99" "$b_errors") | $(describe "$n_rate" "$n_p99" "$n_errors") | $ratio | $met |"
}
for c in 16 64 256; do row "HTTP keep-alive, $c connections" http "$backend_http" "$nginx_http" "$c"; done
for c in 16 64 256; do row "HTTPS keep-alive, $c connections" https "$backend_https" "$nginx_https" "$c"; done
row "HTTP, a new connection per request, 16" http "$backend_http" "$nginx_http" 16 -H "Connection: close"
row "HTTPS, a new connection per request, 16" https "$backend_https" "$nginx_https" 16 -H "Connection: close"

# The median time of one request on a fresh HTTPS connection to each port,
# the two servers asked in turn; prints the two in milliseconds.
fresh_times() {
  local i
  for i in $(seq "$fresh"); do
    for port in "$@"; do
      echo "$port $(curl -sf -o /dev/null -w '%{time_total}' --cacert "$work/cert.pem" "https://127.0.0.1:$port$path")"
    done
  done | awk -v first="$1" -v n="$fresh" '
    { if ($1 == first) a[++i] = $2 * 1000; else b[++j] = $2 * 1000 }
    function median(x, k,   s, m, t) { for (s = 1; s <= k; s++) for (m = s + 1; m <= k; m++) if (x[m] < x[s]) { t = x[s]; x[s] = x[m]; x[m] = t }
      return x[int((k + 1) / 2)] }
    END { printf "%.2f %.2f\n", median(a, i), median(b, j) }'
}
read -r b_ms n_ms < <(fresh_times "$backend_https" "$nginx_https")
awk -v b="$b_ms" -v n="$n_ms" 'BEGIN {
  printf "| one request on a fresh HTTPS connection (median of '"$fresh"') | %.2f ms | %.2f ms | %.2f× the time | %s (≤ %.2f ms) |\n",
    b, n, (n > 0 ? b / n : 0), (b <= 1.5 * n + 2 ? "yes" : "no"), 1.5 * n + 2 }'

# The time the backend takes to read a list of 200,000 locations (about
# 6 MB), at start until it listens and again on SIGHUP until it serves it.
awk 'BEGIN { printf "["; for (i = 0; i < 200000; i++) printf "%s{\"city\": \"C%d\", \"port\": 8888}", (i ? ",\n" : ""), i; print "]" }' \
  >"$work/large.json"
now() { date +%s.%N; }
started=$(now)
"$backend" --locations "$work/large.json" --listen 127.0.0.1 --port 0 >"$work/large.out" 2>"$work/large.err" &
echo $! >"$work/large.pid"
until grep -q "listening on" "$work/large.out"; do
  kill -0 "$(cat "$work/large.pid")" 2>/dev/null || fail "the backend did not read the large list: $(cat "$work/large.err")"
  sleep 0.01
done
at_start=$(awk -v a="$started" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
started=$(now)
kill -HUP "$(cat "$work/large.pid")"
until grep -q "now serving 200000 locations" "$work/large.err"; do sleep 0.01; done
on_hangup=$(awk -v a="$started" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
kill "$(cat "$work/large.pid")"
awk -v s="$at_start" -v h="$on_hangup" 'BEGIN {
  printf "| reading a list of 200,000 locations | %s s at start, %s s on SIGHUP | | | %s (< 1 s) |\n", s, h, (s < 1 && h < 1 ? "yes" : "no") }'

status_files() { for pid in "$@"; do echo "/proc/$pid/status"; done; }
nginx_pids=("$nginx_pid" $(pgrep -P "$nginx_pid" || true))
echo
echo "Peak memory: backend $(awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$(cat "$work/http.pid")/status") MB (HTTP)," \
  "$(awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$(cat "$work/https.pid")/status") MB (HTTPS);" \
  "nginx $(status_files "${nginx_pids[@]}" | xargs cat 2>/dev/null | awk '/^VmHWM:/ { kb += $2 } END { printf "%.1f", kb / 1024 }') MB" \
  "(master and $((${#nginx_pids[@]} - 1)) workers, both protocols)"
echo "load after: $(uptime)"
