#!/bin/sh
# Renders the README's pictures of the windowed program on the simulated reference board:
# docs/main-window.png (its panels open) and docs/monitor-window.png.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh release >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp data/QXPanel.ini "$work/"
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work"
build/velotune --settings "$work/QXPanel.ini" --screenshot docs/main-window.png --open-panels
build/velotune --settings "$work/QXPanel.ini" --screenshot docs/monitor-window.png --window monitor
echo "docs/main-window.png docs/monitor-window.png"
