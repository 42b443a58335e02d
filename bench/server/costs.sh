#!/bin/bash
# What the server costs the machine, run by hand (needs curl, openssl, python3):
#   bench/server/costs.sh [build-dir]        default build dir: build-test
# 1. Wake-ups of an idle server, before it has forwarded anything: context switches of all its
#    threads per second over IDLE seconds, with no connection open and with one idle
#    keep-alive connection.
# 2. Processor time per forwarded request: CONNECTIONS keep-alive clients send REQUESTS
#    GET /api/echo each through the server to an HTTPS upstream (orvo_server_bench_upstream);
#    the server's user + system time over the run, divided by the requests answered.
# Environment: CONNECTIONS (default 8), REQUESTS (default 5000 per connection), IDLE (default
# 20), HOST_BIN (the server program, to compare another build).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build-test}
HOST_BIN=${HOST_BIN:-$BUILD/src/server/orvo_server_bench_host}
UPSTREAM_BIN=$BUILD/src/server/orvo_server_bench_upstream
CONNECTIONS=${CONNECTIONS:-8}
REQUESTS=${REQUESTS:-5000}
IDLE=${IDLE:-20}
PYTHON=/usr/bin/python3

WORK_NAME=orvo-costs-bench
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
require_built "$HOST_BIN" "$UPSTREAM_BIN"

start_upstream_and_host 2

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
switches() {  # all threads, voluntary and not
  cat /proc/"$1"/task/*/status | awk '/ctxt_switches/ {n += $2} END {print n}'
}

idle_rate() {  # label
  local b a
  sleep 2
  b=$(switches "$HOST_PID")
  sleep "$IDLE"
  a=$(switches "$HOST_PID")
  awk -v d="$((a - b))" -v s="$IDLE" -v l="$1" 'BEGIN {
    printf "idle, %s: %d context switches in %d s = %.2f per second\n", l, d, s, d / s }'
}
idle_rate "no connection open"
exec 3<>"/dev/tcp/127.0.0.1/$OUR_PORT"
printf 'GET /index.html HTTP/1.1\r\nhost: localhost:3018\r\n\r\n' >&3
idle_rate "one idle keep-alive connection"
exec 3>&-

# Keep-alive clients on raw sockets; each request waits for its answer.
cat > "$WORK/load.py" <<'PY'
import socket, sys, threading
port, conns, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
req = b"GET /api/echo HTTP/1.1\r\nhost: localhost:3018\r\n\r\n"
bad = []
def client():
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = b""
    for _ in range(count):
        s.sendall(req)
        while True:
            end = buf.find(b"\r\n\r\n")
            if end >= 0:
                head = buf[:end].decode()
                length = 0
                for line in head.split("\r\n")[1:]:
                    k, _, v = line.partition(":")
                    if k.lower() == "content-length":
                        length = int(v)
                if len(buf) >= end + 4 + length:
                    if not head.startswith("HTTP/1.1 200"):
                        bad.append(head)
                    buf = buf[end + 4 + length:]
                    break
            data = s.recv(65536)
            if not data:
                raise SystemExit("closed")
            buf += data
    s.close()
threads = [threading.Thread(target=client) for _ in range(conns)]
for t in threads: t.start()
for t in threads: t.join()
if bad:
    raise SystemExit("%d answers were not 200: %s" % (len(bad), bad[0]))
PY

# Warm the server's pool and TLS sessions.
$PYTHON "$WORK/load.py" "$OUR_PORT" "$CONNECTIONS" 50
TICK=$(getconf CLK_TCK)
before=$(cpu_ticks "$HOST_PID")
start=$(date +%s.%N)
$PYTHON "$WORK/load.py" "$OUR_PORT" "$CONNECTIONS" "$REQUESTS"
end=$(date +%s.%N)
after=$(cpu_ticks "$HOST_PID")
total=$((CONNECTIONS * REQUESTS))
awk -v t="$((after - before))" -v hz="$TICK" -v n="$total" -v s="$start" -v e="$end" 'BEGIN {
  printf "forwarded: %d requests in %.1f s; server processor time %.2f s = %.1f us per request\n",
    n, e - s, t / hz, t / hz / n * 1e6 }'

# 3. C++ exceptions thrown per forwarded request, counted with gdb when it is there.
if command -v gdb > /dev/null && [ "${COUNT_THROWS:-1}" = 1 ]; then
  THROW_REQUESTS=500
  gdb -p "$HOST_PID" -batch -ex 'set pagination off' -ex 'break __cxa_throw' \
    -ex 'ignore 1 100000000' -ex 'continue' -ex 'info breakpoints' > "$WORK/gdb.out" 2>&1 &
  GDB_PID=$!
  for _ in $(seq 100); do grep -q "Will ignore next" "$WORK/gdb.out" 2>/dev/null && break; sleep 0.1; done
  sleep 1
  $PYTHON "$WORK/load.py" "$OUR_PORT" 1 "$THROW_REQUESTS"
  kill -INT "$HOST_PID"
  wait "$GDB_PID" || true
  hits=$(awk '/already hit/ {print $4}' "$WORK/gdb.out")
  echo "exceptions thrown: ${hits:-0} in $THROW_REQUESTS forwarded requests"
fi
