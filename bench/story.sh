#!/usr/bin/env bash
# Reading story.json plus the story state hash, against sha256sum of the same
# file measured in the same run on the same machine.
#
#   bench/story.sh [build dir] [rounds]
#
# Generates a 5,000-scene, 400-character, 40-elements-per-scene project, then:
#  - in-process: the median of Google Benchmark's BM_ParseAndHash repetitions;
#  - whole process: `story_bench --once` and `sha256sum` timed alternately for
#    [rounds] rounds (so both see the same machine load), medians of each;
#  - peak resident memory of `story_bench --once` from /usr/bin/time -v.
# Prints the figures and the ratios (goal: time <= 4x sha256sum, memory <= 4x file).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-events}
rounds=${2:-9}
bench=$build/bench/story_bench
gen=$build/bench/gen_project
for tool in "$bench" "$gen"; do
  [[ -x $tool ]] || { echo "missing $tool (configure with -DZARNO_BENCH=ON and build it)" >&2; exit 1; }
done
[[ -x /usr/bin/time ]] || { echo "missing /usr/bin/time (Debian package: time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$gen" "$work/p" 5000 400 40 42 >/dev/null
story=$work/p/story/story.json
size=$(stat -c %s "$story")

median() { sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
now_ns() { date +%s%N; }

# In-process benchmark (file read, parse, decode, hash per iteration).
ZARNO_BENCH_STORY=$story "$bench" --benchmark_filter='^BM_ParseAndHash/' --benchmark_repetitions=7 \
  --benchmark_format=json >"$work/bench.json" 2>/dev/null
inproc_ms=$(jq -r '.benchmarks[] | select(.aggregate_name=="median") | .real_time' "$work/bench.json")

# Whole processes, alternating so that both see the same load.
cat "$story" >/dev/null  # warm the page cache
: >"$work/ours" && : >"$work/floor"
for ((i = 0; i < rounds; i++)); do
  t0=$(now_ns); "$bench" --once "$story" >/dev/null; t1=$(now_ns)
  sha256sum "$story" >/dev/null; t2=$(now_ns)
  echo $(((t1 - t0) / 1000)) >>"$work/ours"
  echo $(((t2 - t1) / 1000)) >>"$work/floor"
done
ours_ms=$(median <"$work/ours" | awk '{printf "%.1f", $1/1000}')
floor_ms=$(median <"$work/floor" | awk '{printf "%.1f", $1/1000}')

peak_kb=$(/usr/bin/time -v "$bench" --once "$story" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}')

awk -v size="$size" -v inproc="$inproc_ms" -v ours="$ours_ms" -v floor="$floor_ms" -v peak="$peak_kb" -v rounds="$rounds" 'BEGIN {
  printf "story.json: %.1f MB (5000 scenes, 400 characters, 40 elements per scene)\n", size / 1e6
  printf "sha256sum (process, median of %d):            %8.1f ms\n", rounds, floor
  printf "parse + hash (process, median of %d):         %8.1f ms  ratio %.2fx\n", rounds, ours, ours / floor
  printf "parse + hash (in process, median of 7):      %8.1f ms  ratio %.2fx\n", inproc, inproc / floor
  printf "peak resident memory:                        %8.1f MB  ratio %.2fx file size\n", peak / 1024, peak * 1024 / size
}'
