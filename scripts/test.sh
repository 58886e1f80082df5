#!/bin/sh
# Installs what is missing, builds, and runs every test:
#   - the suite on simulated time, under AddressSanitizer + UndefinedBehaviorSanitizer;
#   - a smoke run of the overclocking control's figures (scripts/figures.sh runs them whole), on
#     velotune-cli as users build it;
#   - the tests that exercise threads on the real clock, under ThreadSanitizer (a simulated
#     scheduler orders the threads and would hide their races);
#   - the virtual-machine test (tests/qemu) with velotune-cli as users build it.
set -eu
cd "$(dirname "$0")/.."
# QEMU runs the virtual-machine test.
scripts/deps.sh qemu-system-x86
jobs=$(nproc 2>/dev/null || echo 2)

echo "== build (velotune-cli as users build it, and the figures)"
scripts/build.sh release velotune-cli velotune-port-probe velotune_figures \
  velotune_stress_billboard velotune_stress_lighting velotune_stress_texture3d
echo "== overclocking control figures, smoke run (simulated boards, through velotune-cli)"
build/velotune_figures --sample data/QXPanel.ini --smoke

echo "== build (address + undefined-behaviour sanitizers)"
scripts/build.sh asan
echo "== tests (simulated time; address + undefined-behaviour sanitizers)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== build (thread sanitizer)"
scripts/build.sh tsan velotune_tests velotune_gui_tests
echo "== tests that exercise threads (real clock, four times real time; thread sanitizer)"
VELOTUNE_TEST_CLOCK=real VELOTUNE_TEST_TIME_SCALE=4 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threads

echo "== virtual machine (QEMU q35: the ICH9 SMBus, beside the kernel's i2c-i801 driver)"
tests/qemu/run.sh build
