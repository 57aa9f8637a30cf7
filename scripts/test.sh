#!/usr/bin/env bash
# The test command: installs what is missing, starts the test servers, builds, runs every suite,
# and stops the servers again. Arguments go to ctest (for example: -L db).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=needroot.sh
source "$ROOT/scripts/needroot.sh"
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
(cd "$BUILD" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure --no-tests=error -j"$(nproc)" "$@")

# The whole run also fuzzes each target of tests/fuzz for a short while on its seeds.
if [ $# -eq 0 ]; then
  bash scripts/fuzz.sh 20
fi

# The whole run (no arguments) also runs the unit and gui suites under AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build directory of their own.
if [ $# -eq 0 ]; then
  ASAN_BUILD=${ASAN_BUILD_DIR:-$ROOT/build-asan}
  SANITIZE="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  cmake -S . -B "$ASAN_BUILD" -DCMAKE_BUILD_TYPE=Debug -DPENDRIX_BUILD_TESTS=ON -DPENDRIX_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS="-O1 $SANITIZE" -DCMAKE_CXX_FLAGS="-O1 $SANITIZE" \
    -DCMAKE_EXE_LINKER_FLAGS="$SANITIZE" -DCMAKE_SHARED_LINKER_FLAGS="$SANITIZE"
  cmake --build "$ASAN_BUILD" -j"$(nproc)" --target tests_unit tests_gui
  (cd "$ASAN_BUILD" && QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure --no-tests=error -j"$(nproc)" -L "unit|gui")
fi
