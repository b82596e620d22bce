#!/usr/bin/env bash
# `zarno-tools parser parse` of a generated 5,000-scene screenplay, with the
# source map and the ids carried over on a re-parse, against a build without
# them (a zarno-tools built from an earlier commit) and against `sha256sum` of
# the same script, all measured in the same rounds on the same machine:
#  - first parse into a new project (story.json streamed, source.json streamed);
#  - re-parse of the unchanged script (previous story read, ids matched);
#  - re-parse after an edit (one heading renamed, one scene inserted);
#  - peak resident memory of a first parse.
#
#   bench/parse_source.sh <build dir> <zarno-tools before> [rounds]
#
# The build dir must have gen_fountain and zarno-tools built (-DZARNO_BENCH=ON).
# Medians over the rounds of wall time and CPU time (user+sys) are printed,
# with their ratios.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build dir}
before=${2:?zarno-tools of the earlier build}
rounds=${3:-5}
gen=$build/bench/gen_fountain
tools=$build/src/zarno-tools
for t in "$gen" "$tools" "$before"; do
  [[ -x $t ]] || { echo "missing $t" >&2; exit 1; }
done
for t in /usr/bin/time sha256sum hyperfine python3; do
  command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
script=$work/script.fountain
"$gen" "$script" 5000 200 42 >/dev/null
size=$(stat -c %s "$script")
# The edit: the 2,500th heading renamed, a scene inserted before the 1,000th.
python3 - "$script" "$work/edited.fountain" <<'PY'
import sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
heads = [i for i, l in enumerate(lines) if l.startswith(("INT.", "EXT.", "INT ", "EXT "))]
lines[heads[2499]] = lines[heads[2499]] + " - LATER"
lines[heads[999]:heads[999]] = ["INT. NEW ROOM - DAY", "", "Someone waits.", ""]
open(sys.argv[2], "w", encoding="utf-8").write("\n".join(lines))
PY

median() { sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
# hyperfine (no shell) over the commands, each `runs` times after `prepare`;
# appends "wall cpu" of the i-th command to the i-th file.
round() {
  local runs=$1 prepare=$2; shift 2
  local outs=() cmds=()
  while (($#)); do outs+=("$1"); cmds+=("$2"); shift 2; done
  hyperfine -N --style none --runs "$runs" --prepare "$prepare" --export-json "$work/hf.json" "${cmds[@]}" >/dev/null 2>&1
  python3 - "$work/hf.json" "${outs[@]}" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
for r, out in zip(res, sys.argv[2:]):
    if any(code != 0 for code in r["exit_codes"]):
        sys.exit("failed: " + r["command"])
    with open(out, "a") as f:
        f.write("%.4f %.4f\n" % (r["median"], r["user"] + r["system"]))
PY
}

cat "$script" "$work/edited.fountain" >/dev/null
# hyperfine -N runs its --prepare command without a shell too: the copy goes through a script.
printf 'rm -rf %q && cp -r %q %q\n' "$work/p" "$work/base" "$work/p" >"$work/copy-base.sh"
"$tools" parser parse --json "$script" "$work/base" >/dev/null 2>&1
for f in first old sha same edit rss oldrss; do : >"$work/$f"; done
for ((i = 0; i < rounds; i++)); do
  round 3 "rm -rf $work/p" "$work/first" "$tools parser parse --json $script $work/p" \
    "$work/old" "$before parser parse --json $script $work/p" "$work/sha" "sha256sum $script"
  round 3 "bash $work/copy-base.sh" "$work/same" "$tools parser parse --json $script $work/p" \
    "$work/edit" "$tools parser parse --json $work/edited.fountain $work/p"
  rm -rf "$work/p"
  /usr/bin/time -f "%M" -o "$work/m" "$tools" parser parse --json "$script" "$work/p" >/dev/null 2>&1
  tail -1 "$work/m" >>"$work/rss"
  rm -rf "$work/p"
  /usr/bin/time -f "%M" -o "$work/m" "$before" parser parse --json "$script" "$work/p" >/dev/null 2>&1
  tail -1 "$work/m" >>"$work/oldrss"
done

col() { awk -v c="$2" '{print $c}' "$1" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) b = 0.001; printf "%.2f", a / b }'; }
sw=$(col "$work/sha" 1); sc=$(col "$work/sha" 2)
ow=$(col "$work/old" 1); oc=$(col "$work/old" 2)
echo "script: $size bytes, 5000 scenes; source.json: $(stat -c %s "$work/base/story/source.json") bytes; $rounds rounds; load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "sha256sum: wall ${sw}s cpu ${sc}s"
echo "before (no source map): wall ${ow}s cpu ${oc}s | $(ratio "$ow" "$sw")x / $(ratio "$oc" "$sc")x sha256sum"
for f in first same edit; do
  w=$(col "$work/$f" 1); c=$(col "$work/$f" 2)
  echo "$f: wall ${w}s cpu ${c}s | vs before wall $(ratio "$w" "$ow")x cpu $(ratio "$c" "$oc")x | vs sha256sum wall $(ratio "$w" "$sw")x cpu $(ratio "$c" "$sc")x"
done
echo "peak RSS first parse: $(col "$work/rss" 1) KB (before: $(col "$work/oldrss" 1) KB) = $(ratio "$(( $(col "$work/rss" 1) * 1024 ))" "$size")x the script"
