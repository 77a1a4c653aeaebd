#!/usr/bin/env bash
# CPU share of orvalis-play beside Debian's mpd, each playing the same file in
# real time: 44.1 kHz/24 upsampled to 192 kHz (SoX VHQ / soxr "very high"),
# and 96 kHz/24 untouched. The share is the time on a CPU over the playback
# divided by its wall time, from each thread's /proc schedstat (exact to the
# nanosecond; utime and stime are sampled at the timer tick, which misjudges
# a thread that wakes hundreds of times a second for microseconds). orvalis-play plays with --discard:
# its simulated device drops what it receives, as hardware takes it, so no
# capture and no check run (mpd's null output does as little). It reads a
# track into its chain buffer within the first second; so its share is every
# other thread's whole life plus the main thread's time during playback,
# from the moment the track starts until a second before it ends. Two
# columns: with the simulated device's I/O thread (its clock, the player's
# I/O callback and the copy a device makes), which the target is judged on,
# and without it.
#
# Usage: bench/player/cpu_share.sh [BUILD_DIR] [SECONDS]   (default build, 30)
# Needs sox, mpd and mpc (apt-get install -y mpd mpc).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
seconds=${2:-30}
play="$build/tools/orvalis-play/orvalis-play"
[ -x "$play" ] || { echo "cpu_share: no $play (build first)" >&2; exit 2; }
for tool in sox mpd mpc; do
  command -v "$tool" >/dev/null || { echo "cpu_share: $tool is not installed" >&2; exit 2; }
done

work=$(mktemp -d)
# The players start inside $(...) subshells: their ids go to a file.
cleanup() {
  if [ -f "$work/pids" ]; then
    while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$work/pids"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

window=$((seconds - 1))

mkdir -p "$work/music"
sox -n -r 44100 -b 24 -c 2 "$work/music/cd.flac" synth "$seconds" pinknoise vol 0.5
sox -n -r 96000 -b 24 -c 2 "$work/music/hires.flac" synth "$seconds" pinknoise vol 0.5

# The bench's DAC (share-dac.json): integer only, 16 and 24 bits, up to
# 192 kHz, so that forced upsampling lands where mpd is told to.
devices=$PWD/bench/player/share-dac.json

cpu_ns() {  # time on a CPU of a thread, in ns, from its schedstat
  awk '{ print $1 }' "$1/schedstat" 2>/dev/null || echo 0
}
process_ns() {  # the same summed over the threads of a process
  local task sum=0
  for task in /proc/"$1"/task/*; do sum=$((sum + $(cpu_ns "$task"))); done
  echo "$sum"
}
# A thread's time on a CPU over its life and how many times it ran (its
# wake-ups), to stderr.
show_thread() {  # TASK_DIR NS
  printf '  thread %-16s %8.1f ms %7d runs\n' "$(cat "$1/comm")" "$(awk -v t="$2" 'BEGIN { print t / 1e6 }')" \
    "$(awk '{ print $3 }' "$1/schedstat" 2>/dev/null || echo 0)" >&2
}
now() { date +%s.%N; }
share() {  # NS WALL_S; prints "share% cpu_s wall_s"
  awk -v c="$1" -v w="$2" 'BEGIN { printf "%.2f %.2f %.2f", 100 * c / 1e9 / w, c / 1e9, w }'
}
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { print b - a }'; }
rss() {  # PID; prints "rss_MB peak_MB": resident now (a second before the end) and at most
  awk '/^VmRSS/ { r = $2 } /^VmHWM/ { h = $2 } END { printf "%.0f %.0f", r / 1024, h / 1024 }' "/proc/$1/status"
}

# Waits until a line matching PATTERN appears in FILE (at most 30 s).
wait_for() {
  local file=$1 pattern=$2 i
  for ((i = 0; i < 3000; i++)); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.01
  done
  echo "cpu_share: timed out waiting for '$pattern' in $file" >&2
  return 1
}

orvalis() {  # FILE [--set ...]; prints the measurement
  local file=$1 pid t0 m0 m1 others=0 device=0 task t
  shift
  ORVALIS_DEVICES="$devices" "$play" --discard --device share-dac "$@" "$file" >"$work/play.log" 2>&1 &
  pid=$!
  echo "$pid" >>"$work/pids"
  wait_for "$work/play.log" "(started)"
  m0=$(cpu_ns "/proc/$pid/task/$pid"); t0=$(now)
  sleep "$window"
  m1=$(cpu_ns "/proc/$pid/task/$pid")
  for task in /proc/"$pid"/task/*; do
    [ "${task##*/}" = "$pid" ] && continue
    t=$(cpu_ns "$task")
    others=$((others + t))
    # On hardware the device's I/O thread is the driver's work.
    [ "$(cat "$task/comm")" = "Simulated I/O" ] && device=$t
    [ "$t" -gt 0 ] && show_thread "$task" "$t"
  done
  local wall
  wall=$(since "$t0")
  echo "$(share $((m1 - m0 + others)) "$wall") $(share $((m1 - m0 + others - device)) "$wall" | cut -d' ' -f1) $(rss "$pid")"
  grep -o "device: .*" "$work/play.log" | head -1 | sed 's/^/  /' >&2
  wait "$pid" || true
}

mpd_play() {  # FILE [AUDIO_OUTPUT_FORMAT]; prints the measurement
  local file=$1 format=${2:-} dir="$work/mpd-$RANDOM" pid result c0 t0 i
  mkdir -p "$dir"
  {
    echo "music_directory \"$work/music\""
    echo "db_file \"$dir/db\""
    echo "log_file \"$dir/log\""
    echo "pid_file \"$dir/pid\""
    echo "state_file \"$dir/state\""
    echo "bind_to_address \"$dir/socket\""
    echo "auto_update \"no\""
    echo "log_level \"verbose\""
    echo 'resampler {'
    echo '  plugin "soxr"'
    echo '  quality "very high"'
    echo '}'
    [ -n "$format" ] && echo "audio_output_format \"$format\""
    echo 'audio_output {'
    echo '  type "null"'
    echo '  name "null"'
    echo '  mixer_type "none"'
    echo '}'
  } >"$dir/mpd.conf"
  mpd --no-daemon "$dir/mpd.conf" >"$dir/stdout" 2>&1 &
  pid=$!
  echo "$pid" >>"$work/pids"
  for ((i = 0; i < 100; i++)); do [ -S "$dir/socket" ] && break; sleep 0.1; done
  export MPD_HOST="$dir/socket"
  mpc -q update --wait
  mpc -q add "$file"
  c0=$(process_ns "$pid"); t0=$(now)
  mpc -q play
  sleep "$window"
  result="$(share $(($(process_ns "$pid") - c0)) "$(since "$t0")") - $(rss "$pid")"
  # Over its whole life: the main thread's includes the start-up and the
  # scan of the music folder, which the share above leaves out.
  for task in /proc/"$pid"/task/*; do show_thread "$task" "$(cpu_ns "$task")"; done
  mpc status | sed -n 2p | sed 's/^/  /' >&2
  grep -i "192000\|96000" "$dir/log" | tail -2 | sed 's/^/  mpd: /' >&2
  mpc -q stop
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  unset MPD_HOST
  echo "$result"
}

upsample=(--set _ForcedUpsampling=true --set _POW2Upsampling=false
          --set "_SRCStrategy=SoX 14.3.2 VHQ Linear" --set "_DitherStrategy=Triangular High Pass Dither")

echo "load before: $(uptime)"
echo "cores: $(nproc)"
rows=()
rows+=("orvalis-play|44.1k/24 -> 192k/24 SoX VHQ|$(orvalis "$work/music/cd.flac" "${upsample[@]}")")
rows+=("mpd $(mpd --version | head -1 | awk '{print $4}')|44.1k/24 -> 192k/24 soxr very high|$(mpd_play cd.flac 192000:24:2)")
rows+=("orvalis-play|96k/24 bit-perfect|$(orvalis "$work/music/hires.flac")")
rows+=("mpd $(mpd --version | head -1 | awk '{print $4}')|96k/24 as is|$(mpd_play hires.flac)")
echo "load after: $(uptime)"
echo
printf '%-14s %-36s %8s %8s %8s %18s %7s %8s\n' player case "CPU %" "CPU s" "wall s" "CPU % w/o device" "RSS MB" "peak MB"
for row in "${rows[@]}"; do
  IFS='|' read -r who what m <<<"$row"
  read -r share cpu wall bare rss peak <<<"$m"
  printf '%-14s %-36s %8s %8s %8s %18s %7s %8s\n' "$who" "$what" "$share" "$cpu" "$wall" "$bare" "$rss" "$peak"
done
echo "(CPU % is of one core, over the first ${window} s of ${seconds} s of playback;"
echo " 'w/o device': less the simulated device's I/O thread)"
echo "The target (below mpd) is judged on 'CPU %': the device's I/O thread included, as a real"
echo "device thread would run it, with its output discarded (no capture, no check)."
