#!/usr/bin/env bash
# orvalis-play when the device fails it: a start the device refuses, or the
# device removed mid-play, ends the run with the file named and exit 1,
# unless --fallback-device says where the rest is to be played. Never a wait
# without end.
set -u
bin=$1
devices_bin=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work XDG_CONFIG_HOME= XDG_DOCUMENTS_DIR= TMPDIR=$work
# Hog locks live in the runtime folder: the caller's own would be shared with
# its players and with other test runs.
export XDG_RUNTIME_DIR=$work/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
small=(--set _BufferSize=32)

# The built-in devices, with the reference DAC failing as each case says:
# its I/O start refused, or a buffer size no output can be configured for.
"$devices_bin" --built-in-json >"$work/built-in.json" || fail "no device description"
faulty() {  # name, then the JSON fields to give the DAC
  python3 - "$work/built-in.json" "$work/$1.json" "$2" <<'PY' || fail "cannot write the device file $1"
import json, sys
d = json.load(open(sys.argv[1]))
for device in d["devices"]:
    if device["uid"] == "orvalis-sim-dac":
        device.update(json.loads(sys.argv[3]))
json.dump(d, open(sys.argv[2], "w"))
PY
}
faulty refusing '{"faults": {"refuse": ["running"]}}'
faulty no-buffer '{"bufferFrameSize": 0, "bufferFrameSizeRange": [0, 0]}'
faulty huge-buffer '{"bufferFrameSize": 1000000000, "bufferFrameSizeRange": [14, 1000000000]}'
export ORVALIS_DEVICES=$work/refusing.json

# Two short files from the demo album's maker: any two readable files do.
"$bin" --demo --fast "${small[@]}" --device orvalis-sim-speakers --capture "$work/demo.wav" >/dev/null 2>&1
[ -s "$work/demo.wav" ] || fail "no file to play"
cp "$work/demo.wav" "$work/one.wav"
cp "$work/demo.wav" "$work/two.wav"

# Buffer sizes no output can be configured for are refused when the file is
# read: the run says so and goes on with the built-in devices.
for case in no-buffer huge-buffer; do
  err=$(ORVALIS_DEVICES=$work/$case.json timeout 60 "$bin" --fast "${small[@]}" --device orvalis-sim-dac \
        "$work/one.wav" 2>&1 >"$work/out")
  status=$?
  [ $status -ne 124 ] || fail "$case: orvalis-play was left waiting: $(tail -3 "$work/out")"
  echo "$err" | grep -q '"bufferFrameSize.*outside 1 to 65536; using the built-in devices instead' ||
    fail "$case: the refused device file must be named with the reason: $err"
done

for case in refusing; do
  err=$(ORVALIS_DEVICES=$work/$case.json timeout 60 "$bin" --fast "${small[@]}" --device orvalis-sim-dac \
        "$work/one.wav" "$work/two.wav" 2>&1 >"$work/out")
  status=$?
  [ $status -ne 124 ] || fail "$case: orvalis-play was left waiting: $(tail -3 "$work/out")"
  [ $status -eq 1 ] || fail "$case: a failed start must exit 1, not $status: $err"
  echo "$err" | grep -q "one.wav: could not be played: " || fail "$case: the file and the reason must be named: $err"
  echo "$err" | grep -q "1 file(s) after it not played" || fail "$case: the files not played must be told: $err"
  ! grep -q "two.wav (started)" "$work/out" || fail "$case: the rest must not be played without --fallback-device"
done

out=$(timeout 60 "$bin" --fast "${small[@]}" --device orvalis-sim-dac --fallback-device orvalis-sim-speakers \
      "$work/one.wav" "$work/two.wav" 2>&1)
status=$?
[ $status -eq 1 ] || fail "a run with a failed file must exit 1, not $status: $out"
echo "$out" | grep -q 'playing the rest on "Orvalis Sim Speakers"' || fail "the fallback must be told: $out"
echo "$out" | grep -q "two.wav (started)" || fail "the rest must be played on the fallback device: $out"
# The reference DAC pulled out mid-play, after 50 cycles (0.6 s of a 3-s file).
python3 - "$work/built-in.json" "$work/removed.json" <<'PY' || fail "cannot write the device file"
import json, sys
d = json.load(open(sys.argv[1]))
for device in d["devices"]:
    if device["uid"] == "orvalis-sim-dac":
        device["faults"] = {"removeAfterCycles": 50}
json.dump(d, open(sys.argv[2], "w"))
PY
export ORVALIS_DEVICES=$work/removed.json
err=$(timeout 60 "$bin" --fast "${small[@]}" --device orvalis-sim-dac "$work/one.wav" "$work/two.wav" 2>&1 >"$work/out")
status=$?
[ $status -ne 124 ] || fail "a removed device left orvalis-play waiting: $(tail -3 "$work/out")"
[ $status -eq 1 ] || fail "a removed device must exit 1, not $status: $err"
echo "$err" | grep -q "one.wav: could not be played: the output device was removed" \
  || fail "the file and the removal must be named: $err"
! grep -q "two.wav (started)" "$work/out" || fail "the rest must not be played without --fallback-device"
out=$(timeout 60 "$bin" --fast "${small[@]}" --device orvalis-sim-dac --fallback-device orvalis-sim-speakers \
      "$work/one.wav" "$work/two.wav" 2>&1)
status=$?
[ $status -eq 1 ] || fail "a run with a file lost to a removal must exit 1, not $status: $out"
echo "$out" | grep -q "two.wav (started)" || fail "the rest must be played on the fallback device: $out"

echo "orvalis-play failures: all checks passed"
