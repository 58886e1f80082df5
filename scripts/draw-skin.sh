#!/bin/sh
# Draws the windowed program's skin images and icon into data/skin (they are kept in the
# repository; run this after changing tools/draw_skin.cpp).
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh release >/dev/null
ninja -C build velotune_draw_skin >/dev/null
build/velotune_draw_skin data/skin
echo "data/skin: $(ls data/skin | tr '\n' ' ')"
