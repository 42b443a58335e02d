#!/bin/bash
# Local server benchmark, run by hand (needs wrk, nginx-light, curl, openssl, python3):
#   bench/server/run_bench.sh [build-dir]        default build dir: build-server
# 1. wrk against a 2 KiB script under /assets/ and against /library (entry-page fallback) on
#    our server, and against nginx (2 worker processes) serving the same files on loopback.
# 2. A 1 GiB download and a 1 GiB upload through the server, with its resident memory
#    before and at the peak.
# Environment: DURATION (default 10s), CONNECTIONS (default 64), THREADS (default 2).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build-server}
HOST_BIN=$BUILD/src/server/orvo_server_bench_host
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-2}
PYTHON=/usr/bin/python3

[ -x "$HOST_BIN" ] || { echo "build orvo_server_bench_host in $BUILD first" >&2; exit 1; }
for tool in wrk nginx curl openssl; do
  command -v $tool >/dev/null || [ -x /usr/sbin/$tool ] || { echo "missing $tool" >&2; exit 1; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

WORK_NAME=orvo-server-bench
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"

# The same files for both servers.
mkdir -p "$WORK/www/assets"
head -c 2048 /dev/zero | tr '\0' 'x' > "$WORK/www/assets/app-bench.js"
{ printf '<!doctype html><html><head><title>Orvo</title></head><body>'; head -c 2000 /dev/zero | tr '\0' ' '; printf '</body></html>\n'; } > "$WORK/www/index.html"

start_host() {  # port origin
  "$HOST_BIN" "$1" "$WORK/www" "$2" > "$WORK/host.out" 2>&1 &
  HOST_PID=$!
  PIDS+=($HOST_PID)
  for _ in $(seq 100); do grep -q READY "$WORK/host.out" 2>/dev/null && return; sleep 0.05; done
  echo "the server did not start" >&2; exit 1
}

summary() {  # label wrk-output
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$2")
  p50=$(awk '$1=="50%" {print $2}' <<<"$2")
  p99=$(awk '$1=="99%" {print $2}' <<<"$2")
  printf '%-34s %12s req/s   p50 %9s   p99 %9s\n' "$1" "$rps" "$p50" "$p99"
}

run_wrk() {  # threads connections url
  # The server answers only requests that name it as the application's pages do.
  wrk -t"$1" -c"$2" -d"$DURATION" --latency -H "Host: localhost:3018" "$3"
}

echo "== static files (wrk -t$THREADS -c$CONNECTIONS -d$DURATION)"
OUR_PORT=$(free_port)
FAKE_DIR=$WORK/fake
FAKE_OUT=$WORK/fake.out
$PYTHON "$ROOT/tests/fakes/fake_service.py" --dir "$FAKE_DIR" --die-with-parent > "$FAKE_OUT" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q PORT "$FAKE_OUT" 2>/dev/null && break; sleep 0.05; done
FAKE_PORT=$(awk '/PORT/ {print $2}' "$FAKE_OUT")
export SSL_CERT_FILE=$FAKE_DIR/ca.pem
unset https_proxy HTTPS_PROXY all_proxy ALL_PROXY
start_host "$OUR_PORT" "https://localhost:$FAKE_PORT"

NGINX_PORT=$(free_port)
mkdir -p "$WORK/nginx/logs"
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes 2;
user root;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  types { text/javascript js; text/html html; }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
    location /assets/ { add_header cache-control "public, max-age=31536000, immutable"; }
    location / { try_files \$uri /index.html; add_header cache-control "no-cache"; }
  }
}
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
PIDS+=($!)
sleep 0.5

for path in /assets/app-bench.js /library; do
  summary "orvo  $path" "$(run_wrk "$THREADS" "$CONNECTIONS" "http://127.0.0.1:$OUR_PORT$path")"
  summary "nginx $path" "$(run_wrk "$THREADS" "$CONNECTIONS" "http://127.0.0.1:$NGINX_PORT$path")"
done

# Forwarding at several concurrencies against a fast upstream: bench/server/forwarding.sh.

echo "== 1 GiB through the server"
rss() { awk -v k="$2" '$1==k {print $2}' "/proc/$1/status"; }
before=$(rss "$HOST_PID" VmRSS:)
curl -s -o /dev/null -w 'download: %{size_download} bytes in %{time_total} s\n' \
  -H "Host: localhost:3018" "http://127.0.0.1:$OUR_PORT/api/download?size=1073741824"
after_down=$(rss "$HOST_PID" VmHWM:)
head -c 1073741824 /dev/zero | curl -s -T - -X POST -H "Host: localhost:3018" \
  "http://127.0.0.1:$OUR_PORT/api/upload" -w '\nupload: %{size_upload} bytes in %{time_total} s\n'
after_up=$(rss "$HOST_PID" VmHWM:)
echo "server resident memory: before ${before} kB, peak after download ${after_down} kB, peak after upload ${after_up} kB"
