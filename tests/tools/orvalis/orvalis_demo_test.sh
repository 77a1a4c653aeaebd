#!/usr/bin/env bash
# orvalis --demo as a newcomer runs it, in real time and with --fast, in a
# fresh HOME; the capture is then checked again with ffmpeg against the
# album's files, without Orvalis's own code.
set -u
orvalis=$1
work=$(mktemp -d)
cleanup() { [ -n "${KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/out" ] && sed 's/^/  orvalis: /' "$work/out" >&2; exit 1; }
export HOME=$work XDG_CONFIG_HOME=$work/cfg XDG_DOCUMENTS_DIR=$work/doc TMPDIR=$work
unset XDG_RUNTIME_DIR ORVALIS_DEVICES ORVALIS_CLOCK_SPEED

run_demo() {
  rm -rf "$work/album" "$work"/cap*.wav
  "$orvalis" --demo "$@" --demo-album "$work/album" --capture "$work/cap.wav" > "$work/out" 2>&1
  local code=$?
  [ "$code" -eq 0 ] || fail "orvalis --demo $* exited $code"
  for line in "^BIT-PERFECT: " "^sound digest: " "^the library player is unmuted" \
              "^the device is restored" "^Left to the library player: protected track" \
              "^Joined gaplessly: .*03 Chord, part two.wav" "^Seek to " "^Paused at " "^Resumed: "; do
    grep -q -- "$line" "$work/out" || fail "no line '$line'"
  done
  # Nothing of the demo's own library player or devices is left behind.
  [ -e "$work/album/run" ] && fail "the demo's runtime folder is left"
  # What ffmpeg reads of the capture is the album's sound, cut where the
  # user seeked and paused, and nothing else.
  python3 - "$work/album" "$work/cap.wav" "$work/cap-2.wav" <<'PY' || fail "the capture is not the album as followed"
import array, subprocess, sys
album, cap44, cap96 = sys.argv[1:]
def frames(path, rate):
    info = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=sample_rate,channels",
                           "-of", "csv=p=0", path], capture_output=True, text=True, check=True).stdout.split(",")
    assert (int(info[0]), int(info[1])) == (rate, 2), (path, info)
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "s32le", "-acodec", "pcm_s32le", "-"],
                         capture_output=True, check=True).stdout
    a = array.array("i"); a.frombytes(raw)
    return list(zip(a[0::2], a[1::2]))
def sound(f):  # the frames that are not silent: a pause or a device's start adds only silence
    return [x for x in f if x != (0, 0)]
one, two = frames(album + "/02 Chord, part one.wav", 44100), frames(album + "/03 Chord, part two.wav", 44100)
four = [(-l, -r) for l, r in frames(album + "/04 Chord at 96 kHz.aiff", 96000)]  # InvertPolarity
got = frames(cap44, 44100)
# The seek: the capture follows one and two up to some frame a, then two from b on.
src = one + two
start = next(i for i, x in enumerate(got) if x != (0, 0)) - 1
a = next((i for i in range(len(src)) if start + i >= len(got) or got[start + i] != src[i]), len(src))
rest = sound(got[start + a:])
key = rest[:8]
b = next((j for j in range(len(two) - 8) if two[j:j + 8] == key), None)
if b is None: sys.exit("after frame %d the capture is not part two from anywhere" % a)
a -= len(one)
if rest != sound(two[b:]): sys.exit("after the seek to frame %d the capture is not the rest of part two" % b)
if not (0 < a and b - a > 5 * 44100 and b >= 8 * 44100): sys.exit("no seek of more than 5 s: %d -> %d" % (a, b))
# The pause: only silence added, not a frame lost, repeated or altered.
if sound(frames(cap96, 96000)) != sound(four): sys.exit("the 96 kHz track differs from the file")
print("seek from %.3f s to %.3f s" % (a / 44100, b / 44100))
PY
}

run_demo --fast
fast_digest=$(grep "^sound digest" "$work/out")
# In real time, the pause and the seek on the process clock: the pause
# within two polls.
run_demo
grep -q "^followed the pause after " "$work/out" || fail "no pause timing"
python3 - "$(grep "^followed the pause after " "$work/out")" <<'PY' || fail "the pause took more than two polls"
import re, sys
pause, seek, polls = (float(x) for x in re.findall(r"([0-9.]+) s", sys.argv[1]))
sys.exit(0 if pause <= polls else "pause followed after %.3f s, two polls are %.3f s" % (pause, polls))
PY

# Stopped early, it says so, exits 128+N and leaves the library player
# unmuted and no process behind.
"$orvalis" --demo --demo-album "$work/album" > "$work/out" 2>&1 &
demo=$!
for _ in $(seq 200); do grep -q "^Track started" "$work/out" && break; sleep 0.05; done
grep -q "^Track started" "$work/out" || fail "the demo did not start a track"
kill -INT "$demo"
wait "$demo"
code=$?
[ "$code" -eq 130 ] || fail "stopped by SIGINT, the demo exited $code"
grep -q "^the demo was stopped before the album's end" "$work/out" || fail "no early-stop line"
grep -q "^the library player is unmuted" "$work/out" || fail "not unmuted at an early stop"
pgrep -f "$work/album/library.json" > /dev/null && fail "the demo's library player is still running"
echo "ok ($fast_digest)"
