#!/usr/bin/env bash
# Builds the .deb: a Release build of the two programs in build-package/,
# then CPack. Prints the package's path (install it with apt install ./PATH).
#   scripts/package.sh
# Extra CMake options may follow, e.g.
#   scripts/package.sh -DTARN_PACKAGE_MAINTAINER="Kim <kim@example.org>"
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${TARN_PACKAGE_BUILD_DIR:-build-package}"
scripts/setup.sh --deps >&2
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >&2
cmake --build "$build_dir" -j "$(nproc)" --target Tarn_Server Tarn_Relay >&2
output="$(cd "$build_dir" && cpack -G DEB)"
echo "$output" >&2
package="$(sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' <<<"$output")"
[ -f "$package" ] || { echo "package.sh: no package was made" >&2; exit 1; }
echo "$package"
