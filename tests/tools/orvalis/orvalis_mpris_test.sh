#!/usr/bin/env bash
# orvalis --headless following a real MPRIS player (mpv with mpv-mpris;
# Audacious headless, or Strawberry on Qt's offscreen platform, each with a
# private sound server), driven through playerctl as a user would, on a
# private session bus, in a fresh HOME. The third argument picks the facade:
# the controller script (the default) or the object model ("bridge",
# _UseScriptingBridge on).
# Usage: orvalis_mpris_test.sh ORVALIS mpv|audacious|strawberry [controller|bridge]
set -u
orvalis=$1
player=$2
layer=${3:-controller}
case $layer in controller|bridge) ;; *) echo "unknown facade $layer" >&2; exit 2 ;; esac
skip() { echo "SKIP: $*"; exit 77; }

need() { command -v "$1" > /dev/null 2>&1 || skip "$1 is not installed (scripts/setup installs it)"; }
need dbus-run-session
need playerctl
need sox
need python3
case $player in
  mpv)
    need mpv
    mpris_plugin=/usr/lib/mpv-mpris/mpris.so
    [ -f "$mpris_plugin" ] || skip "mpv-mpris is not installed (scripts/setup installs it)"
    ;;
  audacious | strawberry)
    need "$player"
    need pulseaudio
    need pactl
    ;;
  *) echo "unknown player $player" >&2; exit 2 ;;
esac
# A private bus for this test alone.
if [ -z "${ORVALIS_MPRIS_TEST_BUS:-}" ]; then
  export ORVALIS_MPRIS_TEST_BUS=1
  exec dbus-run-session -- bash "$0" "$@"
fi

work=$(mktemp -d)
pids=()
groups=()
# Kills a player's process group and removes the shared memory its leader
# made (Strawberry's one-instance block survives a kill).
kill_group() {
  kill -9 -- "-$1" 2>/dev/null
  ipcs -m -p 2>/dev/null | awk -v p="$1" '$3 == p { print $1 }' | while read -r id; do ipcrm -m "$id"; done
}
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  for g in "${groups[@]}"; do kill_group "$g"; done
  [ -n "${KEEP:-}" ] || rm -rf "$work"; [ -n "${KEEP:-}" ] && echo "kept $work" >&2
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "  the player: $(pctl status) $(pctl metadata mpris:trackid) volume $(volume)" >&2
  [ -f "$out" ] && sed 's/^/  orvalis: /' "$out" >&2
  [ -f "$work/doc/Orvalis.log" ] && tail -40 "$work/doc/Orvalis.log" | sed 's/^/  log: /' >&2
  exit 1
}
export HOME=$work XDG_CONFIG_HOME=$work/cfg XDG_DOCUMENTS_DIR=$work/doc XDG_RUNTIME_DIR=$work/run TMPDIR=$work
export XDG_MUSIC_DIR=$work/Music XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
mkdir -p "$work/cfg" "$work/doc" "$work/run" "$work/Music/Cut" "$work/data" "$work/cache" && chmod 700 "$work/run"
small=(--set _BufferSize=32)
[ "$layer" = bridge ] && small+=(--set _UseScriptingBridge=true)
# Real time, as the players play.
speed=1
# Players that play through a sound server: its own stream is what orvalis
# mutes.
served=0
[ "$player" = mpv ] || served=1
if [ $served -eq 1 ]; then
  # A sound server of the test's own with a sink that plays into nothing,
  # so that the player has a stream of its own to mute.
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --disable-shm=yes \
      -L "module-null-sink sink_name=nowhere" -L "module-native-protocol-unix auth-anonymous=1" \
      > "$work/pulse.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do pactl info > /dev/null 2>&1 && break; sleep 0.05; done
  pactl info > /dev/null 2>&1 || fail "the sound server did not start"
fi

# Three tracks cut from one signal at arbitrary frames, tagged as one album;
# a name that needs percent-encoding in a URL.
sox -n -r 44100 -b 16 -c 2 "$work/full.wav" synth 27 sine 440 sine 661 gain -3 || fail "sox"
cuts=(0 352801 837907 1190700)
names=("1 a%.flac" "2 b.flac" "3 c.flac")
files=()
for i in 0 1 2; do
  len=$((cuts[i + 1] - cuts[i]))
  f="$work/Music/Cut/${names[i]}"
  sox "$work/full.wav" "$f" trim "${cuts[i]}s" "${len}s" || fail "sox trim"
  python3 - "$f" "$((i + 1))" <<'PY' || fail "tagging"
import subprocess, sys
path, number = sys.argv[1], sys.argv[2]
tmp = path + ".tmp.flac"
subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", path, "-c", "copy", "-metadata", "album=Cut",
                "-metadata", "track=" + number, "-metadata", "title=t" + number, tmp], check=True)
import os; os.replace(tmp, path)
PY
  files+=("$f")
done

pctl() { playerctl --player="$player_name" "$@" 2>/dev/null; }
status() { pctl status; }
volume() { pctl volume; }

launch_player() {
  case $player in
    mpv)
      player_name=mpv
      mpv --no-config --script="$mpris_plugin" --ao=null --idle=yes --no-terminal --pause \
          --speed="$speed" --volume=100 "$@" >> "$work/player.out" 2>&1 &
      pids+=($!)
      ;;
    audacious)
      player_name=audacious
      # Its own settings, fresh each time, so no playlist of an earlier run
      # comes back.
      rm -rf "$work/audacious"
      XDG_CONFIG_HOME=$work/audacious audacious -H >> "$work/player.out" 2>&1 &
      pids+=($!)
      ;;
    strawberry)
      player_name=strawberry
      # Fresh settings and collection each time; its sound straight to the
      # sound server, with a short buffer (its default of 4 s stalls each
      # new track on a sink that plays into nothing). Its own session, so
      # that its helpers go with it, and its own temporary folder, where it
      # keeps what makes it one instance: one killed leaves that behind,
      # and the next would hand its files to the dead one.
      rm -rf "$work/strawberry"
      mkdir -p "$work/strawberry/cfg/strawberry" "$work/strawberry/tmp"
      printf '[Backend]\noutput=pulsesink\nbufferduration=500\n' > "$work/strawberry/cfg/strawberry/strawberry.conf"
      local load=()
      [ $# -gt 0 ] && load=(-l "$@")
      XDG_CONFIG_HOME=$work/strawberry/cfg XDG_DATA_HOME=$work/strawberry/data XDG_CACHE_HOME=$work/strawberry/cache \
          TMPDIR=$work/strawberry/tmp QT_QPA_PLATFORM=offscreen setsid strawberry "${load[@]}" >> "$work/player.out" 2>&1 &
      pids+=($!)
      groups+=($!)
      ;;
  esac
  player_pid=${pids[-1]}
}
start_player() {
  # A player that dies before it reaches the bus (Strawberry, rarely, on a
  # loaded machine) is the player's fault, not what is checked here: it
  # is started again, twice at most.
  local attempt
  for attempt in 1 2 3; do
    launch_player "$@"
    for _ in $(seq 200); do
      pctl status > /dev/null && break
      kill -0 "$player_pid" 2>/dev/null || break
      sleep 0.05
    done
    pctl status > /dev/null && break
    kill -0 "$player_pid" 2>/dev/null && fail "the player did not appear on the bus"
    [ "$player" = strawberry ] && kill_group "$player_pid"
    wait "$player_pid"
    echo "the player died at its start (exit $?), attempt $attempt" | tee -a "$work/restarts.txt" >&2
  done
  pctl status > /dev/null || fail "the player did not appear on the bus"
  if [ "$player" = audacious ]; then
    XDG_CONFIG_HOME=$work/audacious audacious -e "$@" || fail "audacious -e"
    for _ in $(seq 100); do [ -n "$(pctl metadata xesam:url)" ] && break; pctl pause; sleep 0.05; done
    pctl volume 1
  fi
  if [ "$player" = strawberry ]; then
    # Its playlist is loaded in the background and it tells nothing of it
    # while stopped (its track list is always empty): started until it
    # names the first track, then paused at its start.
    if [ $# -gt 0 ]; then
      for _ in $(seq 100); do [ -n "$(pctl metadata xesam:url)" ] && break; pctl play; sleep 0.1; done
      [ -n "$(pctl metadata xesam:url)" ] || fail "strawberry did not load the files"
      pctl pause
      for _ in $(seq 100); do [ "$(status)" = Paused ] && break; sleep 0.05; done
      pctl position 0
    fi
    pctl volume 1
  fi
}
# The player's own stream on the sound server: "yes" when muted, "no", or
# "none" without one.
stream_mute() {
  pactl list sink-inputs | awk -v pid="$player_pid" '
    /^Sink Input/ { m = "" } /Mute:/ { m = $2 } /application.process.id/ { gsub(/"/, "", $3); if ($3 == pid) found = m }
    END { print found == "" ? "none" : found }'
}
# Waits until the player is silent (muted) or heard (unmuted), by the way
# orvalis mutes this player: its stream where the sound server has it, else
# its volume held at 0.
wait_muted() {
  local want=$1
  for _ in $(seq 200); do
    if [ $served -eq 1 ]; then
      [ "$want" = muted ] && [ "$(stream_mute)" = yes ] && return 0
      [ "$want" = unmuted ] && [ "$(stream_mute)" != yes ] && return 0
    else
      [ "$want" = muted ] && [ "$(volume)" = 0.000000 ] && return 0
      [ "$want" = unmuted ] && [ "$(volume)" != 0.000000 ] && return 0
    fi
    sleep 0.05
  done
  fail "the player is not $want: volume $(volume), stream mute $(stream_mute 2>/dev/null)"
}
# The player killed, and gone from the bus before anything else happens.
kill_player() {
  kill -9 "$player_pid" 2>/dev/null
  [ "$player" = strawberry ] && kill_group "$player_pid"
  wait "$player_pid" 2>/dev/null
  for _ in $(seq 200); do pctl status > /dev/null || return 0; sleep 0.05; done
  fail "the killed player is still on the bus"
}
stamp() { while IFS= read -r line; do printf '%s\n' "$line"; date +%s.%N >> "$out.times"; done; }
# Every poll orvalis sends the player (a GetAll of its Player interface)
# with its time, and every answer, from a monitor of the private bus.
dbus-monitor --session "type='method_call',interface='org.freedesktop.DBus.Properties',member='GetAll'" \
    "type='method_return'" > "$work/calls.txt" 2>/dev/null &
pids+=($!)
# The polls begun after the time given and before orvalis printed the line
# (the line's number in its output), as "all changed": all of them, and
# those whose answer showed a change (state, track or position) from the
# last answer before. A poll that reads the same as the one before is no
# change to the monitor, which then does nothing. Within act nothing else
# asks the player.
polls_between() {
  local since=$1 line=$2 until
  until=$(sed -n "${line}p" "$out.times")
  python3 - "$work/calls.txt" "$since" "$until" <<'PY'
import re, sys
path, since, until = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
blocks = []
for line in open(path, errors="replace"):
    if re.match(r"(method call|method return|signal|error) ", line):
        blocks.append([line, ""])
    elif blocks:
        blocks[-1][1] += " " + line.strip()
def field(head, name):
    m = re.search(r"\b" + name + r"=(\S+)", head)
    return m.group(1) if m else None
def seen(body):
    body = re.sub(r"\s+", " ", body)
    found = []
    for pattern in (r'"PlaybackStatus" variant string "([^"]*)"', r'"mpris:trackid" variant object path "([^"]*)"',
                    r'"xesam:url" variant string "([^"]*)"', r'"Position" variant int64 (-?[0-9]+)'):
        m = re.search(pattern, body)
        found.append(m.group(1) if m else None)
    return tuple(found)
polls, answers = [], {}
for head, body in blocks:
    if head.startswith("method call") and "member=GetAll" in head and '"org.mpris.MediaPlayer2.Player"' in body:
        polls.append((float(field(head, "time")), (field(head, "sender"), field(head, "serial"))))
    elif head.startswith("method return"):
        answers[(field(head, "destination"), field(head, "reply_serial"))] = seen(body)
every = changed = 0
last = None
for t, key in sorted(polls):
    answer = answers.get(key)
    differs = answer is not None and answer != last
    if answer is not None: last = answer
    if since < t < until:
        every += 1
        changed += differs
print(every, changed)
PY
}
# Each run of orvalis has its own output file, kept for a look after a failure.
runs=0
out=$work/orv.0.out
start_orvalis() {
  runs=$((runs + 1))
  out=$work/orv.$runs.out
  : > "$out"
  : > "$out.times"
  # Each line stamped with the time it was read, to count the polls
  # before it (below).
  "$orvalis" --headless --speed "$speed" "${small[@]}" "$@" > >(stamp > "$out") 2>&1 &
  orv=$!
  pids+=($orv)
  for _ in $(seq 200); do grep -q "running" "$out" && break; sleep 0.05; done
  grep -q "running" "$out" || fail "orvalis did not start"
  sleep 0.5
}
wait_line() {
  local pattern=$1 count=${2:-1} limit=${3:-20}
  for _ in $(seq $((limit * 20))); do
    [ "$(grep -cE -- "$pattern" "$out")" -ge "$count" ] && return 0
    sleep 0.05
  done
  fail "no line '$pattern' (x$count)"
}
# Waits for the player's volume to read a value.
wait_volume() {
  local want=$1
  for _ in $(seq 200); do [ "$(volume)" = "$want" ] && return 0; sleep 0.05; done
  fail "the player's volume is $(volume), not $want"
}
# Does what the user does and waits for orvalis's next line matching the
# pattern: one more than there were before.
act() {
  local pattern=$1
  shift
  local before since
  before=$(grep -cE -- "$pattern" "$out")
  "$@" || fail "$* failed"
  since=$(date +%s.%N)
  followed "$pattern" "$before" "$since"
}
# Waits for orvalis's line after the player's change (at the time given),
# and checks it came within two polls that showed a change.
followed() {
  local pattern=$1 before=$2 since=$3 line every changed
  wait_line "$pattern" $((before + 1))
  line=$(grep -nE -- "$pattern" "$out" | sed -n "$((before + 1))p" | cut -d: -f1)
  read -r every changed < <(polls_between "$since" "$line")
  [ "$changed" -le 2 ] || fail "'$pattern' came $changed polls that showed a change ($every in all) after the change"
  echo "followed '$pattern' after $changed poll(s) that showed a change, $every in all" >> "$work/follow.txt"
}
# A seek: players carry it out on their own time (Audacious reports the new
# position only once its output runs again), so the change counts from when
# the player says it is there. (dbus-send reads one property, no GetAll.)
# While the library player keeps the time, two polls in a row must see the
# drift: the seek comes at the second that shows a change. Audacious moves
# its position in steps of a quarter of a second, so one poll between them
# may read the same position: no change, not counted.
act_seek() {
  local seconds=$1 before since us
  before=$(grep -cE -- "^Seek to $seconds" "$out")
  pctl position "$seconds" || fail "seek failed"
  for _ in $(seq 200); do
    us=$(dbus-send --session --print-reply --dest="org.mpris.MediaPlayer2.$player_name" /org/mpris/MediaPlayer2 \
        org.freedesktop.DBus.Properties.Get string:org.mpris.MediaPlayer2.Player string:Position 2>/dev/null |
        awk '/int64/ { print $3 }')
    [ -n "$us" ] && [ "$us" -ge $((seconds * 1000000)) ] && break
    sleep 0.02
  done
  since=$(date +%s.%N)
  followed "^Seek to $seconds" "$before" "$since"
}
quit_orvalis() {
  kill -TERM "$orv"
  wait "$orv" || fail "orvalis exited $?"
}
f1=${files[0]} f2=${files[1]} f3=${files[2]}
esc() { printf '%s' "$1" | sed 's/[][\.*^$%]/\\&/g'; }

# 1. The whole album, joined gaplessly, the capture equal to the signal (at
# full volume: below it our software volume follows the player's); the
# player silent while we play and its volume as before after the quit.
start_player "${files[@]}"
start_orvalis --capture "$work/cap.wav"
pctl play || fail "play"
wait_line "^(Track started|Seek to [0-9.]+ s): $(esc "$f1")"
wait_muted muted
for _ in $(seq 1200); do [ "$(status)" = "Stopped" ] && break; sleep 0.05; done
[ "$(status)" = "Stopped" ] || fail "the album did not end: $(status)"
# Ours follows a poll behind, with its output ring still to play: the album
# has ended for orvalis when it stops at the player's stop, or when its own
# last track has run out first.
for _ in $(seq 400); do
  grep -q "^Stopped" "$out" && break
  grep -q "Switching playback buffer: (null)" "$work/doc/Orvalis.log" && break
  sleep 0.05
done
grep -q "^Stopped" "$out" || grep -q "Switching playback buffer: (null)" "$work/doc/Orvalis.log" ||
  fail "orvalis did not stop after the album"
quit_orvalis
wait_muted unmuted
wait_volume 1.000000
[ "$(grep -c "Joined gaplessly" "$out")" -eq 2 ] || fail "not two gapless joins"
# Only the object model's facade says why it queues nothing after the
# album's last track (each run has a log of its own).
if [ "$layer" = bridge ]; then
  grep -q "Not queueing next track, end of playlist." "$work/doc/Orvalis.log" || fail "the object model was not used"
fi
# Every frame of the album, to the last one.
python3 "$(dirname "$0")/same_signal.py" "$work/full.wav" "$work/cap.wav" || fail "the capture differs from the signal"
kill_player

# 2. play, pause, play, next, seek, volume, stop as the user gives them.
start_player "${files[@]}"
start_orvalis
act "^(Track started|Seek to [0-9.]+ s): $(esc "$f1")" pctl play
act "^Paused" pctl pause
act "^Resumed: $(esc "$f1")" pctl play
act "^Track started: $(esc "$f2")" pctl next
act_seek 9
# The user's new level is taken, and the player kept silent.
pctl volume 0.5
wait_muted muted
[ $served -eq 1 ] && wait_volume 0.500000
act "^Stopped" pctl stop
quit_orvalis
wait_volume 0.500000

# 3. The player leaves the bus mid-track: orvalis stops cleanly, and follows
# the next player that appears. (Our quit stopped the last one, which clears
# mpv's playlist.)
kill_player
start_player "${files[@]}"
start_orvalis
pctl play
wait_line "^(Track started|Seek to [0-9.]+ s): $(esc "$f1")"
kill_player
wait_line "Library player not running: stopped"
start_player "$f3"
pctl play
wait_line "(Track started|Seek to [0-9.]+ s): $(esc "$f3")"
wait_muted muted

# 4. orvalis dies while the player is muted: the next run gives the level back.
kill -9 "$orv"
wait_muted muted
pctl stop
start_orvalis
wait_muted unmuted
wait_volume 1.000000

# 5. A track that is no file (a stream over HTTP from a port the system
# picks): left to the player, which is heard.
if [ "$player" = mpv ]; then
  python3 -u -m http.server --bind 127.0.0.1 --directory "$work/Music" 0 > "$work/http.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q "port" "$work/http.out" && break; sleep 0.05; done
  port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$work/http.out" | head -1)
  [ -n "$port" ] || fail "the HTTP server did not start"
  # (A stopped mpv opens nothing: a new one, with an empty playlist.)
  kill_player
  start_player
  open_stream() { pctl open "http://127.0.0.1:$port/Cut/3%20c.flac" && sleep 0.3 && pctl play; }
  act "^Left to the library player: not a file" open_stream
  wait_muted unmuted
fi
quit_orvalis
grep -q "iTunes Monitoring Exception" "$work/doc/Orvalis.log" && fail "a poll failed"
echo "ok"
