#!/usr/bin/env bash
# A whole table read through the daemon: a generated 60-scene screenplay with
# 1,200 spoken lines (840 dialogue lines among six characters, 360 action lines
# for the narrator), parsed, composed and cast by zarno-tools, then
# `oru.workflow.run` of "generate-table-read" (wait true) over standard
# input/output, against a local fake speech service (bench/media_bench.py,
# 127.0.0.1 only) that answers every line at once with the same 1-second MP3.
#
# Floor, measured in the same round on the same machine: the fake's own service
# time for the calls the read made, plus one ffmpeg concatenation (-c copy) of
# the same 1,200 clips into one file. Peak memory: the daemon's maximum resident
# set (GNU time) against the total size of the audio it joined.
#
#   bench/media_bench.sh [build dir] [rounds]
#
# The build dir must have zarno-oru and zarno-tools built. Medians over the rounds.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
rounds=${2:-3}
oru=$build/src/zarno-oru
tools=$build/src/zarno-tools
for t in "$oru" "$tools"; do
  [[ -x $t ]] || { echo "missing $t (build zarno-oru zarno-tools)" >&2; exit 1; }
done
for t in /usr/bin/time ffmpeg ffprobe jq curl python3; do
  command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }
done

work=$(mktemp -d)
fake_pid=""
cleanup() { [[ -n $fake_pid ]] && kill "$fake_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

# The clip every line gets: one second of tone, MP3 as a speech service sends it.
clip=$work/clip.mp3
ffmpeg -v error -nostdin -f lavfi -i sine=frequency=440:duration=1 -ac 1 -ar 22050 -b:a 64k "$clip"
clip_bytes=$(stat -c %s "$clip")

# The screenplay: per scene 14 dialogue lines and 6 action lines.
names=(ADA BRAM CLEO DARIUS EDIE FINN)
{
  printf 'Title: The Long Read\n\n'
  for s in $(seq 1 60); do
    printf 'INT. ROOM %d - DAY\n\n' "$s"
    for l in $(seq 1 20); do
      case $((l % 10)) in
        1|4|7) printf 'The room holds still for line %d of scene %d.\n\n' "$l" "$s" ;;
        *) printf '%s\nLine %d of scene %d, spoken plainly to keep the reading steady.\n\n' \
             "${names[$(((s + l) % 6))]}" "$l" "$s" ;;
      esac
    done
  done
} >"$work/script.fountain"

export HOME=$work/home XDG_CONFIG_HOME=$work/config
mkdir -p "$HOME" "$XDG_CONFIG_HOME/zarno"
# Every hosted default on a closed loopback port; no offline fallback.
closed=http://127.0.0.1:9
for p in VOICEBOX KITTENTTS ELEVENLABS SONRA OPENAI; do export "ZARNO_TTS_${p}_ENDPOINT=$closed"; done
for p in OPENAI GEMINI NANOBANANA; do export "ZARNO_IMAGE_${p}_ENDPOINT=$closed"; done
export ZARNO_EDGE_TTS_BIN=$work/no-edge-tts ZARNO_TTS_OFFLINE_FALLBACK=0 ZARNO_STORAGE_API_KEY="" ZARNO_STORAGE_ENDPOINT=$closed

python3 "$here/media_bench.py" "$clip" "$work/port" &
fake_pid=$!
for _ in $(seq 1 100); do [[ -s $work/port ]] && break; sleep 0.05; done
fake=http://127.0.0.1:$(cat "$work/port")
cat >"$XDG_CONFIG_HOME/zarno/voices.json" <<JSON
{"profiles": {
  "bench-voice": {"provider": "voicebox", "providerVoiceId": "v", "endpoint": "$fake", "voiceName": "Bench", "language": "en"},
  "bench-narrator": {"provider": "voicebox", "providerVoiceId": "n", "endpoint": "$fake", "voiceName": "Narrator", "language": "en"}}}
JSON

project=$work/project
"$tools" parser parse "$work/script.fountain" "$project" >/dev/null 2>&1
"$tools" composition build "$project" >/dev/null
for id in $(jq -r '.story.characters[].id' "$project/story/story.json"); do
  "$tools" cast set "$project" "$id" bench-voice >/dev/null
done
"$tools" cast narrator "$project" bench-narrator >/dev/null
lines=$(jq '[.segments[].events[] | select(.elementType == "dialogue" or .elementType == "action")] | length' "$project/composition.json")
events=$(jq '[.segments[].events[]] | length' "$project/composition.json")

# The floor's concatenation list: the same clip once per spoken line.
for _ in $(seq 1 "$lines"); do printf "file '%s'\n" "$clip"; done >"$work/concat.txt"

median() { sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
service() { curl -s "$fake/stats" | jq .serviceSeconds; }
request='{"id":1,"method":"oru.workflow.run","params":{"workflowId":"generate-table-read","wait":true}}'
: >"$work/read.txt"; : >"$work/floor.txt"; : >"$work/rss.txt"; : >"$work/ratio.txt"
for r in $(seq 1 "$rounds"); do
  before=$(service)
  # The stop request is read only after the waited run has answered (a
  # client's requests run one after another); the daemon keeps running when
  # its standard input merely ends.
  printf '%s\n%s\n' "$request" '{"id":2,"method":"oru.stop"}' | /usr/bin/time -f '%e %M' -o "$work/time.txt" \
    "$oru" daemon --project "$project" --run-on-start=false --zarno-tools-path "$tools" \
    >"$work/out.txt" 2>"$work/err.txt"
  after=$(service)
  answer=$(grep -m1 '"id":1,' "$work/out.txt" || true)
  status=$(jq -r '.result.status // "none"' <<<"$answer")
  [[ $status == completed ]] || { echo "round $r: table read $status" >&2; tail -5 "$work/err.txt" >&2; exit 1; }
  mix=$(jq -r '.result.blackboard.full_mix_path' <<<"$answer")
  read -r wall rss_kb <"$work/time.txt"
  /usr/bin/time -f '%e' -o "$work/ctime.txt" \
    ffmpeg -v error -nostdin -y -f concat -safe 0 -i "$work/concat.txt" -c copy "$work/concat.mp3"
  concat=$(cat "$work/ctime.txt")
  floor=$(awk -v a="$after" -v b="$before" -v c="$concat" 'BEGIN {printf "%.3f", a - b + c}')
  echo "$wall" >>"$work/read.txt"
  echo "$floor" >>"$work/floor.txt"
  echo "$rss_kb" >>"$work/rss.txt"
  awk -v w="$wall" -v f="$floor" 'BEGIN {printf "%.2f\n", w / f}' >>"$work/ratio.txt"
  echo "round $r: read ${wall}s, floor ${floor}s (service $(awk -v a="$after" -v b="$before" 'BEGIN {printf "%.3f", a - b}')s + concat ${concat}s), peak RSS ${rss_kb} KiB" >&2
done

audio=$((lines * clip_bytes))
mix_seconds=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$mix")
rss=$(median <"$work/rss.txt")
echo "events: $events, spoken lines: $lines, clip: $clip_bytes bytes, total audio: $audio bytes, full mix: $(stat -c %s "$mix") bytes, ${mix_seconds}s"
echo "table read (wall, median of $rounds): $(median <"$work/read.txt") s"
echo "floor (fake service time + one ffmpeg concat, median): $(median <"$work/floor.txt") s"
echo "ratio (median of per-round ratios): $(median <"$work/ratio.txt")x (goal <= 1.5x)"
echo "peak RSS of the daemon (median): ${rss} KiB = $(awk -v r="$rss" -v a="$audio" 'BEGIN {printf "%.1f", r * 1024 / a}')x the total audio"
