#!/usr/bin/env bash
# CPU share of orvalis --headless following mpv (with mpv-mpris, --ao=null)
# through a 16/44.1 track at the default 0.2-s polling, against mpv alone
# playing the same track, both in real time on a session bus of their own.
# The share is utime+stime over the window divided by its wall time, from
# /proc/PID/stat; mpv's own share is given in both runs.
#
# Usage: bench/scripting/follow_mpv_cpu.sh [BUILD_DIR] [SECONDS]   (default build, 30)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
seconds=${2:-30}
orvalis="$build/tools/orvalis/orvalis"
[ -x "$orvalis" ] || { echo "follow_mpv_cpu: no $orvalis (build first)" >&2; exit 2; }
for t in mpv sox dbus-run-session; do
  command -v "$t" > /dev/null || { echo "follow_mpv_cpu: $t is not installed (scripts/setup)" >&2; exit 2; }
done
[ -f /usr/lib/mpv-mpris/mpris.so ] || { echo "follow_mpv_cpu: mpv-mpris is not installed" >&2; exit 2; }
if [ -z "${ORVALIS_BENCH_BUS:-}" ]; then
  export ORVALIS_BENCH_BUS=1
  exec dbus-run-session -- bash "$0" "$@"
fi

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
export HOME=$work XDG_CONFIG_HOME=$work/cfg XDG_DOCUMENTS_DIR=$work/doc XDG_RUNTIME_DIR=$work/run XDG_MUSIC_DIR=$work
mkdir -p "$work/cfg" "$work/doc" "$work/run" && chmod 700 "$work/run"
hz=$(getconf CLK_TCK)
window=$((seconds - 5))
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
now() { date +%s.%N; }
share() { awk -v c="$1" -v w="$2" -v hz="$hz" 'BEGIN { printf "%.3f", 100 * c / hz / w }'; }
sox -n -r 44100 -b 16 -c 2 "$work/a.flac" synth "$seconds" pinknoise vol 0.5

start_mpv() {
  mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --idle=yes --no-terminal --pause \
      "$work/a.flac" > /dev/null 2>&1 &
  mpvpid=$!
  pids+=($mpvpid)
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.mpris.MediaPlayer2.mpv /org/mpris/MediaPlayer2 \
        org.freedesktop.DBus.Peer.Ping > /dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "follow_mpv_cpu: mpv did not appear on the bus" >&2; exit 1
}
play() {
  dbus-send --session --print-reply --dest=org.mpris.MediaPlayer2.mpv /org/mpris/MediaPlayer2 \
      org.mpris.MediaPlayer2.Player.Play > /dev/null
}
# "orvalis% mpv%" over the window (orvalis% empty without it).
measure() {
  local o0=0 o1=0 m0 m1 t0 wall
  [ -n "${orv:-}" ] && o0=$(ticks "$orv")
  m0=$(ticks "$mpvpid"); t0=$(now)
  sleep "$window"
  [ -n "${orv:-}" ] && o1=$(ticks "$orv")
  m1=$(ticks "$mpvpid")
  wall=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')
  echo "$(share $((o1 - o0)) "$wall") $(share $((m1 - m0)) "$wall")"
}

start_mpv
"$orvalis" --headless > "$work/orv.out" 2>&1 &
orv=$!
pids+=($orv)
for _ in $(seq 100); do grep -q running "$work/orv.out" && break; sleep 0.05; done
sleep 1
play
for _ in $(seq 100); do grep -q "Track started\|Seek to" "$work/orv.out" && break; sleep 0.1; done
grep -q "Track started\|Seek to" "$work/orv.out" || { echo "follow_mpv_cpu: orvalis is not following mpv" >&2; cat "$work/orv.out" >&2; exit 1; }
read -r follow mpvFollowed <<<"$(measure)"
kill -TERM "$orv"; wait "$orv" || true
unset orv
kill "$mpvpid"; wait "$mpvpid" 2>/dev/null || true

start_mpv
play
sleep 1
read -r _ mpvAlone <<<"$(measure)"

echo "cores: $(nproc); load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-40s %8s\n' "case" "CPU %"
printf '%-40s %8s\n' "orvalis --headless following mpv" "$follow"
printf '%-40s %8s\n' "  mpv while followed (muted, seeked)" "$mpvFollowed"
printf '%-40s %8s\n' "mpv alone, same file" "$mpvAlone"
echo "(CPU % of one core over ${window} s of ${seconds} s of 16/44.1 playback, polling every 0.2 s)"
