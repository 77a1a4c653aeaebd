#!/usr/bin/env bash
# orvalis-play as a newcomer runs it, in a fresh HOME on the simulated devices.
set -u
bin=$1
make_hybrid=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work XDG_CONFIG_HOME= XDG_DOCUMENTS_DIR= TMPDIR=$work
# Hog locks live in the runtime folder: the caller's own would be shared with
# its players and with other test runs.
export XDG_RUNTIME_DIR=$work/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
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

# What is wrong with a path is named as the system names it.
mkdir "$work/folder.flac"
mkfifo "$work/pipe.flac"
ln -s "$work/loop.flac" "$work/loop.flac"
for c in "folder.flac:is a directory" "pipe.flac:is a FIFO" "loop.flac:Too many levels of symbolic links" \
         "missing.flac:No such file or directory"; do
  err=$(timeout 60 "$bin" "${small[@]}" "$work/${c%%:*}" 2>&1 >/dev/null)
  [ $? -eq 1 ] || fail "${c%%:*} must exit 1: $err"
  echo "$err" | grep -q "${c%%:*}: ${c#*:}" || fail "${c%%:*}: the reason must be '${c#*:}': $err"
done
err=$("$bin" "${small[@]}" --capture "$work/folder.flac" "$work/missing.flac" 2>&1)
[ $? -eq 2 ] && echo "$err" | grep -q "is a directory" || fail "a capture into a folder must be refused: $err"

# A bad locator setting is named with its value; --set warns of what the system will not read as meant.
err=$("$bin" "${small[@]}" --set _OutputLocatorName=Nowhere "$work/missing.flac" 2>&1)
[ $? -eq 2 ] || fail "no device must exit 2: $err"
echo "$err" | grep -q '_OutputLocatorName is "Nowhere"' || fail "the setting and value must be named: $err"
err=$("$bin" "${small[@]}" --set _NoSuchKey=1 --set _BufferSize='"big"' --set _SRCStrategy='"SoX 14.3.2 VHQ Linear"' \
      --list-devices 2>&1 >/dev/null)
echo "$err" | grep -q "_NoSuchKey: the system reads no setting" || fail "an unknown key must be warned of: $err"
echo "$err" | grep -q '_BufferSize: "big" is a string, the setting takes a whole number' || fail "a wrong type must be warned of: $err"
! echo "$err" | grep -q "_SRCStrategy" || fail "a right key and type must pass quietly: $err"

# A log file that cannot be written is reported once, and playing goes on. (Fresh
# settings: after a clean exit the launch starts a new log file.)
mkdir -p "$work/docs"
ln -s /dev/full "$work/docs/Orvalis.log"
out=$(XDG_CONFIG_HOME="$work/fresh" XDG_DOCUMENTS_DIR="$work/docs" "$bin" --demo --fast "${small[@]}" 2>&1) || fail "a full log disk must not fail the run: $out"
[ "$(echo "$out" | grep -c "log lines are dropped")" -eq 1 ] || fail "dropped log lines must be reported once: $out"
rm "$work/docs/Orvalis.log"

# A DSD track on a DoP-capable device is shown as DoP and checked word for word, markers and all.
"$make_hybrid" "$work/dsd.m4a" || fail "no hybrid file"
capability='{"orvalis-sim-dac-model": {"uid": "orvalis-sim-dac-model", "name": "Orvalis Sim Reference DAC",
             "dsd64Capable": true, "dsd64Enabled": true}}'
out=$("$bin" --fast "${small[@]}" --device orvalis-sim-dac --set _EnableDSD=true \
      --set _DSDDeviceCapabilities="$capability" "$work/dsd.m4a" 2>&1) || fail "DSD exited $?: $out"
echo "$out" | grep -q "file: DSD as DoP at 176.4 kHz" || fail "the DSD track must be shown as DoP: $out"
echo "$out" | grep -q "processing: none (DSD sent as DoP)" || fail "DoP is no processing: $out"
echo "$out" | grep -q "^BIT-PERFECT: 176400 frames" || fail "the DoP words must be checked: $out"
! echo "$out" | grep -q "warning" || fail "DSD settings are settings the system reads: $out"

if command -v sox >/dev/null && command -v ffmpeg >/dev/null && command -v python3 >/dev/null; then
  # 24 bits in 32 read by sox and ffmpeg as the very words of the source.
  sox -n -r 96000 -b 24 -c 2 "$work/hi.wav" synth 0.5 sine 1000 gain -3
  out=$("$bin" "${small[@]}" --fast --device orvalis-sim-dac --capture "$work/hi-cap.wav" "$work/hi.wav" 2>&1) \
    || fail "24/96 capture exited $?: $out"
  echo "$out" | grep -q "24-bit integer, high-aligned in 32-bit" || fail "the device's word layout must be said: $out"
  sox "$work/hi.wav" -t raw -e signed -b 32 "$work/src.raw"
  sox "$work/hi-cap.wav" -t raw -e signed -b 32 "$work/sox.raw" || fail "sox cannot read the capture"
  ffmpeg -v error -i "$work/hi-cap.wav" -f s32le -c:a pcm_s32le "$work/ffmpeg.raw" || fail "ffmpeg cannot read the capture"
  python3 - "$work/src.raw" "$work/sox.raw" "$work/ffmpeg.raw" <<'PY' || fail "a reader decoded other words"
import sys
def sound(path):
    data = open(path, "rb").read()
    frames = [data[i:i + 8] for i in range(0, len(data), 8)]
    while frames and frames[0] == bytes(8): frames.pop(0)
    while frames and frames[-1] == bytes(8): frames.pop()
    return frames
source = sound(sys.argv[1])
for path in sys.argv[2:]:
    if sound(path) != source: sys.exit(f"{path} differs from the source")
PY

  # A capture that cannot be written (a full disk, here the file-size limit) is no capture.
  sox -n -r 44100 -b 16 -c 2 "$work/three.wav" synth 3 sine 440 gain -6
  out=$(bash -c 'trap "" XFSZ; ulimit -f 256; exec "$@"' - "$bin" --fast "${small[@]}" --capture "$work/full.wav" "$work/three.wav" 2>&1)
  [ $? -eq 1 ] || fail "a failed capture must exit 1: $out"
  [ "$(echo "$out" | grep -c "the capture could not be written")" -eq 1 ] || fail "the failure must be said once: $out"
  echo "$out" | grep -q "File too large" || fail "the failure must say why: $out"
  grep -q "The capture could not be written: .*File too large" "$work/Documents/Orvalis.log" \
    || fail "the failure must reach the log"
  for f in "$work"/full*.wav; do
    [ -e "$f" ] || continue
    [ -s "$f" ] || fail "a 0-byte capture was left: $f"
    echo "$out" | grep -q "capture written to $f" || fail "a file left behind must be one written in full: $f"
  done
  echo "$out" | grep "capture written to" | while read -r _ _ _ f; do
    [ -s "$f" ] || fail "claimed a capture that is not there: $f"
  done || exit 1

  # Waits until a run has played a second (a loaded machine may take long to start).
  playing() {
    for _ in $(seq 1200); do
      grep -qE "^ +[1-9][0-9]*\.[0-9] s of" "$1" 2>/dev/null && return
      sleep 0.05
    done
    fail "not playing after 60 s: $(cat "$1")"
  }
  # SIGTERM stops the player and finishes the capture; exit 128+15.
  sox -n -r 44100 -b 16 -c 2 "$work/long.wav" synth 20 sine 440 gain -6
  "$bin" "${small[@]}" --capture "$work/term.wav" "$work/long.wav" >"$work/term.out" 2>&1 &
  pid=$!; playing "$work/term.out"; kill -TERM $pid; wait $pid
  [ $? -eq 143 ] || fail "SIGTERM must exit 143: $(cat "$work/term.out")"
  grep -q "capture written to" "$work/term.out" || fail "the capture must be finished: $(cat "$work/term.out")"
  seconds=$(sox --i -D "$work/term.wav") || fail "sox cannot read the stopped capture"
  python3 -c "import sys; sys.exit(not 0.5 < $seconds < 20)" || fail "the stopped capture holds $seconds s"
  # SIGKILL leaves a file whose header counts what it holds, to within a second.
  "$bin" "${small[@]}" --capture "$work/kill.wav" "$work/long.wav" >"$work/kill.out" 2>&1 &
  pid=$!; playing "$work/kill.out"; sleep 1; kill -KILL $pid; wait $pid 2>/dev/null
  seconds=$(sox --i -D "$work/kill.wav") || fail "sox cannot read a killed capture"
  python3 -c "import sys; sys.exit(not 0.5 < $seconds < 20)" || fail "the killed capture's header says $seconds s"
  ffmpeg -v error -i "$work/kill.wav" -f null - || fail "ffmpeg cannot read a killed capture"

  # The processing line and the verdict tell the truth.
  sox -n -r 44100 -e floating-point -b 32 -c 2 "$work/float.wav" synth 0.3 sine 440 gain -6
  sox -n -r 44100 -b 16 -c 8 "$work/eight.wav" synth 0.3 sine 440 gain -6
  sox -n -r 44100 -b 16 -c 2 "$work/zero.wav" trim 0 1s
  ffmpeg -v error -i "$work/hi.wav" -ar 44100 "$work/lossy.mp3"
  for c in "float.wav:rounded to 16-bit by the device's mixer:not applicable" \
           "eight.wav:downmixed from 8 channels:not applicable" \
           "lossy.mp3:lossy:does not apply to a lossy source" \
           "zero.wav:none:BIT-PERFECT"; do
    IFS=: read -r file processing verdict <<<"$c"
    out=$("$bin" "${small[@]}" --fast "$work/$file" 2>&1)
    [ $? -eq 0 ] || fail "$file must exit 0: $out"
    echo "$out" | grep -q "processing: .*$processing" || fail "$file: processing must name '$processing': $out"
    echo "$out" | grep -q "$verdict" || fail "$file: the verdict must be '$verdict': $out"
  done
  out=$("$bin" "${small[@]}" --fast --device orvalis-sim-dac --comment "InvertPolarity volume: -6db" "$work/hi.wav" 2>&1)
  echo "$out" | grep -q "processing: polarity inverted, volume -6.0 dB" || fail "--comment must reach the chain: $out"
else
  echo "sox, ffmpeg or python3 missing: their checks skipped"
fi
echo "orvalis-play: all checks passed"
