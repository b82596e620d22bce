#!/bin/sh
# zarnod, the local web app, on loopback with a temporary HOME:
#  1. the dashboard's first page of findings (50) through GET /api/findings on
#     the 5,000-scene generated project with 100,000 records in its signals
#     log, against `zarno-oru signals list` run as a process on the same files;
#  2. the time from a daemon event (its "ts") to its arrival in the browser's
#     event stream (GET /api/events), against its arrival at a client of the
#     daemon's own socket, for the same events (200 appends to events.jsonl of
#     the bundled sample project, relayed as oru.veld.event);
#  3. zarnod's resident memory with 10 projects open (their daemons running).
#   bench/zarnod.sh [build-dir]   (default build-bench, configured with -DZARNO_BENCH=ON)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
work=${ZARNOD_BENCH_DIR:-${TMPDIR:-/tmp}/zarno-zarnod-bench}
ninja -C "$build" zarnod zarno-oru src/zarno-tools gen_project gen_signals >/dev/null
oru=$build/src/zarno-oru
rm -rf "$work/home"
mkdir -p "$work/home"
project=$work/big
if [ ! -f "$project/.zarno/signals.jsonl" ]; then
    rm -rf "$project"
    "$build/bench/gen_project" "$project" 5000 200 12 7 >/dev/null
    mkdir -p "$project/.zarno"
    "$build/bench/gen_signals" "$project/.zarno/signals.jsonl" 100000 40
fi
HOME=$work/home "$oru" signals rebuild-index --project "$project" >/dev/null
for i in 0 1 2 3 4 5 6 7 8 9; do
    [ -d "$work/small-$i" ] || cp -r "$root/examples/harbour-lights" "$work/small-$i"
done

echo "== floor: zarno-oru signals list as a process"
hyperfine --warmup 1 --runs 10 -N --export-json "$work/floor.json" \
    "$oru signals list --project $project --format json" >/dev/null 2>&1
floor=$(jq '.results[0].median' "$work/floor.json")
awk -v f="$floor" 'BEGIN { printf "signals list median: %.1f ms\n", f * 1000 }'

HOME=$work/home ZARNO_TTS_VOICEBOX_ENDPOINT=http://127.0.0.1:9 ZARNO_TTS_KITTENTTS_ENDPOINT=http://127.0.0.1:9 \
    "$build/src/zarnod" 2>"$work/zarnod.err" &
zpid=$!
trap 'kill $zpid 2>/dev/null || true' EXIT
python3 - "$work" "$project" "$zpid" "$floor" <<'PY'
import http.client, json, os, re, socket, statistics, sys, threading, time
from datetime import datetime, timezone
work, project, zpid, floor = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
runtime = os.path.join(work, "home", ".zarno", "runtime.json")
for _ in range(200):
    if os.path.exists(runtime):
        break
    time.sleep(0.05)
port = json.load(open(runtime))["port"]
def rss(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
idle = rss(zpid)
conn = http.client.HTTPConnection("127.0.0.1", port)
page = (conn.request("GET", "/index.html"), conn.getresponse().read().decode())[1]
token = re.search(r'name="zarnod-token" content="([0-9a-f]+)"', page).group(1)
origin = f"http://127.0.0.1:{port}"

def call(method, path, body=None):
    global conn
    h = {"Origin": origin, "X-Zarnod-Token": token, "Content-Type": "application/json"}
    try:
        conn.request(method, path, json.dumps(body) if body is not None else None, h)
        r = conn.getresponse()
    except (BrokenPipeError, ConnectionResetError, http.client.RemoteDisconnected):
        # The server closed the kept-alive connection while it was idle.
        conn = http.client.HTTPConnection("127.0.0.1", port)
        conn.request(method, path, json.dumps(body) if body is not None else None, h)
        r = conn.getresponse()
    data = r.read()
    if r.status != 200:
        raise SystemExit(f"{method} {path}: {r.status} {data[:300]}")
    return json.loads(data)

call("POST", "/api/projects", {"path": project})
t = time.perf_counter(); call("POST", "/api/project/open", {"projectPath": project})
print(f"open (daemon start): {(time.perf_counter()-t)*1000:.0f} ms")
q = "/api/findings?projectPath=" + project + "&limit=50"
t = time.perf_counter(); first = call("GET", q); load = time.perf_counter() - t
print(f"first findings page (the daemon loads the index): {load*1000:.0f} ms, {len(first['signals'])} findings")
times = []
for _ in range(30):
    t = time.perf_counter(); call("GET", q); times.append(time.perf_counter() - t)
med = statistics.median(times)
print(f"findings page median: {med*1000:.2f} ms, ratio to signals list: {med/floor:.4f}x (goal <= 0.2x)")

# Event latency: the same events seen by a socket client of the daemon and by
# the browser's stream, each measured from the event's own timestamp.
def stamp(ts):
    m = re.match(r"(.*T\d\d:\d\d:\d\d)(?:\.(\d+))?Z", ts)
    base = datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S").replace(tzinfo=timezone.utc).timestamp()
    return base + (int((m.group(2) or "0").ljust(9, "0")[:9]) / 1e9)

direct, relayed = {}, {}
def read_socket():
    s = socket.socket(socket.AF_UNIX); s.connect(os.path.join(live, ".zarno", "zarno-oru.sock"))
    f = s.makefile("rwb")
    f.write(b'{"id":1,"method":"oru.subscribe","params":{"topics":["oru.veld.event"]}}\n'); f.flush()
    f.readline()
    while True:
        line = f.readline()
        if not line:
            return
        now = time.time()
        e = json.loads(line)
        if e.get("topic") == "oru.veld.event":
            direct[e["id"]] = now - stamp(e["ts"])
def read_stream():
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request("GET", "/api/events?projectPath=" + live)
    r = c.getresponse()
    while True:
        line = r.fp.readline()
        if not line:
            return
        now = time.time()
        if line.startswith(b"data: "):
            e = json.loads(line[6:]).get("event", {})
            if e.get("topic") == "oru.veld.event":
                relayed[e["id"]] = now - stamp(e["ts"])
live = os.path.join(work, "small-9")
call("POST", "/api/projects", {"path": live})
call("POST", "/api/project/open", {"projectPath": live})
project = live
time.sleep(2.0)  # the start-up analysis ends
for fn in (read_socket, read_stream):
    threading.Thread(target=fn, daemon=True).start()
time.sleep(1.0)
run = time.time_ns()
with open(os.path.join(live, "events.jsonl"), "a") as ev:
    for i in range(200):
        ev.write(json.dumps({"schemaVersion": "veld.events.v1", "op": "bench.tick", "eventId": f"e{run}-{i}",
                             "ts": datetime.now(timezone.utc).isoformat().replace("+00:00", "Z")}) + "\n")
        ev.flush()
        time.sleep(0.02)
time.sleep(3.0)
both = [k for k in direct if k in relayed]
d = statistics.median(direct[k] for k in both) if both else float("nan")
r = statistics.median(relayed[k] for k in both) if both else float("nan")
print(f"events seen by both: {len(both)}; daemon fan-out to a socket client: median {d*1000:.2f} ms; "
      f"to the browser's stream: median {r*1000:.2f} ms; ratio {r/d:.2f}x (goal <= 2x)")

smalls = [os.path.join(work, f"small-{i}") for i in range(8)]
for p in smalls:
    call("POST", "/api/projects", {"path": p})
    call("POST", "/api/project/open", {"projectPath": p})
    call("GET", "/api/outline?projectPath=" + p)
time.sleep(1.0)
after = rss(zpid)
print(f"zarnod resident memory: {idle/1024:.1f} MiB idle, {after/1024:.1f} MiB with 10 projects open "
      f"(the large one's story and findings index held for its pages)")
PY
