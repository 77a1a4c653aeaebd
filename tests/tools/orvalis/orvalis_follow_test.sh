#!/usr/bin/env bash
# orvalis --headless following the simulated library player, both real
# processes on the simulated devices, in a fresh HOME.
set -u
orvalis=$1
sim=$2
work=$(mktemp -d)
cleanup() {
  # Only the children still running: a pid of one already waited for may
  # have been given to another process by now.
  for p in $(jobs -p); do kill -9 "$p" 2>/dev/null; done
  [ -n "${KEEP:-}" ] || rm -rf "$work"; [ -n "${KEEP:-}" ] && echo "kept $work" >&2
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/orv.out" ] && sed 's/^/  orvalis: /' "$work/orv.out" >&2; exit 1; }
export HOME=$work XDG_CONFIG_HOME=$work/cfg XDG_DOCUMENTS_DIR=$work/doc XDG_RUNTIME_DIR=$work/run TMPDIR=$work
mkdir -p "$work/cfg" "$work/doc" "$work/run" && chmod 700 "$work/run"
speed=4
small=(--set _BufferSize=32)

# Four tracks cut from one signal at arbitrary frames.
sox -n -r 44100 -b 16 -c 2 "$work/full.wav" synth 32 sine 440 sine 661 gain -3 || fail "sox"
cuts=(0 352801 705607 1058401 1411200)
names=(a b c d)
tracks=""
for i in 0 1 2 3; do
  len=$((cuts[i + 1] - cuts[i]))
  sox "$work/full.wav" "$work/${names[i]}.wav" trim "${cuts[i]}s" "${len}s" || fail "sox trim"
  dur=$(python3 -c "print($len/44100)")
  tracks+="{\"path\":\"${names[i]}.wav\",\"name\":\"${names[i]}\",\"album\":\"Cut\",\"trackNumber\":$((i + 1)),"
  tracks+="\"kind\":\"WAV audio file\",\"duration\":$dur,\"finish\":$dur}"
  [ "$i" -lt 3 ] && tracks+=","
done
echo "{\"applicationVersion\":\"1.0\",\"tracks\":[$tracks]}" > "$work/lib.json"

ctl() { "$sim" "$@"; }
state() { ctl status --json | python3 -c 'import json,sys; s=json.load(sys.stdin); print(s["state"], "muted" if s["mute"] else "unmuted")'; }
start_sim() {
  "$sim" --library-json "${1:-$work/lib.json}" --speed "$speed" > "$work/sim.out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do ctl status > /dev/null 2>&1 && return 0; sleep 0.05; done
  fail "the simulated player did not start"
}
# Quits the library player and waits until it is gone, so that the next one
# does not find it still listening.
stop_sim() {
  "$sim" quit > /dev/null 2>&1
  wait "$sim_pid" 2>/dev/null
}
start_orvalis() {
  : > "$work/orv.out"
  "$orvalis" --headless --speed "$speed" "${small[@]}" "$@" > "$work/orv.out" 2>&1 &
  orv=$!
  for _ in $(seq 200); do grep -q "running" "$work/orv.out" && break; sleep 0.05; done
  grep -q "running" "$work/orv.out" || fail "orvalis did not start"
  # Some polls before the user acts, so the first track is started, not joined.
  sleep 0.5
}
# Waits (real seconds) for a line of orvalis's output matching the pattern
# to appear at least N times.
wait_line() {
  local pattern=$1 count=${2:-1} limit=${3:-20}
  for _ in $(seq $((limit * 20))); do
    [ "$(grep -cE -- "$pattern" "$work/orv.out")" -ge "$count" ] && return 0
    sleep 0.05
  done
  fail "no line '$pattern' (x$count)"
}
quit_orvalis() {
  kill -TERM "$orv"
  wait "$orv" || fail "orvalis exited $?"
}

# 1. The whole album: gapless joins through the queue, the capture equal to
# the signal, the library player muted while it plays and unmuted at quit.
start_sim
start_orvalis --capture "$work/cap.wav"
ctl play 1 > /dev/null || fail "play"
# Playing already at the first poll, the track is joined where it is.
wait_line "^(Track started|Seek to [0-9.]+ s): $work/a.wav"
unmuted=0
for _ in $(seq 400); do
  s=$(state)
  [ "$s" = "playing unmuted" ] && unmuted=$((unmuted + 1))
  [ "${s%% *}" = "stopped" ] && break
  sleep 0.05
done
[ "${s%% *}" = "stopped" ] || fail "the album did not end: $s"
# Ours follows a poll behind: the album's last moments still play after the
# library player has stopped, and a quit now would cut them off.
for _ in $(seq 400); do grep -q "Stopping Playback" "$work/doc/Orvalis.log" && break; sleep 0.05; done
grep -q "Stopping Playback" "$work/doc/Orvalis.log" || fail "our player did not stop after the album"
[ "$unmuted" -eq 0 ] || fail "the library player was heard while we played ($unmuted samples)"
quit_orvalis
[ "$(state)" = "stopped unmuted" ] || fail "the library player is not unmuted after quit: $(state)"
[ "$(grep -c "Joined gaplessly" "$work/orv.out")" -eq 3 ] || fail "not three gapless joins"
python3 "$(dirname "$0")/same_signal.py" "$work/full.wav" "$work/cap.wav" || fail "the capture differs from the signal"

# 2. Pause, resume, a skip, a seek of more than 5 s, and the library player
# killed mid-track and started again.
start_orvalis
ctl play 1 > /dev/null
wait_line "^(Track started|Seek to [0-9.]+ s): $work/a.wav"
ctl pause > /dev/null
wait_line "^Paused"
ctl play > /dev/null
wait_line "^Resumed: $work/a.wav"
ctl next > /dev/null
wait_line "Track started: $work/b.wav"
ctl seek 7 > /dev/null
wait_line "^Seek to 7"
kill -9 "$sim_pid"
wait "$sim_pid" 2>/dev/null
wait_line "Library player not running: stopped"
start_sim
ctl play 3 > /dev/null
wait_line "Track started: $work/c.wav"
[ "$(state)" = "playing muted" ] || fail "the restarted library player is not muted: $(state)"
quit_orvalis
[ "$(state)" = "stopped unmuted" ] || fail "not unmuted after quit: $(state)"
grep -q "iTunes Monitoring Exception" "$work/doc/Orvalis.log" && fail "a poll failed"

# 3. A library player that answers late: no snapshot, the message, nothing
# blocked (the skip is taken up once it answers in time again, and the quit
# is prompt).
start_orvalis
ctl play 1 > /dev/null
wait_line "^(Track started|Seek to [0-9.]+ s): $work/a.wav"
ctl debug --latency 1.2 > /dev/null
ctl next > /dev/null
for _ in $(seq 200); do grep -q "Timeout during iTunes communication. Delay: 2" "$work/doc/Orvalis.log" && break; sleep 0.05; done
grep -q "Timeout during iTunes communication. Delay: 2" "$work/doc/Orvalis.log" || fail "no time-out message"
ctl debug --latency 0 > /dev/null
# b has run on meanwhile: started, joined where the library player is, or
# reached through the queue when a ended before the slow polls saw the skip.
wait_line "^(Track started|Seek to [0-9.]+ s|Joined gaplessly): $work/b.wav"
quit_orvalis

# 4. Every device hogged by Orvalis: the player drives, and the queue timer
# moves the library player on at the end of the track, long before the
# library player's own (longer) idea of the track's length.
cat > "$work/one.json" <<'JSON'
{ "changeDelayMs": 10, "defaultOutput": "only-dac", "devices": [
  { "name": "Only DAC", "uid": "only-dac", "modelUid": "only-dac-model", "nominalRate": 44100,
    "bufferFrameSize": 512, "bufferFrameSizeRange": [64, 4096], "hogPid": -1, "preferredStereo": [1, 2],
    "streams": [ { "startingChannel": 1, "channels": 2, "current": 0, "formats": [
      { "bits": 16, "bytes": 2, "type": "int", "mixable": false, "rates": [44100, 48000] } ] } ] } ] }
JSON
sed 's/"duration":[0-9.]*,"finish":[0-9.]*/"duration":60,"finish":60/g' "$work/lib.json" > "$work/long.json"
stop_sim
start_sim "$work/long.json"
ORVALIS_DEVICES=$work/one.json start_orvalis
ctl play 1 > /dev/null
wait_line "^(Track started|Seek to [0-9.]+ s): $work/a.wav"
# a.wav lasts 8 s of the library player's 60: 2 s here at speed 4.
for _ in $(seq 120); do
  ctl status | grep -q '"b"' && break
  sleep 0.05
done
ctl status | grep -q '"b"' || fail "the queue timer did not move the library player on: $(ctl status)"
wait_line "Joined gaplessly: $work/b.wav"
quit_orvalis

# 5. The device pulled out mid-track (the simulated driver removes it after
# 300 cycles, 3.5 s into a): our player stops, Orvalis stays up, the library
# player is heard again at once, and the next track is followed on the
# device that is left.
sed -e 's/"only-dac"/"dac-a"/g' -e 's/"Only DAC"/"DAC A"/' -e 's/"hogPid": -1,/"hogPid": -1, "faults": {"removeAfterCycles": 300},/' \
  "$work/one.json" > "$work/a.json"
python3 - "$work/a.json" "$work/two.json" <<'PY2'
import json, sys
d = json.load(open(sys.argv[1]))
b = json.loads(json.dumps(d["devices"][0]))
b.update(name="DAC B", uid="dac-b", modelUid="dac-b-model"); b.pop("faults")
d["devices"].append(b)
json.dump(d, open(sys.argv[2], "w"))
PY2
stop_sim
start_sim
ORVALIS_DEVICES=$work/two.json start_orvalis
ctl play 1 > /dev/null
wait_line "^(Track started|Seek to [0-9.]+ s): $work/a.wav"
wait_line "^The player stopped: left to the library player"
kill -0 "$orv" 2>/dev/null || fail "orvalis ended when its device was removed"
s=$(state)
ctl status | grep -q '"a"' && { [ "$s" = "playing unmuted" ] || fail "the device gone, the library player is not heard: $s"; }
wait_line "^(Track started|Joined gaplessly): $work/b.wav"
[ "$(state)" = "playing muted" ] || fail "b on the device left, the library player not muted: $(state)"
for _ in $(seq 100); do grep -q "Started Preout on device: DAC B" "$work/doc/Orvalis.log" && break; sleep 0.05; done
grep -q "Started Preout on device: DAC B" "$work/doc/Orvalis.log" || fail "b was not played on the device left"
quit_orvalis
[ "$(state | cut -d' ' -f2)" = "unmuted" ] || fail "not unmuted after quit: $(state)"

# 6. Every way out unmutes the library player: SIGINT and SIGHUP as SIGTERM
# above. A crash (SIGKILL) leaves it muted and a mark in the settings; the
# next launch unmutes it first, once (before its own launch step mutes it
# again for the track it can play), and the quit after unmutes it.
unmute_line="Unmuting the library player, muted by a run that did not exit cleanly"
for sig in INT HUP KILL; do
  ctl stop > /dev/null
  start_orvalis
  ctl play 1 > /dev/null
  wait_line "^(Track started|Seek to [0-9.]+ s): $work/a.wav"
  [ "$(state)" = "playing muted" ] || fail "not muted while we play: $(state)"
  kill -"$sig" "$orv"
  wait "$orv" 2>/dev/null
  [ "$sig" = KILL ] && break
  [ "$(state | cut -d' ' -f2)" = "unmuted" ] || fail "not unmuted after SIG$sig: $(state)"
  grep -q "$unmute_line" "$work/doc/Orvalis.log" && fail "a clean exit was taken for a crash"
done
ctl stop > /dev/null
[ "$(state)" = "stopped muted" ] || fail "after SIGKILL the library player should still be muted: $(state)"
grep -q '"Orvalis_LibraryPlayerMuted": true' "$work/cfg/orvalis/defaults.json" || fail "the crash left no mark"
seen=$(ctl requests | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
start_orvalis
quit_orvalis
[ "$(grep -c "$unmute_line" "$work/doc/Orvalis.log")" -eq 1 ] || fail "the launch after a crash did not unmute once"
ctl requests | python3 -c '
import json, sys
r = [q.get("handler") for q in json.load(sys.stdin)[int(sys.argv[1]):] if q.get("op") == "controller"]
sys.exit(0 if "setMute" in r and r.index("setMute") < r.index("fixedIndexing") else "no unmute before the launch step: %s" % r[:6])
' "$seen" || fail "the launch after a crash did not unmute first"
[ "$(state)" = "stopped unmuted" ] || fail "not unmuted after the quit: $(state)"
grep -q '"Orvalis_LibraryPlayerMuted": false' "$work/cfg/orvalis/defaults.json" || fail "the mark outlived the clean quit"
start_orvalis
quit_orvalis
grep -q "$unmute_line" "$work/doc/Orvalis.log" && fail "a launch after a clean exit unmuted as after a crash"
echo "ok"
