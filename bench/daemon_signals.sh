#!/bin/sh
# oru.getSignals on a project whose signals log holds 1,000,000 records (index
# file present): the first page and a page at offset 500,000, asked of a
# running daemon over its socket, against `signals list` on the same files in
# the same run. The daemon loads the index once and reuses it while neither
# the index nor the log changes.
#   bench/daemon_signals.sh [build-dir]   (default build-signals, configured with -DZARNO_BENCH=ON)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-signals}
work=${DAEMON_SIGNALS_BENCH_DIR:-${TMPDIR:-/tmp}/zarno-daemon-signals-bench}
ninja -C "$build" zarno-oru gen_signals >/dev/null
project=$work/project
mkdir -p "$project/story" "$project/.zarno" "$work/home"
printf '%s\n' '{"schemaVersion":"1.0.0","story":{"id":"st","title":"T"},"scenes":[]}' > "$project/story/story.json"
log=$project/.zarno/signals.jsonl
[ -f "$log" ] || "$build/bench/gen_signals" "$log" 1000000 40
oru=$build/src/zarno-oru
HOME=$work/home "$oru" signals rebuild-index --project "$project" >/dev/null
ls -l "$log" "$project/.zarno/feedback-state.json"

echo "== signals list (the command, whole index read each time)"
hyperfine --warmup 1 --runs 5 -N "$oru signals list --project $project --format json" 2>/dev/null || true

echo "== oru.getSignals through the daemon (medians of 20 requests per page)"
sock=$project/.zarno/zarno-oru.sock
HOME=$work/home "$oru" daemon --project "$project" --ipc uds --run-on-start=false >/dev/null 2>"$work/daemon.err" &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
python3 - "$sock" <<'PY'
import json, socket, statistics, sys, time
path = sys.argv[1]
for _ in range(200):
    try:
        s = socket.socket(socket.AF_UNIX); s.connect(path); break
    except OSError:
        time.sleep(0.05)
f = s.makefile("rwb")
n = 0
def ask(params):
    global n
    n += 1
    t = time.perf_counter()
    f.write((json.dumps({"id": n, "method": "oru.getSignals", "params": params}) + "\n").encode()); f.flush()
    line = f.readline()
    dt = time.perf_counter() - t
    r = json.loads(line)["result"]
    return dt, r
first, r = ask({"limit": 50})
print(f"first request (loads the index): {first*1000:.0f} ms, total {r['total']}")
for name, params in (("first page", {"limit": 50}), ("offset 500000", {"limit": 50, "offset": 500000})):
    times = [ask(params)[0] for _ in range(20)]
    print(f"{name}: median {statistics.median(times)*1000:.2f} ms")
PY
