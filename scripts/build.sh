#!/bin/sh
# Configures (once) and builds. Usage: scripts/build.sh [release|asan|tsan] [target ...]
#   release  build/       the program as users build it (GCC, optimised), warnings as errors
#   asan     build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer (Clang, unoptimised)
#   tsan     build-tsan/  ThreadSanitizer (Clang, unoptimised)
# The sanitizer builds use Clang, which compiles them in half the time GCC takes; the release
# build keeps GCC, so that both compilers' warnings are heard.
set -eu
cd "$(dirname "$0")/.."
kind="${1:-release}"
[ $# -gt 0 ] && shift
case "$kind" in
  release) dir=build; cxx=g++; flags="-DVELOTUNE_WERROR=ON" ;;
  asan) dir=build-asan; cxx=clang++
    flags="-DVELOTUNE_WERROR=ON -DVELOTUNE_SANITIZE=ON -DVELOTUNE_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug" ;;
  tsan) dir=build-tsan; cxx=clang++
    flags="-DVELOTUNE_WERROR=ON -DVELOTUNE_TSAN=ON -DVELOTUNE_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug" ;;
  *) echo "usage: $0 [release|asan|tsan] [target ...]" >&2; exit 2 ;;
esac
# shellcheck disable=SC2086
[ -f "$dir/build.ninja" ] || CXX=$cxx cmake -S . -B "$dir" -G Ninja $flags >/dev/null
ninja -C "$dir" "$@"
