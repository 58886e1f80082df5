#!/bin/sh
# Installs what is missing, builds, and runs the windowed program velotune on the built-in
# simulated board, in ./work as scripts/run.sh runs velotune-cli (the two share the settings
# file and the simulated board's state there).
# Usage: scripts/gui.sh [velotune arguments]
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh release >/dev/null
mkdir -p work
[ -f work/QXPanel.ini ] || cp data/QXPanel.ini work/QXPanel.ini
cd work
exec ../build/velotune "$@"
