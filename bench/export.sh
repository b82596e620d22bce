#!/bin/sh
# Listing and export over a large signals log without an index file (the index
# is built in memory): `signals list` and `export signals` against
# `jq -c . log > /dev/null` over the same log in the same run.
#   bench/export.sh [build-dir]     (default build-cmds, configured with -DZARNO_BENCH=ON)
# Needs hyperfine and jq. The generated project (never committed) stays in
# $EXPORT_BENCH_DIR (default $TMPDIR/zarno-export-bench) for later runs.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-cmds}
work=${EXPORT_BENCH_DIR:-${TMPDIR:-/tmp}/zarno-export-bench}
runs=${RUNS:-3}
ninja -C "$build" zarno-oru gen_signals >/dev/null
zarno=$build/src/zarno-oru

proj=$work/project
log=$proj/.zarno/signals.jsonl
mkdir -p "$proj/story" "$proj/.zarno"
printf '%s' '{"schemaVersion":"1.0.0","story":{"id":"bench","title":"Bench","scenes":[],"characters":[],"locations":[]}}' \
    >"$proj/story/story.json"
[ -f "$log" ] || "$build/bench/gen_signals" "$log" 1000000 40
rm -f "$proj/.zarno/feedback-state.json"  # no index file: both commands fold the log in memory
ls -l "$log"

times=$work/times.json
hyperfine --warmup 1 --runs "$runs" -N --export-json "$times" \
    -n jq "jq -c . $log" \
    -n "signals list" "$zarno signals list --project $proj" \
    -n "export signals" "$zarno export signals --project $proj" \
    -n "signals list (json)" "$zarno signals list --format json --project $proj"

# Ratios to jq: median wall time, and mean CPU time (user + system), which is
# steadier when other work shares the machine.
jq -r '
  (.results[] | select(.command == "jq")) as $floor
  | .results[]
  | "\(.command): median \(.median * 1000 | floor) ms wall, \((.user + .system) * 1000 | floor) ms CPU; "
    + "ratio to jq \(.median / $floor.median * 100 | floor / 100) wall, "
    + "\((.user + .system) / ($floor.user + $floor.system) * 100 | floor / 100) CPU"
' "$times"
test ! -e "$proj/.zarno/feedback-state.json" || { echo "an index file was written" >&2; exit 1; }
