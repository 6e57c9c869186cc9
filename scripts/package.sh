#!/usr/bin/env bash
# Builds the .deb: a Release build of the two programs in build-package/,
# then CPack. Prints the package's path (install it with apt install ./PATH);
# on stderr, the units' systemd-analyze security scores and lintian's verdict.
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

# The sandbox of the units, as systemd-analyze scores it (0 best, 10 worst),
# and Debian's policy checks; both on stderr, so stdout stays the path.
for unit in tarn-server tarn-relay; do
  systemd-analyze security --offline=true --no-pager "packaging/$unit.service" |
    sed -n 's/^→ Overall exposure level for \(.*\)$/systemd-analyze security: \1/p' >&2
done
lintian --fail-on error,warning "$package" >&2 || echo "package.sh: lintian found errors or warnings" >&2
echo "$package"
