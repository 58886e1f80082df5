#!/bin/sh
# The literal M/N scans' choices that the tests compare the fast searches with: runs the scans
# (for a few minutes) and writes tests/data/mn_reference_scans.txt, or with --check compares that
# file with a fresh run and names the first line that differs (exit status 1).
# Usage: scripts/mn-table.sh [--check] [BUILD_DIR]   (default build/, configured if need be)
set -eu
cd "$(dirname "$0")/.."
check=
if [ "${1:-}" = --check ]; then
  check=--check
  shift
fi
dir="${1:-build}"
[ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja -DVELOTUNE_WERROR=ON >/dev/null
ninja -C "$dir" velotune_mn_reference_table >/dev/null
exec "$dir/velotune_mn_reference_table" $check tests/data/mn_reference_scans.txt
