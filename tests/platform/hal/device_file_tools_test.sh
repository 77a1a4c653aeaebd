#!/usr/bin/env bash
# A bad ORVALIS_DEVICES (missing, empty, malformed, a device no hardware
# could be) is named by every tool, which then uses the built-in devices;
# a device that cannot play is named with the reason.
#   device_file_tools_test.sh ORVALIS ORVALIS-PLAY ORVALIS-DEVICES
set -u
orvalis=$1 play=$2 devices=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work XDG_CONFIG_HOME= XDG_DOCUMENTS_DIR= XDG_RUNTIME_DIR=$work ORVALIS_CLOCK_SPEED=

: >"$work/empty.json"
printf '{"devices": [{"uid": ' >"$work/malformed.json"
printf '{"devices": [{"uid": "wide", "streams": [{"formats": [{"bits": 64, "bytes": 8, "rates": [44100]}]}]}]}' \
  >"$work/wide.json"
printf '{"devices": [{"uid": "beyond", "preferredStereo": [7, 8], "streams": [{"formats": [{"bits": 16, "rates": [44100]}]}]},
                     {"uid": "fine", "streams": [{"formats": [{"bits": 16, "rates": [44100]}]}]}]}' >"$work/beyond.json"

# orvalis --headless until it is running, then stopped; its stderr in $work/err.
run_orvalis() {
  "$orvalis" --headless >"$work/out" 2>"$work/err" &
  local pid=$!
  for _ in $(seq 1200); do
    grep -q "running" "$work/out" 2>/dev/null && break
    sleep 0.05
  done
  kill -TERM "$pid"
  wait "$pid"
}

for case in "missing.json:cannot be read (No such file or directory)" "empty.json:is empty" \
  "malformed.json:is not valid JSON (parse error at line 1" 'wide.json:device "wide": an integer format has 1 to 32 bits'; do
  file=$work/${case%%:*} reason=${case#*:}
  export ORVALIS_DEVICES=$file
  expected="ORVALIS_DEVICES file $file: $reason"

  "$play" --list-devices >"$work/out" 2>"$work/err" || fail "orvalis-play --list-devices failed for $file"
  grep -qF "orvalis-play: $expected" "$work/err" || fail "orvalis-play does not name $file: $(cat "$work/err")"
  grep -qF "using the built-in devices instead" "$work/err" || fail "orvalis-play does not say it falls back"
  grep -q "orvalis-sim-dac" "$work/out" || fail "orvalis-play did not fall back to the built-in devices"

  run_orvalis
  grep -qF "orvalis: $expected" "$work/err" || fail "orvalis does not name $file: $(cat "$work/err")"

  "$devices" >"$work/out" 2>"$work/err" && fail "orvalis-devices accepted $file"
  grep -qF "$expected" "$work/err" || fail "orvalis-devices does not name $file: $(cat "$work/err")"
done

export ORVALIS_DEVICES=$work/beyond.json
why='device "beyond" cannot play: its stereo pair (channels 7 and 8) lies beyond its output channels'
"$play" --list-devices >"$work/out" 2>"$work/err" || fail "orvalis-play --list-devices failed"
grep -qF "orvalis-play: $why" "$work/err" || fail "orvalis-play does not name the device: $(cat "$work/err")"
grep -q "fine" "$work/out" || fail "orvalis-play lost the good device"
grep -q "built-in" "$work/err" && fail "orvalis-play fell back for a usable file"
"$devices" >"$work/out" 2>"$work/err" || fail "orvalis-devices failed"
grep -qF "orvalis-devices: $why" "$work/err" || fail "orvalis-devices does not name the device"
run_orvalis
grep -qF "orvalis: $why" "$work/err" || fail "orvalis does not name the device"

# A good file (or none) says nothing.
unset ORVALIS_DEVICES
"$play" --list-devices >"$work/out" 2>"$work/err" || fail "orvalis-play --list-devices failed"
# Only the note that the simulated devices stand in for a sound card.
grep -v "the simulated devices stand in" "$work/err" >"$work/complaints" || true
[ -s "$work/complaints" ] && fail "orvalis-play complains about the built-in devices: $(cat "$work/err")"
echo OK
