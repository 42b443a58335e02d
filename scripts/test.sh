#!/usr/bin/env bash
# Builds and runs the whole test suite: every test of the test build under a private X
# server and session bus, the unit tests again under AddressSanitizer and UBSan, and the
# fuzz targets for a bounded time.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=${ORVO_TEST_JOBS:-$(nproc)}
"$here/scripts/install-deps.sh" test

# The test build points the service origin and the update settings at the tests' fakes.
test_settings=(
  -DORVO_SERVICE_ORIGIN=https://service.orvo.test
  -DORVO_UPDATE_ENDPOINT=https://service.orvo.test/desktop/latest.json
)

# Tests write caches and settings under HOME and the XDG directories: give them their own.
scratch=$(mktemp -d /tmp/orvo-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" \
       XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

status=0

echo "== test build"
cmake -S "$here" -B "$here/build-test" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${test_settings[@]}"
cmake --build "$here/build-test" -j "$jobs"
# The end-to-end tests run after the rest, on their own: each starts the whole application
# with its web processes, and they take turns on port 3018 anyway.
( cd "$here/build-test" &&
  xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
    dbus-run-session -- ctest --output-on-failure -j "$jobs" --timeout 300 -LE e2e ) || status=1
( cd "$here/build-test" &&
  xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
    dbus-run-session -- ctest --output-on-failure -j 2 --timeout 300 -L e2e ) || status=1

echo "== unit tests under AddressSanitizer and UBSan"
cmake -S "$here" -B "$here/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVO_SANITIZE=ON \
  "${test_settings[@]}"
cmake --build "$here/build-asan" -j "$jobs"
( cd "$here/build-asan" &&
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure -j "$jobs" -L unit --timeout 300 ) || status=1

echo "== fuzz targets (bounded)"
if command -v clang++ >/dev/null; then
  CC=clang CXX=clang++ cmake -S "$here" -B "$here/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVO_FUZZ=ON -DORVO_BUILD_APP=OFF "${test_settings[@]}"
  cmake --build "$here/build-fuzz" -j "$jobs" --target orvo_fuzz_all
  for f in $(find "$here/build-fuzz/fuzz" -maxdepth 1 -type f -executable | sort); do
    echo "-- $(basename "$f")"
    corpus="$scratch/corpus-$(basename "$f")"
    mkdir -p "$corpus"
    "$f" -max_total_time="${ORVO_FUZZ_SECONDS:-30}" -artifact_prefix="$scratch/" "$corpus" >"$scratch/fuzz.log" 2>&1 ||
      { tail -50 "$scratch/fuzz.log"; status=1; }
  done
fi

exit $status
