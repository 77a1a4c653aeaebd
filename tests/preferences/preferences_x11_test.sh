#!/usr/bin/env bash
# The preferences window as a user meets it: orvalis in a tray (trayer) on a
# virtual X server, the window opened from the tray menu, every page visited
# by keyboard (xdotool), settings changed on the pages and their effect
# seen: the output device switched, a track from the simulated library
# player played at the forced 192 kHz, the polling slider disabled as soon
# as minimal interaction is on, DSD switched on through its warning. A screenshot of each page is kept in the
# artifact folder.
# Usage: preferences_x11_test.sh ORVALIS ORVALIS_SIM_PLAYER [ARTIFACT_DIR]
set -euo pipefail
bin=$1
sim=$2
artifacts=${3:-$(mktemp -d)}
mkdir -p "$artifacts"
for tool in Xvfb trayer xdotool xwd convert compare sox python3; do
  command -v "$tool" >/dev/null || {
    echo "preferences: $tool is missing (apt-get install xvfb trayer xdotool x11-apps imagemagick sox python3)"
    exit 77
  }
done

work=$(mktemp -d)
cleanup() {
  # Only the children still running: the pid of one that has ended may
  # already be another process's.
  for pid in $(jobs -p); do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "preferences: $*" >&2
  [ -f "$work/stderr" ] && tail -n 20 "$work/stderr" >&2
  shot failure 2>/dev/null || true
  exit 1
}
. "$(dirname "$0")/../support/desktop.sh"
shot() { xwd -root -silent | convert xwd:- "$artifacts/$1.png"; }
# The window alone, as it looks on the desktop.
window_shot() { xwd -id "$prefs" -silent | convert xwd:- "$artifacts/$1.png"; }
same() { [ "$(compare -metric AE "$1" "$2" null: 2>&1 || true)" = 0 ]; }
# Waits until the window, changed from `$2` when given, looks the same three
# times in a row (the page is drawn), then keeps it as $1.
settled() {
  local name=$1 from=${2:-} last=$work/settle-last.png now=$work/settle-now.png alike=0
  rm -f "$last"
  for _ in $(seq 100); do
    xwd -id "$prefs" -silent | convert xwd:- "$now"
    if [ -f "$last" ] && same "$last" "$now" && { [ -z "$from" ] || ! same "$from" "$now"; }; then
      alike=$((alike + 1))
    else
      alike=0
    fi
    if [ "$alike" -ge 2 ]; then
      mv "$now" "$artifacts/$name.png"
      return 0
    fi
    mv "$now" "$last"
    sleep 0.1
  done
  fail "the window did not settle for $name"
}
# The title names the page once its view is in the window.
titled() { xdotool getwindowname "$prefs" | grep -q "^$1 "; }
# Goes to another page by keyboard and waits until it is shown.
switch_page() {
  local keys=$1 title=$2 name=$3
  xdotool key "$keys"
  within 30 titled "$title" || fail "the $title page did not appear: $(xdotool getwindowname "$prefs")"
  settled "$name"
}

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DOCUMENTS_DIR=$work/home/Documents
export XDG_RUNTIME_DIR=$work/run TMPDIR=$work
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export ORVALIS_DRIVER=simulated
settings=$XDG_CONFIG_HOME/orvalis/defaults.json
# One stored setting, as JSON; empty while it is not stored.
setting() {
  python3 - "$settings" "$1" <<'PY' 2>/dev/null || true
import json, sys
try:
    data = json.load(open(sys.argv[1]))
except Exception:
    sys.exit(0)
def find(node):
    if isinstance(node, dict):
        for key, value in node.items():
            if key == sys.argv[2]:
                return value
            found = find(value)
            if found is not None:
                return found
    return None
value = find(data)
if isinstance(value, dict) and "value" in value:
    value = value["value"]
if value is not None:
    print(json.dumps(value))
PY
}
is_setting() { [ "$(setting "$1")" = "$2" ]; }

# Two devices, each writing what it receives to a WAV file of its own.
cat > "$work/devices.json" <<JSON
{ "defaultOutput": "desk-speakers",
  "devices": [
    { "name": "Desk Speakers", "uid": "desk-speakers", "sink": "wav:$work/desk.wav",
      "streams": [ { "channels": 2, "formats": [
        { "bits": 16, "bytes": 2, "type": "int", "mixable": true, "rates": [44100, 48000] } ] } ] },
    { "name": "Studio DAC", "uid": "studio-dac", "sink": "wav:$work/studio.wav",
      "streams": [ { "channels": 2, "formats": [
        { "bits": 24, "bytes": 4, "type": "int", "mixable": false,
          "rates": [44100, 48000, 88200, 96000, 176400, 192000] } ] } ] }
  ] }
JSON
export ORVALIS_DEVICES=$work/devices.json

# A 48-kHz track in the simulated library player's library.
sox -n -r 48000 -b 16 -c 2 "$work/tone.wav" synth 8 sine 440 gain -6
echo '{"applicationVersion":"1.0","tracks":[{"path":"tone.wav","name":"Tone","album":"Test","trackNumber":1,"kind":"WAV audio file","duration":8,"finish":8}]}' > "$work/lib.json"
"$sim" --library-json "$work/lib.json" >"$work/sim.log" 2>&1 &
within 30 "$sim" status || fail "the simulated library player did not start"

start_desktop 1024x768

export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$0")/../app/ui/toolkit-leaks.supp"
"$bin" >"$work/stdout" 2>"$work/stderr" &
orvalis=$!
within 40 grep -q "running in the tray" "$work/stdout" || fail "orvalis did not start in the tray"
within 30 xdotool search --class orvalis || fail "no window of orvalis"
icon=$(xdotool search --class orvalis | head -n 1)
eval "$(xdotool getwindowgeometry --shell "$icon")"
cx=$((X + WIDTH / 2)); cy=$((Y + HEIGHT / 2))

# Preferences... is the fourth row from the bottom: Quit, About, Device
# Information..., Preferences...
menus() { xdotool search --onlyvisible --class orvalis | wc -l; }
before=$(menus)
xdotool mousemove "$cx" "$cy" click 1
within 15 test "$(menus)" -gt "$before" || fail "a click did not open the menu"
sleep 0.3
xdotool key Up Up Up Up
sleep 0.2
shot menu-preferences
xdotool key Return
within 30 xdotool search --onlyvisible --name "Orvalis Preferences" || fail "Preferences... opened no window"
prefs=$(xdotool search --onlyvisible --name "Orvalis Preferences" | head -n 1)
xdotool windowfocus --sync "$prefs" || true
within 30 titled General || fail "the General page did not appear: $(xdotool getwindowname "$prefs")"
settled page-general
eval "$(xdotool getwindowgeometry --shell "$prefs")"
top=$Y
[ "$WIDTH" -ge 300 ] && [ "$HEIGHT" -ge 200 ] || fail "the window is too small: ${WIDTH}x${HEIGHT}"

# General: the output device, through its combo box (Alt+O) and a key.
xdotool key alt+o Down
within 15 is_setting Orvalis_OutputDeviceUID '"studio-dac"' || fail "choosing Studio DAC stored $(setting Orvalis_OutputDeviceUID)"
settled page-general-studio "$artifacts/page-general.png"

# Sound: forced upsampling to 192 kHz, the last entry with the default converter.
switch_page ctrl+Next Sound page-sound-before
eval "$(xdotool getwindowgeometry --shell "$prefs")"
[ "$Y" -eq "$top" ] || fail "the window's top edge moved from $top to $Y"
xdotool key alt+u End
within 15 is_setting Orvalis_ForcedUpsampling 192000 || fail "upsampling stored $(setting Orvalis_ForcedUpsampling)"
settled page-sound "$artifacts/page-sound-before.png"

# The library player plays; Orvalis follows on Studio DAC at 192 kHz.
"$sim" play 1 >/dev/null || fail "the library player did not play"
rate_of() {
  python3 - "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
at = data.find(b"fmt ")
size = len(data) - data.find(b"data") - 8 if data.find(b"data") >= 0 else 0
print(struct.unpack_from("<I", data, at + 12)[0] if at >= 0 and size > 0 else 0)
PY
}
captured() {
  for f in "$work"/studio*.wav; do
    [ -s "$f" ] && [ "$(rate_of "$f")" = 192000 ] && return 0
  done
  return 1
}
within 40 captured || fail "no capture at 192 kHz on Studio DAC: $(for f in "$work"/*.wav; do echo "$f $(rate_of "$f")"; done)"
for f in "$work"/studio*.wav; do echo "preferences: $(basename "$f") holds $(stat -c %s "$f") bytes at $(rate_of "$f") Hz"; done
if ls "$work"/desk*.wav >/dev/null 2>&1; then
  for f in "$work"/desk*.wav; do [ "$(rate_of "$f")" = 0 ] || fail "Desk Speakers played although Studio DAC was chosen"; done
fi
"$sim" pause >/dev/null || true

# iTunes page: the polling slider moves by keyboard, then minimal
# interaction disables it at once.
switch_page ctrl+3 iTunes page-itunes-before
xdotool key alt+p Right
within 15 is_setting Orvalis_iTunesPollingFrequency 0.1 || fail "the slider stored $(setting Orvalis_iTunesPollingFrequency)"
settled page-itunes "$artifacts/page-itunes-before.png"
# Where the handle moved is where the slider is drawn.
slider=$(convert "$artifacts/page-itunes-before.png" "$artifacts/page-itunes.png" -compose difference -composite \
  -threshold 1% -trim -format "%wx%h%O" info:)
xdotool key alt+m
within 15 is_setting Orvalis_MinimizeiTunesInteraction true || fail "minimal interaction was not stored"
settled page-itunes-minimal "$artifacts/page-itunes.png"
changed=$(compare -metric AE -extract "$slider" "$artifacts/page-itunes.png" "$artifacts/page-itunes-minimal.png" null: 2>&1 || true)
[ "${changed%% *}" != 0 ] || fail "the slider looks the same after minimal interaction was turned on"
# A disabled slider takes no keys.
xdotool key alt+p Left Left
sleep 0.3
is_setting Orvalis_iTunesPollingFrequency 0.1 || fail "the disabled slider stored $(setting Orvalis_iTunesPollingFrequency)"

switch_page ctrl+4 DSD page-dsd
# DSD on: the warning comes as a sheet; "don't show again", then Yes.
xdotool key alt+p
within 30 xdotool search --onlyvisible --name "Play DSD" || fail "switching DSD on showed no warning"
warning=$(xdotool search --onlyvisible --name "Play DSD" | head -n 1)
xdotool windowfocus --sync "$warning" || true
sleep 0.3
xwd -id "$warning" -silent | convert xwd:- "$artifacts/dsd-warning.png"
[ -z "$(setting Orvalis_EnableDSD)" ] || is_setting Orvalis_EnableDSD false || fail "DSD was switched on before the answer"
xdotool key alt+d
within 15 is_setting Orvalis_ShowDSDWarning false || fail "\"don't show again\" was not stored"
xdotool key alt+y
within 15 is_setting Orvalis_EnableDSD true || fail "Yes did not switch DSD on"
within 15 bash -c "! xdotool search --onlyvisible --name 'Play DSD'" || fail "the warning stayed open"
# Yes goes on to ask about the chosen device (it reaches DoP rates and has no
# record yet), as a sheet of the window; No leaves it without DoP.
question() { xdotool search --onlyvisible --name '^Orvalis$' | head -n 1; }
within 30 test -n "$(question)" || fail "DSD on did not ask about the chosen device"
asked=$(question)
sleep 0.3
xwd -id "$asked" -silent | convert xwd:- "$artifacts/dsd-device-question.png"
xdotool windowfocus --sync "$asked" key alt+n
within 30 bash -c "! xdotool search --onlyvisible --name '^Orvalis\$' | grep -qxF $asked" ||
  fail "No did not close the device question"
xdotool windowfocus --sync "$prefs" || true
settled page-dsd-on "$artifacts/page-dsd.png"
switch_page ctrl+5 Advanced page-advanced
switch_page ctrl+Next General page-general-again
eval "$(xdotool getwindowgeometry --shell "$prefs")"
[ "$Y" -eq "$top" ] || fail "the window's top edge moved from $top to $Y"

# Escape closes the window; Quit from the tray ends orvalis.
xdotool key Escape
within 15 bash -c "! xdotool search --onlyvisible --name 'Orvalis Preferences'" || fail "Escape did not close the window"
xdotool mousemove "$cx" "$cy" click 1
within 15 test "$(menus)" -gt "$before" || fail "the menu did not open for Quit"
xdotool key Up Return
within 40 bash -c "! kill -0 $orvalis 2>/dev/null" || fail "Quit did not end the process"
wait "$orvalis" || fail "orvalis ended with an error"
echo "preferences: all checks passed (screenshots in $artifacts)"
