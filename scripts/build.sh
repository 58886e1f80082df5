#!/bin/sh
# Configures (once) and builds. Usage: scripts/build.sh [release|asan|tsan]
#   release  build/       warnings as errors
#   asan     build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     build-tsan/  ThreadSanitizer
set -eu
cd "$(dirname "$0")/.."
kind="${1:-release}"
case "$kind" in
  release) dir=build; flags="-DVELOTUNE_WERROR=ON" ;;
  asan) dir=build-asan; flags="-DVELOTUNE_WERROR=ON -DVELOTUNE_SANITIZE=ON -DVELOTUNE_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug" ;;
  tsan) dir=build-tsan; flags="-DVELOTUNE_WERROR=ON -DVELOTUNE_TSAN=ON -DVELOTUNE_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo" ;;
  *) echo "usage: $0 [release|asan|tsan]" >&2; exit 2 ;;
esac
[ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja $flags >/dev/null
ninja -C "$dir"
