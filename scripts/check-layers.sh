#!/usr/bin/env bash
# Checks that every file in common/ includes only from its own layer and the
# layers below it (ARCHITECTURE.md has the map), each header by its folder
# ("net/Connection.h"). Prints each include that reaches up or is not
# qualified, exit status 1 when there is one.
#   scripts/check-layers.sh [COMMON_DIR]
set -euo pipefail
common="${1:-$(dirname "$0")/../common}"

# The layers each layer may use, itself included.
declare -A uses=(
  [base]="base"
  [store]="base store"
  [log]="base log"
  [limits]="base log limits"
  [stats]="base stats"
  [wire]="base log limits wire"
  [net]="base log limits stats wire net"
  [rooms]="base log limits stats wire net rooms"
  [audit]="base store log limits stats wire net rooms audit"
  [metrics]="base log limits stats wire net rooms metrics"
  [console]="base store log limits stats wire net rooms audit metrics console"
  [qt]="base store log limits stats wire net rooms audit metrics console qt"
)

status=0
for dir in "$common"/*/; do
  layer="$(basename "$dir")"
  if [ -z "${uses[$layer]+set}" ]; then
    echo "common/$layer: a folder that is not a layer (add it to scripts/check-layers.sh and ARCHITECTURE.md)"
    status=1
    continue
  fi
  while IFS= read -r hit; do
    file="${hit%%:*}"
    rest="${hit#*:}"
    line="${rest%%:*}"
    included="$(sed -E 's/.*#include "([^"]*)".*/\1/' <<<"${rest#*:}")"
    target="${included%%/*}"
    where="common/$layer/$(basename "$file"):$line"
    if [ "$target" = "$included" ]; then
      echo "$where: \"$included\" is not named by its folder"
      status=1
    elif [[ " ${uses[$layer]} " != *" $target "* ]]; then
      echo "$where: $layer may not use $target (\"$included\")"
      status=1
    fi
  done < <(grep -Hn '^[[:space:]]*#include "' "$dir"*.h "$dir"*.cpp 2>/dev/null || true)
done
for stray in "$common"/*.h "$common"/*.cpp; do
  [ -e "$stray" ] || continue
  echo "common/$(basename "$stray"): every file belongs in a layer's folder"
  status=1
done
[ "$status" -eq 0 ] && echo "layers: every include points down"
exit "$status"
