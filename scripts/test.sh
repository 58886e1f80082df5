#!/bin/sh
# Installs what is missing, builds, and runs every test: the suite, then the whole suite again
# in an AddressSanitizer + UndefinedBehaviorSanitizer build.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

echo "== build"
scripts/build.sh release
echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== build (address + undefined-behaviour sanitizers)"
scripts/build.sh asan
echo "== tests (address + undefined-behaviour sanitizers)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
