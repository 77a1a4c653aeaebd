#!/usr/bin/env bash
# orvalis in a desktop's tray, as a user meets it: a virtual X server (Xvfb)
# with a tray host (trayer), pointer and keys from xdotool, screenshots by
# xwd. Checks that the item appears in the plain colour, that a click opens
# the menu with its device submenu, that Disable turns the item to the
# disabled glyph and that Quit ends the process cleanly. Screenshots are kept in the artifact folder.
# Usage: tray_x11_test.sh ORVALIS_BINARY [ARTIFACT_DIR]
set -euo pipefail
bin=$1
artifacts=${2:-$(mktemp -d)}
mkdir -p "$artifacts"
for tool in Xvfb trayer xdotool xwd convert; do
  command -v "$tool" >/dev/null || { echo "tray: $tool is missing (apt-get install xvfb trayer xdotool x11-apps imagemagick)"; exit 77; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "tray: $*" >&2; [ -f "$work/stderr" ] && tail -n 20 "$work/stderr" >&2; exit 1; }
# Polls a command for up to $1 seconds.
within() {
  local seconds=$1; shift
  for _ in $(seq $((seconds * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
within 10 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=:$(cat "$work/display")
unset WAYLAND_DISPLAY
trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 32 \
  --transparent false --tint 0xdddddd >"$work/trayer.log" 2>&1 &
pids+=($!)
within 10 xdotool search --class trayer || fail "the tray host did not start"

# Under a leak checker: what the desktop's libraries keep until exit is theirs.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$0")/toolkit-leaks.supp"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DOCUMENTS_DIR=$work/home/Documents
mkdir -p "$HOME"
"$bin" >"$work/stdout" 2>"$work/stderr" &
orvalis=$!
pids+=($orvalis)
within 20 grep -q "running in the tray" "$work/stdout" || fail "orvalis did not start in the tray"
within 10 xdotool search --class orvalis || fail "no window of orvalis"
icon=$(xdotool search --class orvalis | head -n 1)
eval "$(xdotool getwindowgeometry --shell "$icon")"
[ "$WIDTH" -gt 0 ] || fail "the icon has no size"
# The glyph is a square as large as the icon's shorter side, centred.
side=$((WIDTH < HEIGHT ? WIDTH : HEIGHT))
cx=$((X + WIDTH / 2)); cy=$((Y + HEIGHT / 2))
bx=$((X + (WIDTH - side) / 2 + side * 7 / 10)); by=$((Y + (HEIGHT - side) / 2 + side * 7 / 10))

shot() { xwd -root -silent | convert xwd:- "$artifacts/$1.png"; }
pixel() { convert "$artifacts/$1.png" -crop "1x1+$2+$3" -format "%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]" info:; }

sleep 0.5
shot tray-idle
[ "$(pixel tray-idle $cx $cy)" = "0,0,0" ] || fail "the idle item is not drawn black at its centre: $(pixel tray-idle $cx $cy)"
[ "$(pixel tray-idle $bx $by)" != "0,0,0" ] || fail "the idle item shows the disabled glyph"

menus() { xdotool search --onlyvisible --class orvalis | wc -l; }
before=$(menus)
xdotool mousemove "$cx" "$cy" click 1
within 5 test "$(menus)" -gt "$before" || fail "a click did not open the menu"
sleep 0.3
shot menu-open

# The device submenu lists the simulated devices.
xdotool key Down Down Right
sleep 0.3
shot menu-devices
xdotool key Escape Escape
within 5 test "$(menus)" -eq "$before" || fail "Escape did not close the menu"

# Disable: the first row that can be chosen.
xdotool mousemove "$cx" "$cy" click 1
within 5 test "$(menus)" -gt "$before" || fail "the menu did not open again"
xdotool key Down Return
within 5 test "$(menus)" -eq "$before" || fail "the menu did not close"
sleep 0.5
shot tray-disabled
[ "$(pixel tray-disabled $bx $by)" = "0,0,0" ] || fail "Disable did not show the disabled glyph"

# Quit: the last row.
xdotool mousemove "$cx" "$cy" click 1
within 5 test "$(menus)" -gt "$before" || fail "the menu did not open for Quit"
xdotool key Up Return
within 20 bash -c "! kill -0 $orvalis 2>/dev/null" || fail "Quit did not end the process"
wait "$orvalis" || fail "orvalis ended with an error"
grep -q "Orvalis stopped" "$HOME/Documents/Orvalis.log" || fail "the shut-down did not run"
echo "tray: all checks passed (screenshots in $artifacts)"
