#!/bin/sh
# Installs what is missing, builds, and runs velotune-cli on the built-in simulated board.
# The program works in ./work (created with the shipped sample QXPanel.ini), which keeps the
# settings file and the simulated board's state between runs.
# Usage: scripts/run.sh [velotune-cli arguments]   (default: status)
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh release >/dev/null
mkdir -p work
[ -f work/QXPanel.ini ] || cp data/QXPanel.ini work/QXPanel.ini
cd work
[ $# -gt 0 ] || set -- status
exec ../build/velotune-cli "$@"
