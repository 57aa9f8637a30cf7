#!/usr/bin/env bash
# Fuzzing: the targets of tests/fuzz, built with clang (libFuzzer, AddressSanitizer, UBSan) in a build
# directory of their own, run on their seeds (tests/fuzz/corpus/TARGET) and on the inputs that once
# crashed them (tests/fuzz/regressions/TARGET).
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
# SECONDS per target (default 20: the smoke run of the test command); no TARGET: all of them
# (tests/fuzz/fuzz_TARGET.cpp).
# A new crash input is kept in tests/fuzz/regressions/TARGET/ (commit it with the fix) and the script
# fails. Without clang nothing is built or run.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
SECONDS_EACH=${1:-20}
shift || true
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  for source in "$ROOT"/tests/fuzz/fuzz_*.cpp; do
    name=${source##*/fuzz_}
    TARGETS+=("${name%.cpp}")
  done
fi

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ is missing; the fuzz targets are not built" >&2
  exit 0
fi

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPENDRIX_FUZZ=ON \
  -DPENDRIX_BUILD_CONSOLE=OFF -DPENDRIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target "${TARGETS[@]/#/fuzz_}"

# System libraries keep their one-time caches (fontconfig) until the program ends: not our leaks.
export LSAN_OPTIONS="suppressions=$ROOT/tests/fuzz/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
rc=0
for target in "${TARGETS[@]}"; do
  exe="$BUILD/tests/fuzz/fuzz_$target"
  seeds="$ROOT/tests/fuzz/corpus/$target"
  kept="$ROOT/tests/fuzz/regressions/$target"
  work=$(mktemp -d)
  # The seeds stay as they are: the run grows a copy.
  cp "$seeds"/* "$work/"
  if [ -d "$kept" ] && [ -n "$(ls -A "$kept")" ]; then
    if ! "$exe" -rss_limit_mb=2048 -timeout=25 "$kept"/* >"$work.log" 2>&1; then
      echo "fuzz: $target fails on a kept regression input (see $work.log)" >&2
      rc=1
      continue
    fi
    cp "$kept"/* "$work/"
  fi
  mkdir -p "$work.artifacts"
  echo "fuzz: $target for ${SECONDS_EACH}s"
  if ! "$exe" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -timeout=25 -max_len=262144 \
    -artifact_prefix="$work.artifacts/" -print_final_stats=1 "$work" >"$work.log" 2>&1; then
    mkdir -p "$kept"
    cp "$work.artifacts"/* "$kept/" 2>/dev/null || true
    echo "fuzz: $target failed; its input is kept in $kept (log: $work.log)" >&2
    grep -E "ERROR|SUMMARY" "$work.log" >&2 || true
    rc=1
    continue
  fi
  grep -E "^stat::number_of_executed_units" "$work.log" || true
  rm -rf "$work" "$work.artifacts" "$work.log"
done
exit $rc
