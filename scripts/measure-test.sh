#!/bin/sh
# Measures the test command as a new user meets it: a fresh clone of this checkout's HEAD in a
# scratch folder, then ./scripts/test.sh there, timed stage by stage (the builds, and the rest).
# Usage: scripts/measure-test.sh [--busy N] [--runs N] [--keep DIR]
#   --busy N   runs N busy loops (yes > /dev/null) beside it, as on a machine that is not idle
#   --runs N   runs the test command N times in the same clone (the first one builds)
#   --keep DIR clones into DIR and leaves it there (default: a temporary folder, removed)
set -eu
busy=0 runs=1 keep=""
while [ $# -gt 0 ]; do
  case "$1" in
    --busy) busy="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --keep) keep="$2"; shift 2 ;;
    *) echo "usage: $0 [--busy N] [--runs N] [--keep DIR]" >&2; exit 2 ;;
  esac
done
src="$(cd "$(dirname "$0")/.." && pwd)"
if [ -n "$keep" ]; then dir="$keep"; else dir="$(mktemp -d)"; fi
loops=""
cleanup() {
  for pid in $loops; do kill "$pid" 2>/dev/null || true; done
  [ -n "$keep" ] || rm -rf "$dir"
}
trap cleanup EXIT INT TERM
[ -d "$dir/.git" ] || git clone -q "$src" "$dir"
i=0
while [ "$i" -lt "$busy" ]; do
  yes > /dev/null &
  loops="$loops $!"
  i=$((i + 1))
done

failed=0
run=1
while [ "$run" -le "$runs" ]; do
  log="$dir/measure-run-$run.log"
  start=$(date +%s)
  # Each line of the command's output, with the second it came at.
  set +e
  (cd "$dir" && ./scripts/test.sh 2>&1; echo "== exit $?") |
    while IFS= read -r line; do printf '%s %s\n' "$(date +%s)" "$line"; done > "$log"
  set -e
  status=$(sed -n 's/^[0-9]* == exit //p' "$log")
  # A stage lasts from its "== " line to the next one; the builds are the stages so named.
  awk -v start="$start" -v run="$run" -v busy="$busy" -v status="$status" '
    / == / {
      if (stage != "") { d = $1 - since; total += d; if (stage ~ /^build/) builds += d }
      stage = substr($0, index($0, "== ") + 3); since = $1
    }
    END {
      printf "run %d (%d busy loops): exit %s, %d s in all, %d s building, %d s after the builds\n",
        run, busy, status, total, builds, total - builds
    }' "$log"
  [ "$status" = 0 ] || { failed=1; echo "  its output: $log"; [ -n "$keep" ] || cp "$log" /tmp/; }
  run=$((run + 1))
done
exit "$failed"
