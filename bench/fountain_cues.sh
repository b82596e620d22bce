#!/usr/bin/env bash
# zarno-tools `parser parse` on a crowd script: 60,000 distinct cues (half
# one-word names, each joining the one two-word name it begins), against
# `sha256sum` and `wc -l` of the same script, measured in the same run.
#
#   bench/fountain_cues.sh [build dir] [runs]
#
# The build dir must have been configured with -DZARNO_BENCH=ON and have
# gen_fountain and zarno-tools built. Prints the hyperfine medians (wall) and
# the mean CPU time (user+sys) of each command, and the ratios to the floors.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-bench}
runs=${2:-7}
gen=$build/bench/gen_fountain
tools=$build/src/zarno-tools
for t in "$gen" "$tools"; do
  [[ -x $t ]] || { echo "missing $t (configure with -DZARNO_BENCH=ON and build gen_fountain zarno-tools)" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "missing hyperfine" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
script=$work/cues.fountain
"$gen" "$script" --distinct-cues 60000 >/dev/null
size=$(stat -c %s "$script")
cat "$script" >/dev/null
hyperfine -N --style none --runs "$runs" --prepare "rm -rf $work/p" --export-json "$work/hf.json" \
  "$tools parser parse --json $script $work/p" "sha256sum $script" "wc -l $script" >/dev/null 2>&1
python3 - "$work/hf.json" "$size" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
for r in res:
    if any(code != 0 for code in r["exit_codes"]):
        sys.exit("failed: " + r["command"])
parse, sha, wc = res
print("script: %s bytes, 60,000 distinct cues; %d runs" % (sys.argv[2], len(parse["times"])))
for name, r in (("parser parse", parse), ("sha256sum", sha), ("wc -l", wc)):
    print("%-13s wall median %8.1f ms  cpu %8.1f ms" % (name, r["median"] * 1e3, (r["user"] + r["system"]) * 1e3))
print("ratio wall: %.1fx sha256sum, %.1fx wc -l" % (parse["median"] / sha["median"], parse["median"] / wc["median"]))
PY
