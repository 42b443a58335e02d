#!/bin/sh
# Whole-process time of `orvo-desktop --launcher status` against a listener that answers at
# once, beside the same exchange made by the launcher client linked alone and by a minimal C
# client. The difference between the first two is what loading the application's libraries
# costs a launcher run.
#
# Usage: bench/launcher/run.sh [path to orvo-desktop]
# Environment: BUILD_DIR (default: build) holds liborvo_launcher.a; RUNS (default: 200).
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
case $build in /*) ;; *) build=$root/$build ;; esac
app=${1:-$build/src/main/orvo-desktop}
runs=${RUNS:-200}

work=$(mktemp -d /tmp/orvo-launcher-bench-XXXXXX)
listener_pid=
cleanup() {
  if [ -n "$listener_pid" ]; then kill "$listener_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

cmake --build "$build" --target orvo_launcher >/dev/null
cc -O2 -o "$work/minimal_client" "$root/bench/launcher/minimal_client.c"
c++ -O2 -std=c++20 -I"$root/src" -I"$build/generated" -o "$work/launcher_only" \
  "$root/bench/launcher/launcher_only_main.cc" "$build/src/launcher/liborvo_launcher.a" \
  "$build/src/framework/liborvo_framework_core.a"

export XDG_DATA_HOME="$work/data"
python3 "$root/bench/launcher/stand_in_listener.py" \
  "$XDG_DATA_HOME/app.orvo.desktop/cli/orvo.sock" >"$work/listener.out" &
listener_pid=$!
while ! grep -q ready "$work/listener.out" 2>/dev/null; do sleep 0.05; done

# Every contender must make the exchange, or the timing means nothing.
"$work/minimal_client" | grep -q bench-room
"$work/launcher_only" --launcher status | grep -q bench-room

set -- -n "minimal C client" "$work/minimal_client" \
  -n "launcher client alone" "$work/launcher_only --launcher status"
if [ -x "$app" ]; then
  "$app" --launcher status | grep -q bench-room
  set -- "$@" -n "orvo-desktop --launcher status" "$app --launcher status"
else
  echo "no orvo-desktop at $app: measuring the two others only" >&2
fi

hyperfine -N --warmup 20 --runs "$runs" --export-markdown "$work/result.md" "$@"
cat "$work/result.md"
