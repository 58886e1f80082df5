#!/bin/sh
# Installs what is missing, builds, and runs velotune-cli on the built-in simulated board.
# The program works in ./work (created with the shipped sample QXPanel.ini), which keeps the
# settings file and the simulated board's state between runs.
# Usage: scripts/run.sh [velotune-cli arguments]   (default: status)
# With VELOTUNE_PROGRAM=velotune it runs the windowed program instead (scripts/gui.sh).
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh release >/dev/null
mkdir -p work
[ -f work/QXPanel.ini ] || cp data/QXPanel.ini work/QXPanel.ini
cd work
program=${VELOTUNE_PROGRAM:-velotune-cli}
[ $# -gt 0 ] || [ "$program" != velotune-cli ] || set -- status
exec "../build/$program" "$@"
