#!/usr/bin/env bash
# The player's speed and memory figures in one run, each beside its
# reference, with the load before and after: whole-process CPU beside mpd
# (cpu_share.sh), the SoX converter against raw soxr, integer conversion and
# dither at 192 kHz, the I/O callback against a memcpy of its slot, the
# chain buffer pool's memory, the fast clock at 44.1, 96 and 192 kHz, and
# the system calls of each thread while playing.
#
# Usage: bench/player/figures.sh [BUILD_DIR] [SECONDS]   (a Release build; default build, 30)
# Needs sox, mpd, mpc, strace and python3.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
seconds=${2:-30}
play="$build/tools/orvalis-play/orvalis-play"
for tool in sox strace python3; do
  command -v "$tool" >/dev/null || { echo "figures: $tool is not installed" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR"

# The DAC cpu_share.sh plays to: integer formats up to 192 kHz.
devices=$PWD/bench/player/share-dac.json

echo "== load before: $(uptime)"
echo
echo "== whole process beside mpd"
bench/player/cpu_share.sh "$build" "$seconds"

json() {  # BENCH FILTER: the benchmarks' results as JSON
  "$1" --benchmark_filter="$2" --benchmark_format=json 2>/dev/null
}

echo
echo "== SoX converter against raw soxr (CPU time; the ratio is raw / ours, >= 0.95 wanted)"
json "$build/bench/processing/processing_bench" 'BM_(SoxSRC|RawSoxr)/' >"$work/sox.json"
python3 - "$work/sox.json" <<'EOF'
import json, sys
b = {r["name"]: r for r in json.load(open(sys.argv[1]))["benchmarks"]}
for name, r in b.items():
    if not name.startswith("BM_SoxSRC/"): continue
    raw = b.get(name.replace("BM_SoxSRC", "BM_RawSoxr"))
    if raw: print(f"  {name[10:]:>24}  ours {r['real_time']:.3g} {r['time_unit']}  raw {raw['real_time']:.3g}  ratio {raw['real_time'] / r['real_time']:.3f}")
EOF

echo
echo "== conversion at 192 kHz, times real time (layout: 0 S16, 1 24-packed, 2 24-in-32, 3 S32, 4 float32;"
echo "   dither: 0 none, 1 platform TPDF, 2 platform noise-shaped, 3 own TPDF)"
json "$build/bench/processing/processing_bench" 'BM_Convert/' >"$work/convert.json"
python3 - "$work/convert.json" <<'EOF'
import json, sys
for r in json.load(open(sys.argv[1]))["benchmarks"]:
    print(f"  {r['name'][11:]:>36}  {r['rt']:8.0f}x")
EOF

echo
echo "== I/O callback per 512-frame cycle against a memcpy of the slot"
json "$build/bench/preout/preout_bench" 'BM_(IOCallback|MemcpyOf)' >"$work/io.json"
python3 - "$work/io.json" <<'EOF'
import json, sys
for r in json.load(open(sys.argv[1]))["benchmarks"]:
    ns = r.get("ns_per_cycle", r["real_time"])
    print(f"  {r['name']:>44}  {ns:7.1f} ns")
EOF

echo
echo "== chain buffer pool memory"
json "$build/bench/records/records_bench" 'BM_Pool' >"$work/pool.json"
python3 - "$work/pool.json" <<'EOF'
import json, sys
for r in json.load(open(sys.argv[1]))["benchmarks"]:
    counters = {k: v for k, v in r.items() if k.endswith("_MB") or k == "lent"}
    print(f"  {r['name']:>36}  " + "  ".join(f"{k} {v:.1f}" for k, v in counters.items()))
EOF

echo
echo "== --fast (K = 8), 20-s files, captured and checked"
for rate in 44100 96000 192000; do
  sox -n -r "$rate" -b 24 -c 2 "$work/fast-$rate.flac" synth 20 pinknoise vol 0.5
  verdict=$(ORVALIS_DEVICES="$devices" "$play" --fast --capture "$work/fast.wav" "$work/fast-$rate.flac" 2>&1 | grep -E "BIT-PERFECT|bit-perfect|ran out" | head -1 || true)
  echo "  $rate Hz: ${verdict:-no verdict}"
done

echo
echo "== system calls per second while playing (44.1 -> 192 kHz, 20 s after the start)"
sox -n -r 44100 -b 24 -c 2 "$work/calls.flac" synth 40 pinknoise vol 0.5
ORVALIS_DEVICES="$devices" "$play" --discard --set _ForcedUpsampling=true --set _POW2Upsampling=false \
  --set "_SRCStrategy=SoX 14.3.2 VHQ Linear" --set "_DitherStrategy=Triangular High Pass Dither" \
  "$work/calls.flac" >"$work/calls.log" 2>&1 &
pid=$!
sleep 5
for task in /proc/"$pid"/task/*; do echo "${task##*/} $(cat "$task/comm")"; done >"$work/names"
timeout -s INT 20 strace -f -qq -p "$pid" -o "$work/strace" 2>/dev/null || true
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
python3 - "$work/strace" "$work/names" <<'EOF'
import collections, re, sys
comm = dict(line.rstrip("\n").split(" ", 1) for line in open(sys.argv[2]) if " " in line)
calls = collections.Counter(); names = collections.defaultdict(collections.Counter)
for line in open(sys.argv[1]):
    m = re.match(r"(\d+)\s+(?:<\.\.\. )?(\w+)", line)
    if not m or "resumed>" in line: continue
    calls[m.group(1)] += 1; names[m.group(1)][m.group(2)] += 1
total = sum(calls.values())
print(f"  all threads: {total / 20:.1f}/s")
for tid, n in calls.most_common(6):
    top = ", ".join(f"{k} {v / 20:.1f}" for k, v in names[tid].most_common(3))
    print(f"  {comm.get(tid, tid):>16}: {n / 20:.1f}/s ({top})")
EOF
echo
echo "== load after: $(uptime)"
