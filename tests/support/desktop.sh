# Sourced by the scripts that run orvalis on a desktop: a virtual X server
# (Xvfb) with a tray host (trayer) at its top right. The sourcing script
# gives $work (a scratch folder) and fail() (says why, then exits).

# Polls a command for up to $1 seconds. The waits are upper bounds, generous
# for a loaded machine: a wait ends as soon as its condition holds.
within() {
  local seconds=$1; shift
  for _ in $(seq $((seconds * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# start_desktop WIDTHxHEIGHT: the server and the tray host as jobs of the
# calling shell, DISPLAY naming the server.
start_desktop() {
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 "$1x24" -nolisten tcp >"$work/xvfb.log" 2>&1 &
  within 30 test -s "$work/display" || fail "Xvfb did not start"
  exec 3>&-
  export DISPLAY=:$(cat "$work/display")
  unset WAYLAND_DISPLAY
  trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 32 \
    --transparent false --tint 0xdddddd >"$work/trayer.log" 2>&1 &
  within 30 xdotool search --class trayer || fail "the tray host did not start"
}
