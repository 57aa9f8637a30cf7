#!/usr/bin/env bash
# The test command: installs what is missing, starts the test servers, builds, runs every suite,
# and stops the servers again. Arguments go to ctest (for example: -L db).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
cd "$ROOT"

bash scripts/setup.sh

cleanup() { bash "$ROOT/scripts/servers.sh" stop || true; }
trap cleanup EXIT
if ! bash scripts/servers.sh start; then
  echo "test: a test server did not start (see above); no test was run" >&2
  exit 1
fi
eval "$(bash scripts/servers.sh env)"

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPENDRIX_BUILD_TESTS=ON
cmake --build "$BUILD" -j"$(nproc)"
cd "$BUILD"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure --no-tests=error -j"$(nproc)" "$@"
