#!/usr/bin/env bash
# The language server's feedback time and memory on generated screenplays
# (bench/lsp_bench.cpp): a feature-length script (110 scenes) and a
# 5,000-scene one, each against an in-process parse and against
# `zarno-tools parser parse` + `zarno-oru analyze --full` as processes,
# measured in the same run.
#
#   bench/lsp.sh [build dir] [rounds]
#
# The build dir must have been configured with -DZARNO_BENCH=ON and have
# gen_fountain, lsp_bench, zarno-oru and zarno-tools built.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
rounds=${2:-20}
for t in "$build/bench/gen_fountain" "$build/bench/lsp_bench" "$build/src/zarno-oru" "$build/src/zarno-tools"; do
  [[ -x $t ]] || { echo "missing $t (configure with -DZARNO_BENCH=ON and build gen_fountain lsp_bench zarno-oru zarno-tools)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for scenes in 110 5000; do
  "$build/bench/gen_fountain" "$work/s$scenes.fountain" "$scenes" 40 7 >/dev/null
  words=$(wc -w <"$work/s$scenes.fountain")
  echo "scenes=$scenes words=$words $("$build/bench/lsp_bench" "$build/src/zarno-oru" "$build/src/zarno-tools" "$work/s$scenes.fountain" "$rounds")"
done
