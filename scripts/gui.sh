#!/bin/sh
# Installs what is missing, builds, and runs the windowed program velotune on the built-in
# simulated board, in ./work as scripts/run.sh runs velotune-cli (the two share the settings
# file and the simulated board's state there).
# Usage: scripts/gui.sh [velotune arguments]
VELOTUNE_PROGRAM=velotune exec "$(dirname "$0")/run.sh" "$@"
