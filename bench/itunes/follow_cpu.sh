#!/usr/bin/env bash
# CPU share of orvalis --headless following the simulated library player
# through a bit-perfect 16/44.1 album at the default 0.2-s polling, beside
# orvalis-play playing the same file, both in real time; the monitor
# thread's own share apart ("iTunes Monitor"); and the time from the
# library player's play to Orvalis starting the device (its log's stamp).
# The share is the CPU time over the window divided by its wall time, from
# each thread's /proc/PID/task/TID/schedstat (nanoseconds, where the ticks of
# /proc/PID/stat would charge the monitor's short wake-ups by chance).
#
# Usage: bench/itunes/follow_cpu.sh [BUILD_DIR] [SECONDS]   (default build, 30)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
seconds=${2:-30}
orvalis="$build/tools/orvalis/orvalis"
sim="$build/tools/orvalis-sim-player/orvalis-sim-player"
play="$build/tools/orvalis-play/orvalis-play"
for b in "$orvalis" "$sim" "$play"; do [ -x "$b" ] || { echo "follow_cpu: no $b (build first)" >&2; exit 2; }; done
command -v sox >/dev/null || { echo "follow_cpu: sox is not installed" >&2; exit 2; }

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
export HOME=$work XDG_CONFIG_HOME=$work/cfg XDG_DOCUMENTS_DIR=$work/doc XDG_RUNTIME_DIR=$work/run
mkdir -p "$work/cfg" "$work/doc" "$work/run" && chmod 700 "$work/run"
window=$((seconds - 4))
# Nanoseconds on the CPU: of one thread, or of every thread of a process.
cpu_ns() { awk '{ s += $1 } END { printf "%.0f", s }' "$@"; }
now() { date +%s.%N; }
share() { awk -v c="$1" -v w="$2" 'BEGIN { printf "%.3f", 100 * c / 1e9 / w }'; }

sox -n -r 44100 -b 16 -c 2 "$work/a.wav" synth "$seconds" pinknoise vol 0.5
dur=$(soxi -D "$work/a.wav")
echo "{\"tracks\":[{\"path\":\"a.wav\",\"name\":\"A\",\"album\":\"B\",\"trackNumber\":1,\"kind\":\"WAV audio file\",\"duration\":$dur,\"finish\":$dur}]}" >"$work/lib.json"

# Every thread's CPU time over the window, the monitor's apart.
measure() {  # PID; prints "process% monitor%"
  local pid=$1 t0 p0 p1 m0 m1 task wall
  m0=0; m1=0
  p0=$(cpu_ns /proc/"$pid"/task/*/schedstat); t0=$(now)
  for task in /proc/"$pid"/task/*; do [ "$(cat "$task/comm")" = "iTunes Monitor" ] && m0=$(cpu_ns "$task/schedstat"); done
  sleep "$window"
  p1=$(cpu_ns /proc/"$pid"/task/*/schedstat)
  for task in /proc/"$pid"/task/*; do [ "$(cat "$task/comm")" = "iTunes Monitor" ] && m1=$(cpu_ns "$task/schedstat"); done
  wall=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')
  echo "$(share $((p1 - p0)) "$wall") $(share $((m1 - m0)) "$wall")"
}

"$sim" --library-json "$work/lib.json" >"$work/sim.out" 2>&1 &
pids+=($!)
sleep 0.5
"$orvalis" --headless >"$work/orv.out" 2>&1 &
orv=$!
pids+=($orv)
for _ in $(seq 100); do grep -q running "$work/orv.out" && break; sleep 0.05; done
sleep 1
played=$(date +%s.%N)
"$sim" play 1 >/dev/null
for _ in $(seq 200); do grep -q "Starting file" "$work/doc/Orvalis.log" 2>/dev/null && break; sleep 0.01; done
started=$(grep -m1 "Starting file" "$work/doc/Orvalis.log" | sed 's/^\[\([^]]*\)\].*/\1/')
latency=$(python3 -c "
import datetime,sys
s=datetime.datetime.strptime('$started','%Y-%m-%d %H:%M:%S:%f').replace(tzinfo=datetime.timezone.utc)
print('%.3f' % (s.timestamp()-$played))")
sleep 1
read -r follow monitor <<<"$(measure "$orv")"
kill -TERM "$orv"; wait "$orv" || true

"$play" "$work/a.wav" >"$work/play.out" 2>&1 &
pl=$!
pids+=($pl)
for _ in $(seq 100); do grep -q "(started)" "$work/play.out" && break; sleep 0.05; done
sleep 1
read -r playing _ <<<"$(measure "$pl")"
wait "$pl" || true

echo "cores: $(nproc); load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-36s %8s\n' "case" "CPU %"
printf '%-36s %8s\n' "orvalis --headless following" "$follow"
printf '%-36s %8s\n' "  its monitor thread" "$monitor"
printf '%-36s %8s\n' "orvalis-play, same file" "$playing"
echo "(CPU % of one core over ${window} s of ${seconds} s of 16/44.1 playback, polling every 0.2 s)"
echo "play in the library player -> Orvalis starts the device: ${latency} s (log stamp; wall clock)"
