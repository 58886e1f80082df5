#!/bin/sh
# Figures of the windowed program on the simulated reference board at real time (not a test:
# it reports): the time from start until its window is up, the processor time it uses over
# 60 s with all its timers and threads running, and its resident memory.
# Usage: bench/gui_figures.sh [BUILD_DIR]   (default build; QT_QPA_PLATFORM defaults to offscreen)
set -eu
build=${1:-build}
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
cp "$(dirname "$0")/../data/QXPanel.ini" "$work/"
export XDG_RUNTIME_DIR="$work" QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
ticks=$(getconf CLK_TCK)
event="$work/velotune-events/QuorvaneExitSharedEvent"

start=$(date +%s.%N)
(cd "$work" && exec "$OLDPWD/$build/velotune" --settings "$work/QXPanel.ini") &
pid=$!
# The exit event is created right after the windows, just before the main window is shown.
while [ ! -S "$event" ]; do
  kill -0 "$pid" 2>/dev/null || { echo "velotune ended before its window was up" >&2; exit 1; }
  sleep 0.01
done
up=$(date +%s.%N)
echo "start to window: $(awk -v a="$start" -v b="$up" 'BEGIN {printf "%.2f", b - a}') s"

# Processor time (user + system) over 60 s of running.
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
before=$(cpu)
sleep 60
after=$(cpu)
echo "idle processor use over 60 s: $(awk -v a="$before" -v b="$after" -v t="$ticks" \
  'BEGIN {printf "%.2f", (b - a) * 100 / t / 60}') % of one core"
echo "resident memory: $(awk '/^VmRSS/ {print $2 / 1024 " MB"}' "/proc/$pid/status")"
(cd "$work" && "$OLDPWD/$build/velotune-cli" quit) >/dev/null
wait "$pid"
echo "closed by velotune-cli quit: exit $?"
