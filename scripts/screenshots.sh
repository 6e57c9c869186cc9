#!/usr/bin/env bash
# The documentation's screenshots: runs build/tools/tarn_screenshots on a
# virtual screen (Xvfb, 1280x800, then 1024x600, then 1024x600 at scale 2) with the openbox window manager, so the
# pictures of the whole screen show frames and title bars.
#   scripts/screenshots.sh [OUTPUT_FOLDER]   (default docs/screenshots)
# TARN_BUILD_DIR picks another build folder (default build). Needs xvfb and
# openbox (scripts/setup.sh installs both).
set -euo pipefail
cd "$(dirname "$0")/.."

tool="${TARN_BUILD_DIR:-build}/tools/tarn_screenshots"
out="${1:-docs/screenshots}"
[ -x "$tool" ] || { echo "screenshots: $tool is missing; build it first" >&2; exit 1; }
command -v openbox >/dev/null || { echo "screenshots: openbox is missing (scripts/setup.sh --deps)" >&2; exit 1; }

# -a: a free display number, so runs beside other Xvfb users do not collide.
# Then once more on a small screen: the main window as it opens there.
# And 1024x600 at scale 2 (a 2048x1200 screen, QT_SCALE_FACTOR=2).
for screen in 1280x800 1024x600 2048x1200; do
  small=""
  scale=1
  [ "$screen" = 1280x800 ] || small="--small-screen"
  [ "$screen" = 2048x1200 ] && scale=2
  QT_SCALE_FACTOR=$scale xvfb-run -a -s "-screen 0 ${screen}x24" \
    sh -c 'openbox & wm=$!; sleep 1; "$0" "$1" $2; status=$?; kill "$wm" 2>/dev/null; exit $status' \
    "$tool" "$out" "$small"
done
