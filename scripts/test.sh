#!/bin/sh
# Installs what is missing, builds, and runs every test: the suite, the virtual-machine test
# (tests/qemu), the overclocking control's figures, then the whole suite again in an AddressSanitizer + UndefinedBehaviorSanitizer
# build and in a ThreadSanitizer build.
set -eu
cd "$(dirname "$0")/.."
# QEMU runs the virtual-machine test.
scripts/deps.sh qemu-system-x86
jobs=$(nproc 2>/dev/null || echo 2)

echo "== build"
scripts/build.sh release
echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== virtual machine (QEMU q35: the ICH9 SMBus, beside the kernel's i2c-i801 driver)"
tests/qemu/run.sh build

echo "== overclocking control figures (simulated boards, through velotune-cli)"
build/velotune_figures --cli build/velotune-cli --sample data/QXPanel.ini

echo "== build (address + undefined-behaviour sanitizers)"
scripts/build.sh asan
echo "== tests (address + undefined-behaviour sanitizers)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== build (thread sanitizer)"
scripts/build.sh tsan
echo "== tests (thread sanitizer)"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs"
