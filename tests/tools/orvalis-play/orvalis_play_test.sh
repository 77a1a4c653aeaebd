#!/usr/bin/env bash
# orvalis-play as a newcomer runs it, in a fresh HOME on the simulated devices.
set -u
bin=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work XDG_CONFIG_HOME= XDG_DOCUMENTS_DIR= TMPDIR=$work
# Small chain buffers: parallel tests as root would each lock 512 MB.
small=(--set _BufferSize=32)

out=$("$bin" --demo --speed=1 "${small[@]}" --capture "$work/cap.wav" 2>&1) || fail "demo exited $?: $out"
echo "$out" | grep -q "joined gaplessly" || fail "no gapless join: $out"
echo "$out" | grep -q "^BIT-PERFECT" || fail "demo not bit-perfect: $out"
[ -s "$work/cap.wav" ] && [ -s "$work/cap-2.wav" ] || fail "capture files missing"

# Made fast, the device receives the very same sound.
fast=$("$bin" --demo --fast "${small[@]}" 2>&1) || fail "fast demo exited $?: $fast"
digest() { echo "$1" | sed -n 's/^sound digest: \([0-9a-f]*\).*/\1/p'; }
[ -n "$(digest "$out")" ] || fail "no sound digest: $out"
[ "$(digest "$out")" = "$(digest "$fast")" ] || fail "--fast received other sound: $fast"

json=$("$bin" --list-devices --json) || fail "device list exited $?"
echo "$json" | grep -q '"isDefault": true' || fail "no default device in the list"
for key in uid modelUid name isDefault sampleRates formats; do
  echo "$json" | grep -q "\"$key\":" || fail "device list lacks $key"
done

err=$("$bin" "${small[@]}" "$work/missing.flac" 2>&1 >/dev/null)
[ $? -eq 1 ] || fail "a missing file must exit 1"
echo "$err" | grep -q "missing.flac" || fail "the message must name the file: $err"
"$bin" --bogus 2>/dev/null
[ $? -eq 2 ] || fail "a wrong option must exit 2"
echo "orvalis-play: all checks passed"
