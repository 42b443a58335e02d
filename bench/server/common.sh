# Shared by the server benchmark scripts: a scratch directory and the processes started,
# both gone when the script ends; free loopback ports.
# Before sourcing: PYTHON, and WORK_NAME for the scratch directory's name.
WORK=$(mktemp -d "/tmp/$WORK_NAME-XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Waits for a started program's "READY" line in the file its output goes to.
wait_ready() {  # file
  for _ in $(seq 200); do grep -q READY "$1" 2>/dev/null && return; sleep 0.05; done
  echo "$1: did not start" >&2; exit 1
}

# Stops the script unless every program named has been built.
require_built() {  # programs...
  for bin in "$@"; do
    [ -x "$bin" ] || { echo "build $(basename "$bin") in $BUILD first" >&2; exit 1; }
  done
}

free_port() { $PYTHON -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A test CA (ca.pem) and a certificate for localhost signed by it (server.pem, server.key) in
# the directory given.
make_localhost_cert() {
  local dir=$1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" -subj "/CN=Bench CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=localhost" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$dir/ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/ext" -out "$dir/server.pem" 2>/dev/null
}

# The HTTPS stand-in for the service on UP_PORT (a test CA trusted by the server's client
# only) and the server in front of it on OUR_PORT, whose process id is HOST_PID.
# Needs HOST_BIN and UPSTREAM_BIN.
start_upstream_and_host() {  # upstream threads
  make_localhost_cert "$WORK"
  UP_PORT=$(free_port)
  "$UPSTREAM_BIN" "$UP_PORT" "$WORK/server.pem" "$WORK/server.key" "$1" \
    > "$WORK/upstream.out" 2>&1 &
  PIDS+=($!)
  wait_ready "$WORK/upstream.out"

  mkdir -p "$WORK/www"
  echo '<!doctype html><title>bench</title>' > "$WORK/www/index.html"
  OUR_PORT=$(free_port)
  export SSL_CERT_FILE=$WORK/ca.pem
  unset https_proxy HTTPS_PROXY all_proxy ALL_PROXY
  "$HOST_BIN" "$OUR_PORT" "$WORK/www" "https://localhost:$UP_PORT" > "$WORK/host.out" 2>&1 &
  HOST_PID=$!
  PIDS+=($HOST_PID)
  wait_ready "$WORK/host.out"
}
