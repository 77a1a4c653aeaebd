#!/usr/bin/env bash
# orvalis in a desktop's tray, as a user meets it: a virtual X server (Xvfb)
# with a tray host (trayer), pointer and keys from xdotool, screenshots by
# xwd, the simulated library player playing a 44.1 kHz and then a 96 kHz
# file. Checks that the item appears in the plain colour, that a click opens
# the menu, that Disable turns the item to the disabled glyph, that the item
# takes the rate's colour while playing, that choosing a device in the
# submenu moves playback there and raises the DoP question as a window,
# that the volume keys step and mute the device's hardware volume (and that
# a second instance finds them held), and that Quit while the monitor waits
# on a slow library player ends the process with the device given back. Screenshots are kept
# in the artifact folder. A third instance finds its log file full and says so once.
# Usage: tray_x11_test.sh ORVALIS_BINARY SIM_PLAYER_BINARY [ARTIFACT_DIR]
set -euo pipefail
bin=$1
sim=$2
artifacts=${3:-$(mktemp -d)}
mkdir -p "$artifacts"
for tool in Xvfb trayer xdotool xwd convert sox flock; do
  command -v "$tool" >/dev/null || { echo "tray: $tool is missing (apt-get install xvfb trayer xdotool x11-apps imagemagick sox)"; exit 77; }
done

work=$(mktemp -d)
log=$work/home/Documents/Orvalis.log
cleanup() {
  # Only the children still running: the pid of one that has ended may
  # already be another process's.
  for pid in $(jobs -p); do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "tray: $*" >&2
  [ -f "$work/stderr" ] && tail -n 20 "$work/stderr" >&2
  [ -f "$log" ] && tail -n 30 "$log" | sed 's/^/  log: /' >&2
  exit 1
}
. "$(dirname "$0")/../../support/desktop.sh"
start_desktop 640x480

# Under a leak checker: what the desktop's libraries keep until exit is theirs.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$0")/toolkit-leaks.supp"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DOCUMENTS_DIR=$work/home/Documents
export XDG_RUNTIME_DIR=$work/run TMPDIR=$work
mkdir -p "$XDG_CONFIG_HOME/orvalis" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# A small chain-buffer pool: parallel tests would otherwise each lock 512 MB.
# DSD on: a device model reaching 176.4 kHz raises the DoP question.
echo '{"Orvalis_BufferSize": 32, "Orvalis_EnableDSD": true}' >"$XDG_CONFIG_HOME/orvalis/defaults.json"

# The library player's two tracks: CD rate, then 96 kHz.
sox -n -r 44100 -b 16 -c 2 "$work/a.wav" synth 30 sine 440 gain -6
sox -n -r 96000 -b 24 -c 2 "$work/b.wav" synth 30 sine 661 gain -6
track() { echo "{\"path\":\"$1\",\"name\":\"$2\",\"album\":\"Tray\",\"trackNumber\":$3,\"kind\":\"WAV audio file\",\"duration\":30,\"finish\":30}"; }
echo "{\"applicationVersion\":\"1.0\",\"tracks\":[$(track a.wav a 1),$(track b.wav b 2)]}" >"$work/lib.json"
"$sim" --library-json "$work/lib.json" >"$work/sim.out" 2>&1 &
within 10 "$sim" status || fail "the simulated library player did not start"

"$bin" >"$work/stdout" 2>"$work/stderr" &
orvalis=$!
within 30 grep -q "running in the tray" "$work/stdout" || fail "orvalis did not start in the tray"
within 10 xdotool search --class orvalis || fail "no window of orvalis"
grep -q "volume keys" "$work/stderr" && fail "the volume keys were not taken: $(grep "volume keys" "$work/stderr")"

# A second instance finds the keys taken: it says so once and runs on.
windows=$(xdotool search --class orvalis | wc -l)
mkdir -p "$work/second/run" && chmod 700 "$work/second/run"
HOME=$work/second XDG_CONFIG_HOME=$work/second/.config XDG_DOCUMENTS_DIR=$work/second/Documents \
  XDG_RUNTIME_DIR=$work/second/run "$bin" >"$work/second/stdout" 2>"$work/second/stderr" &
second=$!
within 30 grep -q "running in the tray" "$work/second/stdout" || fail "the second orvalis did not start"
[ "$(grep -c "another application holds XF86Audio" "$work/second/stderr")" -eq 1 ] ||
  fail "the second orvalis did not say once that the keys are held: $(cat "$work/second/stderr")"
[ "$(grep -c "Media keys: the volume keys are not taken" "$work/second/Documents/Orvalis.log")" -eq 1 ] ||
  fail "the held keys are not in the second orvalis's log once"
kill -TERM "$second"
wait "$second" || fail "the second orvalis ended with an error"
as_before() { test "$(xdotool search --class orvalis | wc -l)" -eq "$windows"; }
within 10 as_before || fail "the second orvalis left windows"

# A log file that takes no lines (a full disk) is said on stderr once, as
# the headless run says it.
third=$work/third
mkdir -p "$third/run" "$third/Documents" "$third/.config/orvalis" && chmod 700 "$third/run"
echo '{"Orvalis_CleanExit": false}' >"$third/.config/orvalis/defaults.json"
ln -s /dev/full "$third/Documents/Orvalis.log"
HOME=$third XDG_CONFIG_HOME=$third/.config XDG_DOCUMENTS_DIR=$third/Documents XDG_RUNTIME_DIR=$third/run \
  "$bin" >"$third/stdout" 2>"$third/stderr" &
pid3=$!
within 30 grep -q "running in the tray" "$third/stdout" || fail "the third orvalis did not start"
kill -TERM "$pid3"
wait "$pid3" || fail "the third orvalis ended with an error"
[ "$(grep -c "log lines are dropped" "$third/stderr")" -eq 1 ] ||
  fail "a log file that takes no lines is not said once on stderr: $(cat "$third/stderr")"
within 10 as_before || fail "the third orvalis left windows"
icon=$(xdotool search --class orvalis | head -n 1)
eval "$(xdotool getwindowgeometry --shell "$icon")"
[ "$WIDTH" -gt 0 ] || fail "the icon has no size"
# The glyph is a square as large as the icon's shorter side, centred.
side=$((WIDTH < HEIGHT ? WIDTH : HEIGHT))
cx=$((X + WIDTH / 2)); cy=$((Y + HEIGHT / 2))
bx=$((X + (WIDTH - side) / 2 + side * 7 / 10)); by=$((Y + (HEIGHT - side) / 2 + side * 7 / 10))

shot() { xwd -root -silent | convert xwd:- "$artifacts/$1.png"; }
pixel() { convert "$artifacts/$1.png" -crop "1x1+$2+$3" -format "%[fx:int(255*r+0.5)],%[fx:int(255*g+0.5)],%[fx:int(255*b+0.5)]" info:; }
# Waits until the icon's centre shows the colour, keeping the last screenshot.
centre_becomes() {
  local name=$1 colour=$2
  for _ in $(seq 100); do
    shot "$name"
    [ "$(pixel "$name" $cx $cy)" = "$colour" ] && return 0
    sleep 0.1
  done
  return 1
}
menus() { xdotool search --onlyvisible --class orvalis | wc -l; }
before=$(menus)
open_menu() {
  xdotool mousemove "$cx" "$cy" click 1
  within 10 menu_shown || fail "a click did not open the menu ($1)"
  sleep 0.3
}
menu_shown() { test "$(menus)" -gt "$before"; }
menu_hidden() { test "$(menus)" -eq "$before"; }
menu_closed() { within 10 menu_hidden || fail "the menu did not close ($1)"; }
# Whether a process holds the simulated device for exclusive use (orvalis is
# the only one here that could).
held() {
  local lock=$XDG_RUNTIME_DIR/orvalis/hog-$1.lock
  [ -f "$lock" ] && ! flock -n "$lock" true 2>/dev/null
}
lines() { grep -c -- "$1" "$log" || true; }
# Waits for the log to hold more lines matching the pattern than $2.
more_lines() { test "$(lines "$1")" -gt "$2"; }
log_grows() { within "${3:-20}" more_lines "$1" "$2"; }

centre_becomes tray-idle "0,0,0" || fail "the idle item is not drawn black at its centre: $(pixel tray-idle $cx $cy)"
[ "$(pixel tray-idle $bx $by)" != "0,0,0" ] || fail "the idle item shows the disabled glyph"

open_menu first
shot menu-idle
# The device submenu lists the simulated devices.
xdotool key Down Down Right
sleep 0.3
shot menu-devices
xdotool key Escape Escape
menu_closed Escape

# Disable, the first row that can be chosen; then Enable again.
open_menu Disable
xdotool key Down Return
menu_closed Disable
sleep 0.5
shot tray-disabled
[ "$(pixel tray-disabled $bx $by)" = "0,0,0" ] || fail "Disable did not show the disabled glyph"
open_menu Enable
xdotool key Down Return
menu_closed Enable
centre_becomes tray-enabled "0,0,0" || fail "Enable did not bring the enabled glyph back"
[ "$(pixel tray-enabled $bx $by)" != "0,0,0" ] || fail "Enable did not bring the enabled glyph back"

# Playing at 44.1 kHz on the default device: the item turns the rate's blue.
"$sim" play 1 >/dev/null || fail "play"
centre_becomes tray-44k "42,75,215" || fail "the item at 44.1 kHz is not (42,75,215): $(pixel tray-44k $cx $cy)"
held orvalis-sim-speakers || fail "orvalis does not hold the default device while playing"

# Choosing the first device of the submenu (the reference DAC) moves the
# playing track there; its volume starts at 0.75 (-25.0 dB).
starts=$(lines "Starting file file://$work/a.wav")
base=$(xdotool search --onlyvisible --class orvalis)
open_menu device
shot menu-playing
xdotool key Down Down Right Return
# The DAC reaches 768 kHz and has no DoP record: the question comes up as a
# window of its own; Yes (Alt+Y) stores DSD64 to DSD256 as capable and enabled.
dop() { xdotool search --onlyvisible --class orvalis | grep -vxF "$base" | head -n 1; }
dop_open() { test -n "$(dop)"; }
within 10 dop_open || fail "choosing the DAC did not ask about DoP"
sleep 0.3
shot dop-question
xdotool windowfocus --sync "$(dop)" key alt+y
within 10 eval '! dop_open' || fail "Yes did not close the DoP question"
config=$XDG_CONFIG_HOME/orvalis/defaults.json
within 10 python3 -c "
import json, sys
record = json.load(open('$config'))['Orvalis_DSDDeviceCapabilities']['orvalis-sim-dac-model']
sys.exit(0 if all(record.get(k) for k in ('dsd64Enabled', 'dsd128Enabled', 'dsd256Enabled')) else 1)" ||
  fail "the DoP answer is not stored: $(grep -o '"Orvalis_DSD[^]]*' "$config" | head -c 400)"
menu_closed device
within 10 held orvalis-sim-dac || fail "choosing the DAC did not move playback to it"
! held orvalis-sim-speakers || fail "the default device is still held after the change"
log_grows "Starting file file://$work/a.wav" "$starts" || fail "the track did not start again on the DAC"
grep -q "Hardware volume -25.0 dB" "$log" || fail "the DAC's volume is not in the log"

# The volume keys, a person's pace apart (the device applies a change after a
# moment): up twice by 1/16 to 0.875, Option+Shift+down by 1/64 to 55/64
# (-14.1 dB); Option alone does nothing.
for keys in XF86AudioRaiseVolume XF86AudioRaiseVolume alt+shift+XF86AudioLowerVolume alt+XF86AudioRaiseVolume; do
  xdotool key "$keys"
  sleep 0.5
done

# The user skips to the 96 kHz track: it starts with the stepped volume and
# the item turns the rate's pink.
"$sim" play 2 >/dev/null || fail "play 2"
within 20 grep -q "Starting file file://$work/b.wav" "$log" || fail "the 96 kHz track did not start"
grep "Starting file file://$work/b.wav" -A 3 "$log" | grep -q "Hardware volume -14.1 dB" ||
  fail "the volume keys did not step the DAC to -14.1 dB: $(grep "Hardware volume" "$log" | tail -n 1)"
centre_becomes tray-96k "255,205,243" || fail "the item at 96 kHz is not (255,205,243): $(pixel tray-96k $cx $cy)"
open_menu "at 96 kHz"
shot menu-open
xdotool key Escape
menu_closed "at 96 kHz"

# Mute, then the user plays the first track again: it starts muted.
starts=$(lines "Starting file file://$work/a.wav")
xdotool key XF86AudioMute
sleep 0.5
"$sim" play 1 >/dev/null || fail "play 1"
log_grows "Starting file file://$work/a.wav" "$starts" || fail "the first track did not start again"
grep "Starting file file://$work/a.wav" -A 3 "$log" | tail -n 4 | grep -q "Hardware volume -14.1 dB - Muted YES" ||
  fail "the mute key did not mute the DAC: $(grep "Hardware volume" "$log" | tail -n 1)"

# Quit, the last row, while every request to the library player takes 1.5 s:
# the process ends once the monitor thread has, with the DAC given back and
# the library player unmuted.
"$sim" debug --latency 1.5 >/dev/null || fail "debug latency"
sleep 0.5
open_menu Quit
xdotool key Up Return
within 30 bash -c "! kill -0 $orvalis 2>/dev/null" || fail "Quit did not end the process"
wait "$orvalis" || fail "orvalis ended with an error"
grep -q "iTunes Monitoring Thread Exited" "$log" || fail "the monitor thread did not end"
exited=$(grep -n "iTunes Monitoring Thread Exited" "$log" | tail -n 1 | cut -d: -f1)
stopped=$(grep -n "Orvalis stopped" "$log" | tail -n 1 | cut -d: -f1)
[ -n "$stopped" ] || fail "the shut-down did not run"
[ "$exited" -lt "$stopped" ] || fail "the shut-down ended before the monitor thread"
! held orvalis-sim-dac || fail "the DAC is still held after quit"
"$sim" debug --latency 0 >/dev/null
"$sim" status --json | grep -q '"mute": *false' || fail "the library player was left muted"
echo "tray: all checks passed (screenshots in $artifacts)"
