#!/usr/bin/env bash
# `export report` as PDF against the Markdown report of the same project, in the
# same run: a generated 5,000-scene story (400 characters, 40 elements per
# scene, seed 42) analysed once so that its log holds the rules' real signals.
#
#   bench/report.sh [build dir] [rounds]    (build configured with -DZARNO_BENCH=ON)
#
# Each round runs the Markdown and the PDF export once each, one right after the
# other (hyperfine, one run per command), so both meet the same machine state;
# one warm-up round is not counted. Prints the medians over the rounds of wall
# and CPU time (user + system, from the same runs), the median of the rounds'
# PDF/Markdown ratios, the sizes, the page count and the PDF bytes per signal.
# Needs hyperfine, jq and poppler-utils.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-bench}
rounds=${2:-7}
oru=$build/src/zarno-oru
gen=$build/bench/gen_project
for tool in "$oru" "$gen"; do
  [[ -x $tool ]] || { echo "missing $tool (configure with -DZARNO_BENCH=ON and build it)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$gen" "$work/p" 5000 400 40 42 >/dev/null
"$oru" analyze --full --project "$work/p" >/dev/null 2>&1 || true
"$oru" signals rebuild-index --project "$work/p" >/dev/null 2>&1 || true
signals=$(wc -l <"$work/p/.zarno/signals.jsonl")

# One line per counted round: markdown wall, markdown CPU, pdf wall, pdf CPU (seconds).
for ((i = 0; i <= rounds; i++)); do
  hyperfine --runs 1 -N --export-json "$work/round.json" \
    -n markdown "$oru export report --project $work/p --out $work/r.md" \
    -n pdf "$oru export report --format pdf --project $work/p --out $work/r.pdf" >/dev/null 2>&1
  ((i == 0)) && continue
  jq -r '[(.results[] | select(.command == "markdown") | .times[0], .user + .system),
          (.results[] | select(.command == "pdf") | .times[0], .user + .system)] | @tsv' \
    "$work/round.json" >>"$work/rounds.tsv"
done

# The median of column $1 of rounds.tsv, or of an expression of the columns.
median() {
  awk "{ print $1 }" "$work/rounds.tsv" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
md=$(median '$1'); md_cpu=$(median '$2'); pdf=$(median '$3'); pdf_cpu=$(median '$4')
ratio=$(median '$3 / $1'); ratio_cpu=$(median '$4 / $2')
md_size=$(stat -c %s "$work/r.md")
pdf_size=$(stat -c %s "$work/r.pdf")
pages=$(pdfinfo "$work/r.pdf" | awk '/^Pages:/ {print $2}')
awk -v md="$md" -v pdf="$pdf" -v mc="$md_cpu" -v pc="$pdf_cpu" -v r="$ratio" -v rc="$ratio_cpu" \
    -v ms="$md_size" -v ps="$pdf_size" -v pages="$pages" -v n="$signals" -v rounds="$rounds" 'BEGIN {
  printf "signals: %d; rounds: %d (medians)\n", n, rounds
  printf "markdown: %.1f ms wall, %.1f ms CPU, %d bytes\n", md * 1000, mc * 1000, ms
  printf "pdf:      %.1f ms wall, %.1f ms CPU, %d bytes, %d pages\n", pdf * 1000, pc * 1000, ps, pages
  printf "ratio pdf/markdown (median of the rounds): %.1fx wall, %.1fx CPU (goal <= 20x)\n", r, rc
  printf "pdf bytes per signal: %.0f (markdown %.0f)\n", ps / n, ms / n
}'
