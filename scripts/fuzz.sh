#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan) in
# build-fuzz/ and runs each for a bounded time.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]     (default 60)
# Corpora grow in fuzz-out/<target>/; a crash leaves its input in
# fuzz-out/<target>-crash-* and the script exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

scripts/setup.sh --deps
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_FUZZ=ON >/dev/null
targets=(control_reader_fuzz file_reader_fuzz comma_text_fuzz login_text_fuzz)
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"

status=0
for target in "${targets[@]}"; do
  mkdir -p "fuzz-out/$target"
  echo "== $target: ${seconds}s"
  if ! "build-fuzz/fuzz/$target" "fuzz-out/$target" -max_total_time="$seconds" -max_len=70000 \
      -rss_limit_mb=2048 -artifact_prefix="fuzz-out/$target-" -print_final_stats=1 2>"fuzz-out/$target.log"; then
    echo "!! $target failed; see fuzz-out/$target.log"
    status=1
  fi
  grep -E "stat::number_of_executed_units|cov:" "fuzz-out/$target.log" | tail -2 || true
done
exit $status
