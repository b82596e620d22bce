#!/usr/bin/env bash
# `export report` as PDF against the Markdown report of the same project, in the
# same run: a generated 5,000-scene story (400 characters, 40 elements per
# scene, seed 42) analysed once so that its log holds the rules' real signals.
#
#   bench/report.sh [build dir] [runs]    (build configured with -DZARNO_BENCH=ON)
#
# Prints hyperfine's medians, the ratio PDF/Markdown, the sizes, the page count
# and the PDF bytes per signal. Needs hyperfine, jq and poppler-utils.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-bench}
runs=${2:-5}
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

hyperfine --warmup 1 --runs "$runs" -N --export-json "$work/times.json" \
  -n markdown "$oru export report --project $work/p --out $work/r.md" \
  -n pdf "$oru export report --format pdf --project $work/p --out $work/r.pdf" >/dev/null

md=$(jq '.results[] | select(.command == "markdown") | .median' "$work/times.json")
pdf=$(jq '.results[] | select(.command == "pdf") | .median' "$work/times.json")
md_cpu=$(jq '.results[] | select(.command == "markdown") | .user + .system' "$work/times.json")
pdf_cpu=$(jq '.results[] | select(.command == "pdf") | .user + .system' "$work/times.json")
md_size=$(stat -c %s "$work/r.md")
pdf_size=$(stat -c %s "$work/r.pdf")
pages=$(pdfinfo "$work/r.pdf" | awk '/^Pages:/ {print $2}')
awk -v md="$md" -v pdf="$pdf" -v mc="$md_cpu" -v pc="$pdf_cpu" -v ms="$md_size" -v ps="$pdf_size" \
    -v pages="$pages" -v n="$signals" 'BEGIN {
  printf "signals: %d\n", n
  printf "markdown: median %.1f ms wall, %.1f ms CPU, %d bytes\n", md * 1000, mc * 1000, ms
  printf "pdf:      median %.1f ms wall, %.1f ms CPU, %d bytes, %d pages\n", pdf * 1000, pc * 1000, ps, pages
  printf "ratio pdf/markdown: %.1fx wall, %.1fx CPU (goal <= 20x)\n", pdf / md, pc / mc
  printf "pdf bytes per signal: %.0f\n", ps / n
}'
