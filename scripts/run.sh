#!/usr/bin/env bash
# Builds the application (release settings) and starts it. Extra arguments go to the app.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build "$here/build" --target orvo-desktop
exec "$here/build/src/main/orvo-desktop" "$@"
