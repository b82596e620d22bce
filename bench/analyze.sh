#!/usr/bin/env bash
# Whole-command figures of `zarno-oru analyze` on a generated 5,000-scene,
# 400-character, 40-elements-per-scene story, against floors measured in the
# same run on the same machine (sha256sum and jq over the same story file).
#
#   bench/analyze.sh [build dir] [rounds]
#
# Workloads (medians of [rounds], commands alternated so they see the same load):
#  1. analyze --full on a fresh copy (empty signals log)
#  2. analyze again with nothing changed (the rules are skipped)
#  3. analyze --full when 200,000 detected records are already in the log
#  4. peak resident memory of (1)
#  5. (1) and (2) with the JSON report (--format json), the path editors and
#     the daemon's watch mode take, and the peak memory of the JSON --full run
#  6. the CPU time (user + system) of the JSON runs and of sha256sum, and the
#     load average around the run: wall times on a shared machine carry its load
#  7. the JSON --full run on a many-character story (5,000 scenes of 13
#     elements, 400 characters, 40 of them in every scene: 26.7 MB), wall and
#     CPU, against sha256sum of that story
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-bench}
rounds=${2:-5}
oru=$build/src/zarno-oru
gen=$build/bench/gen_project
gensig=$build/bench/gen_signals
for tool in "$oru" "$gen" "$gensig"; do
  [[ -x $tool ]] || { echo "missing $tool (configure with -DZARNO_BENCH=ON and build it)" >&2; exit 1; }
done
command -v jq >/dev/null && [[ -x /usr/bin/time ]] || { echo "needs jq and /usr/bin/time" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$gen" "$work/template" 5000 400 40 42 >/dev/null
story=$work/template/story/story.json
size=$(stat -c %s "$story")
"$gen" "$work/crowd" 5000 400 13 42 40 >/dev/null
crowd=$work/crowd/story/story.json
crowd_size=$(stat -c %s "$crowd")
"$gensig" "$work/big-signals.jsonl" 200000 0 >/dev/null

median() { sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
now_ns() { date +%s%N; }
fresh() { rm -rf "$work/p" && cp -r "$work/${1:-template}" "$work/p"; }
timed() { local t0 t1; t0=$(now_ns); "$@" >/dev/null 2>&1 || true; t1=$(now_ns); echo $(((t1 - t0) / 1000)); }
# CPU time (user + system, ms) of one run: steadier than wall time on a shared machine.
cpu() { /usr/bin/time -f '%U %S' -o "$work/cpu.tmp" "$@" >/dev/null 2>&1 || true; awk '{printf "%d\n", ($1 + $2) * 1000}' "$work/cpu.tmp"; }

cat "$story" "$crowd" >/dev/null
for f in full unchanged withlog sha jq jfull junchanged cjfull cjunchanged csha crfull ccrfull crsha ccrsha; do : >"$work/$f"; done
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((i = 0; i < rounds; i++)); do
  fresh
  timed "$oru" analyze --full --project "$work/p" >>"$work/full"
  timed "$oru" analyze --project "$work/p" >>"$work/unchanged"
  fresh
  timed "$oru" analyze --format json --full --project "$work/p" >>"$work/jfull"
  timed "$oru" analyze --format json --project "$work/p" >>"$work/junchanged"
  fresh
  mkdir -p "$work/p/.zarno" && cp "$work/big-signals.jsonl" "$work/p/.zarno/signals.jsonl"
  timed "$oru" analyze --full --project "$work/p" >>"$work/withlog"
  timed sha256sum "$story" >>"$work/sha"
  timed sh -c "jq -cS . '$story' > /dev/null" >>"$work/jq"
  fresh
  cpu "$oru" analyze --format json --full --project "$work/p" >>"$work/cjfull"
  cpu "$oru" analyze --format json --project "$work/p" >>"$work/cjunchanged"
  cpu sha256sum "$story" >>"$work/csha"
  fresh crowd
  timed "$oru" analyze --format json --full --project "$work/p" >>"$work/crfull"
  timed sha256sum "$crowd" >>"$work/crsha"
  fresh crowd
  cpu "$oru" analyze --format json --full --project "$work/p" >>"$work/ccrfull"
  cpu sha256sum "$crowd" >>"$work/ccrsha"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
fresh
peak_kb=$(/usr/bin/time -v "$oru" analyze --full --project "$work/p" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}')
fresh
jpeak_kb=$(/usr/bin/time -v "$oru" analyze --format json --full --project "$work/p" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}')

ms() { median <"$work/$1" | awk '{printf "%.1f", $1/1000}'; }
cms() { median <"$work/$1"; }
awk -v size="$size" -v full="$(ms full)" -v unchanged="$(ms unchanged)" -v withlog="$(ms withlog)" \
    -v sha="$(ms sha)" -v jq="$(ms jq)" -v peak="$peak_kb" -v rounds="$rounds" \
    -v jfull="$(ms jfull)" -v junchanged="$(ms junchanged)" -v jpeak="$jpeak_kb" \
    -v cjfull="$(cms cjfull)" -v cjunchanged="$(cms cjunchanged)" -v csha="$(cms csha)" \
    -v crsize="$crowd_size" -v crfull="$(ms crfull)" -v crsha="$(ms crsha)" -v ccrfull="$(cms ccrfull)" -v ccrsha="$(cms ccrsha)" \
    -v load="$load_before / $load_after" 'BEGIN {
  printf "story.json: %.1f MB; medians of %d\n", size / 1e6, rounds
  printf "sha256sum story.json:                 %9.1f ms\n", sha
  printf "jq -cS . story.json:                  %9.1f ms\n", jq
  printf "analyze --full, empty log:            %9.1f ms  %.2fx sha256sum  %.3fx jq\n", full, full / sha, full / jq
  printf "analyze, unchanged (rules skipped):   %9.1f ms  %.2fx sha256sum\n", unchanged, unchanged / sha
  printf "analyze --full, 200k records in log:  %9.1f ms  %.2fx the empty-log run\n", withlog, withlog / full
  printf "peak memory of analyze --full:        %9.1f MB  %.2fx the story file\n", peak / 1024, peak * 1024 / size
  printf "analyze --full --format json:         %9.1f ms  %.2fx sha256sum\n", jfull, jfull / sha
  printf "analyze --format json, unchanged:     %9.1f ms  %.2fx sha256sum\n", junchanged, junchanged / sha
  printf "peak memory, --full --format json:    %9.1f MB  %.2fx the story file\n", jpeak / 1024, jpeak * 1024 / size
  printf "CPU time (user+sys), medians:\n"
  printf "  sha256sum story.json:               %9d ms\n", csha
  printf "  analyze --full --format json:       %9d ms  %.2fx sha256sum\n", cjfull, cjfull / csha
  printf "  analyze --format json, unchanged:   %9d ms  %.2fx sha256sum\n", cjunchanged, cjunchanged / csha
  printf "many-character story: %.1f MB (40 of 400 characters in every scene)\n", crsize / 1e6
  printf "  analyze --full --format json:       %9.1f ms  %.2fx sha256sum (%.1f ms)\n", crfull, crfull / crsha, crsha
  printf "  same, CPU time (user+sys):          %9d ms  %.2fx sha256sum (%d ms)\n", ccrfull, ccrfull / ccrsha, ccrsha
  printf "load average (1/5/15 min) before / after: %s\n", load
}'
