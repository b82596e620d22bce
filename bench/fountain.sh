#!/usr/bin/env bash
# zarno-tools on a generated 5,000-scene Fountain screenplay, against floors
# measured in the same run on the same machine:
#  - `parser parse` (read, parse, build the story, write story.json and
#    text.fountain) against `sha256sum` of the same script;
#  - peak resident memory of `parser parse` against the script's size;
#  - `graph ingest` of the parsed story (fresh database each round) against the
#    sqlite3 shell importing the same node and edge rows from CSV into the same
#    tables and indexes.
#
#   bench/fountain.sh [build dir] [rounds]
#
# The build dir must have been configured with -DZARNO_BENCH=ON and have
# gen_fountain and zarno-tools built. Each round runs hyperfine once over both
# commands of a pair (so both sides see the same load, round after round);
# the medians over the rounds of wall time and of CPU time (user+sys, to the
# millisecond) are printed, and the ratios between them.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
rounds=${2:-5}
gen=$build/bench/gen_fountain
tools=$build/src/zarno-tools
for t in "$gen" "$tools"; do
  [[ -x $t ]] || { echo "missing $t (configure with -DZARNO_BENCH=ON and build gen_fountain zarno-tools)" >&2; exit 1; }
done
for t in /usr/bin/time sqlite3 sha256sum hyperfine python3; do
  command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
script=$work/script.fountain
"$gen" "$script" 5000 200 42 >/dev/null
size=$(stat -c %s "$script")

median() { sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
# One round: hyperfine (no shell in between) over two commands (runs each `runs` times after
# `prepare`); appends "wall cpu" (seconds, medians/means of the round) of the
# first to $1 and of the second to $2.
pair() {
  local a=$1 b=$2 runs=$3 prepare=$4 ca=$5 cb=$6
  hyperfine -N --style none --runs "$runs" --prepare "$prepare" --export-json "$work/hf.json" "$ca" "$cb" >/dev/null 2>&1
  python3 - "$work/hf.json" "$a" "$b" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
for r, out in zip(res, sys.argv[2:]):
    if any(code != 0 for code in r["exit_codes"]):
        sys.exit("failed: " + r["command"])
    with open(out, "a") as f:
        f.write("%.4f %.4f\n" % (r["median"], r["user"] + r["system"]))
PY
}

cat "$script" >/dev/null
: >"$work/parse" ; : >"$work/sha" ; : >"$work/rss"
for ((i = 0; i < rounds; i++)); do
  pair "$work/parse" "$work/sha" 3 "rm -rf $work/p" "$tools parser parse --json $script $work/p" "sha256sum $script"
  rm -rf "$work/p"
  /usr/bin/time -f "%M" -o "$work/m" "$tools" parser parse --json "$script" "$work/p" >/dev/null 2>&1
  tail -1 "$work/m" >>"$work/rss"
done

# The rows our ingest writes, as CSV, for the sqlite3 shell.
"$tools" graph ingest --json "$work/p" >/dev/null 2>&1
db=$work/p/.zarno/story-graph.db
sqlite3 -csv "$db" "SELECT * FROM nodes" >"$work/nodes.csv"
sqlite3 -csv "$db" "SELECT * FROM edges" >"$work/edges.csv"
nodes=$(wc -l <"$work/nodes.csv"); edges=$(wc -l <"$work/edges.csv")
schema=$(sqlite3 "$db" .schema | grep -v sqlite_)
cat >"$work/import.sql" <<SQL
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
$schema
.import --csv $work/nodes.csv nodes
.import --csv $work/edges.csv edges
SQL
: >"$work/ingest" ; : >"$work/import"
for ((i = 0; i < rounds; i++)); do
  pair "$work/ingest" "$work/import" 1 "rm -f $db $db-wal $db-shm $work/i.db $work/i.db-wal $work/i.db-shm" \
    "$tools graph ingest --json $work/p" "sqlite3 $work/i.db .read\ $work/import.sql"
done

col() { awk -v c="$2" '{print $c}' "$1" | median; }
pw=$(col "$work/parse" 1); pc=$(col "$work/parse" 2); prss=$(col "$work/rss" 1)
sw=$(col "$work/sha" 1); sc=$(col "$work/sha" 2)
iw=$(col "$work/ingest" 1); ic=$(col "$work/ingest" 2)
mw=$(col "$work/import" 1); mc=$(col "$work/import" 2)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) b = 0.001; printf "%.1f", a / b }'; }
echo "script: $size bytes, 5000 scenes; rows: $nodes nodes, $edges edges; $rounds rounds; load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "parser parse: wall ${pw}s cpu ${pc}s | sha256sum: wall ${sw}s cpu ${sc}s | ratio wall $(ratio "$pw" "$sw")x cpu $(ratio "$pc" "$sc")x"
echo "parser parse peak RSS: ${prss} KB = $(ratio "$((prss * 1024))" "$size")x the script"
echo "graph ingest: wall ${iw}s cpu ${ic}s | sqlite3 CSV import: wall ${mw}s cpu ${mc}s | ratio wall $(ratio "$iw" "$mw")x cpu $(ratio "$ic" "$mc")x"
