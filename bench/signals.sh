#!/bin/sh
# Signals log benchmarks: generates the large logs (never committed), runs the
# Google Benchmark program, compares BuildIndex with jq over the same log, and
# measures peak memory with GNU time (Debian package "time").
#   bench/signals.sh [build-dir]     (default build-signals, configured with -DZARNO_BENCH=ON)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-signals}
work=${SIGNALS_BENCH_DIR:-${TMPDIR:-/tmp}/zarno-signals-bench}
export SIGNALS_BENCH_DIR=$work
mkdir -p "$work"
ninja -C "$build" signals_bench gen_signals >/dev/null

small=$work/signals-200000-0.jsonl
large=$work/signals-1000000-40.jsonl
[ -f "$small" ] || "$build/bench/gen_signals" "$small" 200000 0
[ -f "$large" ] || "$build/bench/gen_signals" "$large" 1000000 40
ls -l "$small" "$large"

echo "== Google Benchmark (medians of 5; compare CPU columns on a loaded machine)"
"$build/bench/signals_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null | grep -E 'median|Benchmark'

echo "== BuildIndex versus jq over the 1,000,000-record log"
hyperfine --warmup 1 --runs 3 -N \
    "jq -c . $large" \
    "$build/bench/signals_bench --index $large" 2>/dev/null || true

echo "== Peak memory (GNU time)"
/usr/bin/time -f "jq: %e s wall, %U s user, %S s sys, %M KB" jq -c . "$large" >/dev/null
/usr/bin/time -f "BuildIndex: %e s wall, %U s user, %S s sys, %M KB" "$build/bench/signals_bench" --index "$large"
copy=$work/dedup-copy.jsonl
cp "$small" "$copy"
/usr/bin/time -f "dedup 2,000 vs 200k: %e s wall, %U s user, %S s sys, %M KB" "$build/bench/signals_bench" --dedup "$copy" 200000
rm -f "$copy"
