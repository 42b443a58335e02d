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

free_port() { $PYTHON -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
