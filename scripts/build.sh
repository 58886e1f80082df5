#!/bin/sh
# Configures (once) and builds. Usage: scripts/build.sh [release|asan]
#   release  build/       warnings as errors
#   asan     build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer
set -eu
cd "$(dirname "$0")/.."
kind="${1:-release}"
case "$kind" in
  release) dir=build; flags="-DVELOTUNE_WERROR=ON" ;;
  asan) dir=build-asan; flags="-DVELOTUNE_WERROR=ON -DVELOTUNE_SANITIZE=ON -DVELOTUNE_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug" ;;
  *) echo "usage: $0 [release|asan]" >&2; exit 2 ;;
esac
[ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja $flags >/dev/null
ninja -C "$dir"
