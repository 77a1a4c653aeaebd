#!/usr/bin/env bash
# What orvalis costs while it idles: the tray up (on a virtual X server with
# a tray host) and nothing playing, beside `orvalis --headless` idling the
# same way. The simulated library player runs, stopped, so the monitor polls
# it as it would a real one. Over the window: the CPU share of one core
# (every thread's run time in ns from /proc/PID/task/*/schedstat over the
# wall time: clock ticks are too coarse at this level) and the wake-ups per
# second (voluntary context switches from /proc/PID/task/*/status), in all
# and per thread. Each poll of the library player (every 0.2 s by default)
# wakes the monitor twice: its timer, and the player's answer. A third run disables orvalis from its menu, so nothing
# polls the library player: what the face itself costs.
#
# Usage: bench/app/tray_idle.sh [BUILD_DIR] [SECONDS]   (default build, 60)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
seconds=${2:-60}
orvalis="$build/tools/orvalis/orvalis"
sim="$build/tools/orvalis-sim-player/orvalis-sim-player"
for b in "$orvalis" "$sim"; do [ -x "$b" ] || { echo "tray_idle: no $b (build first)" >&2; exit 2; }; done
for tool in Xvfb trayer xdotool python3; do
  command -v "$tool" >/dev/null || { echo "tray_idle: $tool is not installed" >&2; exit 2; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work XDG_CONFIG_HOME=$work/cfg XDG_DOCUMENTS_DIR=$work/doc XDG_RUNTIME_DIR=$work/run
mkdir -p "$work/cfg/orvalis" "$work/doc" "$work/run" && chmod 700 "$work/run"
echo '{"Orvalis_BufferSize": 32}' >"$work/cfg/orvalis/defaults.json"
fail() { echo "tray_idle: $*" >&2; exit 1; }
. tests/support/desktop.sh

echo '{"tracks":[{"path":"a.wav","name":"A","album":"B","trackNumber":1,"kind":"WAV audio file","duration":60,"finish":60}]}' \
  >"$work/lib.json"
"$sim" --library-json "$work/lib.json" >"$work/sim.out" 2>&1 &
pids+=($!)
within 10 "$sim" status || fail "the simulated library player did not start"

start_desktop 640x480
pids+=($(jobs -p))
# Only the runs that are to have one get the display.
display=$DISPLAY
unset DISPLAY

# Samples a process: prints "ticks" then one "tid name voluntary" per thread.
sample() {
  local pid=$1
  cat /proc/"$pid"/task/*/schedstat | awk '{ ns += $1 } END { printf "%d\n", ns }'
  for task in /proc/"$pid"/task/*; do
    printf '%s %s %s\n' "${task##*/}" "$(tr ' ' '_' <"$task/comm")" \
      "$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status")"
  done
}

# Disables orvalis from its menu: nothing polls then, only the face is left.
disable() {
  local icon
  icon=$(DISPLAY=$display xdotool search --class orvalis | head -n 1)
  eval "$(DISPLAY=$display xdotool getwindowgeometry --shell "$icon")"
  DISPLAY=$display xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
  sleep 1
  DISPLAY=$display xdotool key Down Return
  sleep 1
}

# Runs orvalis with the arguments (after "--disable": disabled from the
# menu first), lets it settle, measures the window.
measure() {
  local label=$1; shift
  local disabled=0
  if [ "$1" = "--disable" ]; then disabled=1; shift; fi
  : >"$work/out"
  env "$@" >"$work/out" 2>"$work/err" &
  local pid=$!
  pids+=($pid)
  within 30 grep -q "running" "$work/out" || { echo "tray_idle: $label did not start" >&2; cat "$work/err" >&2; exit 1; }
  # Past the launch and its delayed work (the launch event goes after 5 s).
  sleep 8
  [ $disabled -eq 0 ] || disable
  sample "$pid" >"$work/before"
  local t0 t1
  t0=$(date +%s.%N)
  sleep "$seconds"
  sample "$pid" >"$work/after"
  t1=$(date +%s.%N)
  kill -TERM "$pid"
  wait "$pid" || true
  python3 - "$label" "$work/before" "$work/after" "$t0" "$t1" <<'EOF'
import sys
label, before, after, t0, t1 = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5])
def read(path):
    lines = open(path).read().split("\n")
    threads = {}
    for line in lines[1:]:
        if line.strip():
            tid, name, count = line.split()
            threads[tid] = (name, int(count))
    return int(lines[0]), threads
c0, b = read(before)
c1, a = read(after)
wall = t1 - t0
total = 0
per = {}
for tid, (name, count) in a.items():
    woke = count - b.get(tid, (name, 0))[1]
    total += woke
    per[name] = per.get(name, 0) + woke
print(f"{label}: CPU {100 * (c1 - c0) / 1e9 / wall:.3f} % of one core, {total / wall:.2f} wake-ups/s over {wall:.0f} s")
for name, woke in sorted(per.items(), key=lambda kv: -kv[1]):
    if woke:
        print(f"    {name.replace('_', ' ')}: {woke / wall:.2f}/s")
EOF
}

echo "tray_idle: ${seconds} s each, nothing playing, the library player stopped"
measure "orvalis (tray)" DISPLAY="$display" "$orvalis"
measure "orvalis --headless" -u DISPLAY "$orvalis" --headless
measure "orvalis (tray), disabled from its menu" --disable DISPLAY="$display" "$orvalis"
echo "(targets for the tray: under 0.1 % of one core, at most a few wake-ups a second)"
