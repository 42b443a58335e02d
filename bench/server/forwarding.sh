#!/bin/bash
# Forwarding benchmark, run by hand (needs wrk, curl, openssl, python3):
#   bench/server/forwarding.sh [build-dir]        default build dir: build-test
# In one run, at 1, 6 and 64 concurrent connections: wrk through the local server's /api to
# an HTTPS upstream (orvo_server_bench_upstream, TLS keep-alive, a small JSON answer), and wrk
# straight to that upstream. The difference of the medians is what forwarding adds per
# request; the throughput through the server should not fall as concurrency grows.
# Environment: DURATION (default 10s), UPSTREAM_THREADS (default 2), HOST_BIN (the server
# program, to compare another build).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build-test}
HOST_BIN=${HOST_BIN:-$BUILD/src/server/orvo_server_bench_host}  # another build's server to compare
UPSTREAM_BIN=$BUILD/src/server/orvo_server_bench_upstream
DURATION=${DURATION:-10s}
UPSTREAM_THREADS=${UPSTREAM_THREADS:-2}
PYTHON=/usr/bin/python3

WORK_NAME=orvo-forwarding-bench
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
require_built "$HOST_BIN" "$UPSTREAM_BIN"
for tool in wrk curl openssl; do
  command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

start_upstream_and_host "$UPSTREAM_THREADS"

# wrk prints latencies with units; everything here is turned into milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000;
    printf "%.3f", n }'
}
measure() {  # connections url -> "rps p50ms p99ms"
  local threads=$(( $1 < 2 ? 1 : 2 ))
  # The pages name the server as the application does; the upstream ignores the header.
  local out
  out=$(wrk -t"$threads" -c"$1" -d"$DURATION" --latency -H "Host: localhost:3018" "$2")
  local non2xx
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  [ -z "$non2xx" ] || { echo "$2: $non2xx answers were not 2xx" >&2; exit 1; }
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") \
$(to_ms "$(awk '$1=="50%" {print $2}' <<<"$out")") $(to_ms "$(awk '$1=="99%" {print $2}' <<<"$out")")"
}

# Warm both paths (TLS sessions, the server's pool).
wrk -t1 -c8 -d1s -H "Host: localhost:3018" "http://127.0.0.1:$OUR_PORT/api/echo" > /dev/null

printf '%-5s | %-27s | %-27s | %-12s | %s\n' conns "through the server /api" \
  "straight to the upstream" "median added" "upstream connections made"
printf '%-5s | %10s %7s %8s | %10s %7s %8s | %-12s |\n' "" "req/s" "p50 ms" "p99 ms" "req/s" \
  "p50 ms" "p99 ms" "ms"
for c in 1 6 64; do
  before=$(curl -sk "https://127.0.0.1:$UP_PORT/connections")
  read -r trps tp50 tp99 <<<"$(measure "$c" "http://127.0.0.1:$OUR_PORT/api/echo")"
  made=$(( $(curl -sk "https://127.0.0.1:$UP_PORT/connections") - before - 1 ))
  read -r drps dp50 dp99 <<<"$(measure "$c" "https://127.0.0.1:$UP_PORT/api/echo")"
  added=$(awk -v a="$tp50" -v b="$dp50" 'BEGIN {printf "%+.3f", a - b}')
  printf '%-5s | %10s %7s %8s | %10s %7s %8s | %-12s | %s\n' "$c" "$trps" "$tp50" "$tp99" \
    "$drps" "$dp50" "$dp99" "$added" "$made"
done
echo "server resident memory at the end: $(awk '$1=="VmRSS:" {print $2}' /proc/$HOST_PID/status) kB"
