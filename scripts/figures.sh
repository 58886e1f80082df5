#!/bin/sh
# The figures of the overclocking control and of the M/N searches, measured whole (a few
# minutes): `auto` then `restore` on every catalog board, 1000 watched changes killed at random
# moments (bench/control_figures.cpp; scripts/test.sh runs a smoke run of both), and the literal
# M/N scans run again against the table the tests compare the fast searches with.
# Usage: scripts/figures.sh [velotune_figures options]
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh release velotune_figures velotune_stress_billboard velotune_stress_lighting \
  velotune_stress_texture3d velotune_mn_reference_table >/dev/null
echo "== overclocking control figures"
build/velotune_figures --sample data/QXPanel.ini "$@"
echo "== the literal M/N scans against tests/data/mn_reference_scans.txt"
build/velotune_mn_reference_table --check tests/data/mn_reference_scans.txt
