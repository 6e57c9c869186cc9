#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks
# need (only those that are missing), then configures and builds into build/.
#   scripts/setup.sh            packages + Release build
#   scripts/setup.sh --deps     packages only
# Extra CMake options may follow, e.g. scripts/setup.sh -DTARN_SANITIZE=thread
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libasio-dev libsqlite3-dev libsodium-dev libgtest-dev
  libxcb1-dev                # the display probe before a window opens
  fonts-nanum qt6-translations-l10n  # Korean captions; Qt's own texts in Korean
  qt6-svg-dev                # the icon, drawn from its SVG
  clang libclang-rt-14-dev   # fuzz targets and sanitizer runs
  socat xvfb openbox         # benchmarks' reference relay; screenshots (openbox: window frames)
  prometheus-cpp-dev         # the /metrics endpoint (METRICS_ADDRESS)
  libpq-dev postgresql       # the user store on PostgreSQL; its tests start a server of their own
  dpkg-dev systemd desktop-file-utils  # the .deb (dpkg-shlibdeps); checks of the units and desktop entries
  lintian                    # the package tests check the .deb against Debian's policy
  iproute2 util-linux        # a test's network namespace of its own with IPv6 addresses (ip, unshare)
  libssl-dev                 # the console's TLS (CONSOLE_CERT, CONSOLE_KEY)
  chromium chromium-driver python3-selenium openssl  # the console's tests in a real headless browser
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[ "${1:-}" = "--deps" ] && exit 0

build_dir="${TARN_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${TARN_BUILD_TYPE:-RelWithDebInfo}" "$@"
cmake --build "$build_dir" -j "$(nproc)"
