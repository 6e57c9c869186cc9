#!/usr/bin/env bash
# Builds everything and runs every test: the normal build in build/, then the
# core tests again under ThreadSanitizer in build-tsan/.
#   scripts/test.sh              all of it
#   TARN_SKIP_TSAN=1 scripts/test.sh   the normal build only
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600

if [ "${TARN_SKIP_TSAN:-0}" != "1" ]; then
  TARN_BUILD_DIR=build-tsan TARN_BUILD_TYPE=Debug scripts/setup.sh -DTARN_SANITIZE=thread
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j "$(nproc)" --timeout 900 -L core
fi
