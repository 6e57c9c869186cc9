#!/usr/bin/env bash
# The long soak and fault run against both programs: about 200 peers at once
# for SECONDS (default 60), in the normal build, then under AddressSanitizer
# and under ThreadSanitizer (the programs themselves are instrumented; any
# report makes them exit non-zero, which fails the run).
#   scripts/soak.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

run() {
  local dir="$1"
  echo "== soak in $dir: ${seconds}s"
  TARN_SOAK_SECONDS="$seconds" TARN_SOAK_SCALE=1.0 \
    ASAN_OPTIONS="detect_leaks=1" TSAN_OPTIONS="halt_on_error=0" \
    "$dir/tests/soak_tests" --gtest_brief=1
}

scripts/setup.sh
run build
TARN_BUILD_DIR=build-asan TARN_BUILD_TYPE=Debug scripts/setup.sh -DTARN_SANITIZE=address
run build-asan
TARN_BUILD_DIR=build-tsan TARN_BUILD_TYPE=Debug scripts/setup.sh -DTARN_SANITIZE=thread
run build-tsan
