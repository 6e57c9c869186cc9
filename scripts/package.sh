#!/usr/bin/env bash
# Builds the two .deb files: a Release build of the programs in
# build-package/ (without windows for tarn, with windows for tarn-desktop),
# then CPack. Prints the packages' paths, tarn's first, one a line (a server
# installs tarn alone: apt install ./tarn_*.deb; a desktop both); on stderr,
# the units' systemd-analyze security scores and lintian's verdict.
#   scripts/package.sh
# Extra CMake options may follow, e.g.
#   scripts/package.sh -DTARN_PACKAGE_MAINTAINER="Kim <kim@example.org>"
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${TARN_PACKAGE_BUILD_DIR:-build-package}"
scripts/setup.sh --deps >&2
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >&2
cmake --build "$build_dir" -j "$(nproc)" \
  --target Tarn_Server_Headless Tarn_Relay_Headless Tarn_Server_Window Tarn_Relay_Window >&2
output="$(cd "$build_dir" && cpack -G DEB)"
echo "$output" >&2
packages="$(sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' <<<"$output" | sort -t_ -k1,1)"
for package in $packages; do
  [ -f "$package" ] || { echo "package.sh: $package was not made" >&2; exit 1; }
done
[ "$(wc -w <<<"$packages")" = 2 ] || { echo "package.sh: not both packages were made" >&2; exit 1; }

# The sandbox of the units, as systemd-analyze scores it (0 best, 10 worst),
# and Debian's policy checks; both on stderr, so stdout stays the paths.
for unit in tarn-server tarn-relay; do
  systemd-analyze security --offline=true --no-pager "packaging/$unit.service" |
    sed -n 's/^→ Overall exposure level for \(.*\)$/systemd-analyze security: \1/p' >&2
done
# shellcheck disable=SC2086  # one path a word
lintian --fail-on error,warning $packages >&2 || echo "package.sh: lintian found errors or warnings" >&2
echo "$packages"
