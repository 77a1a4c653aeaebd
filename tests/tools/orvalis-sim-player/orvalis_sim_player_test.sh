#!/usr/bin/env bash
# orvalis-sim-player as a newcomer runs it: a folder of FLAC and ALAC files,
# the player in the background, then its commands, at a fast clock.
set -u
bin=$1
fail() { echo "FAIL: $*" >&2; [ -n "${daemon:-}" ] && kill "$daemon" 2>/dev/null; exit 1; }
work=$(mktemp -d)
trap 'kill "${daemon:-}" 2>/dev/null; rm -rf "$work"' EXIT
export HOME=$work XDG_RUNTIME_DIR=$work/run ORVALIS_CLOCK_SPEED=10
mkdir -p "$work/run" "$work/Music/First Album" "$work/Music/Second Album"
chmod 700 "$work/run"

tone() {  # file seconds frequency codec tags...
  local file=$1 seconds=$2 freq=$3 codec=$4; shift 4
  local tags=()
  for t in "$@"; do tags+=(-metadata "$t"); done
  ffmpeg -loglevel error -f lavfi -i "sine=frequency=$freq:duration=$seconds:sample_rate=44100" -ac 2 \
    -c:a "$codec" "${tags[@]}" "$file" || fail "ffmpeg could not write $file"
}
tone "$work/Music/First Album/01.flac" 60 440 flac title=Opening album="First Album" track=1 comment=monophonic
tone "$work/Music/First Album/02.flac" 45 550 flac title=Middle album="First Album" track=2
tone "$work/Music/First Album/03.m4a" 50 660 alac title=Closing album="First Album" track=3
tone "$work/Music/Second Album/01.m4a" 40 330 alac title=Elsewhere album="Second Album" track=1

"$bin" status >/dev/null 2>&1
[ $? -eq 1 ] || fail "a command without a player must exit 1"

"$bin" --library "$work/Music" >"$work/daemon.log" 2>&1 &
daemon=$!
for _ in $(seq 50); do grep -q listening "$work/daemon.log" && break; sleep 0.1; done
grep -q "4 tracks in 3 playlists" "$work/daemon.log" || fail "daemon did not start: $(cat "$work/daemon.log")"
[ "$(stat -c %a "$work/run/orvalis")" = 700 ] || fail "socket folder not private"
[ "$(stat -c %a "$work/run/orvalis/sim-player.sock")" = 600 ] || fail "socket not private"
"$bin" --library "$work/Music" >/dev/null 2>&1 && fail "a second player must refuse to start"

out=$("$bin" status) || fail "status exited $?"
[ "$out" = "stopped  (no track)  volume 100" ] || fail "fresh status: $out"
out=$("$bin" play) || fail "play exited $?"
echo "$out" | grep -q '^playing  "Opening" (First Album, track 1)' || fail "play: $out"
sleep 0.5
out=$("$bin" status)
pos=$(echo "$out" | sed -n 's/.*  0:\([0-9][0-9]\) \/ 1:00.*/\1/p')
[ -n "$pos" ] && [ "$pos" -ge 2 ] || fail "the position does not advance: $out"
out=$("$bin" pause)
echo "$out" | grep -q '^paused  "Opening"' || fail "pause: $out"
held=$(echo "$out" | sed -n 's/.*  \(0:[0-9][0-9]\) \/.*/\1/p')
sleep 0.3
echo "$("$bin" status)" | grep -q "  $held / 1:00" || fail "paused position moved"
out=$("$bin" next)
echo "$out" | grep -q '^paused  "Middle" (First Album, track 2)  0:00 / 0:45' || fail "next: $out"
out=$("$bin" seek 30)
echo "$out" | grep -q "0:30 / 0:45" || fail "seek: $out"
out=$("$bin" volume 40)
echo "$out" | grep -q "volume 40$" || fail "volume: $out"
json=$("$bin" status --json) || fail "status --json exited $?"
for want in '"state": "paused"' '"name": "Middle"' '"position": 30.0' '"volume": 40' '"kind": "FLAC audio file"' \
            '"trackNumber": 2'; do
  echo "$json" | grep -q "$want" || fail "status --json lacks $want: $json"
done
id=$(echo "$json" | sed -n 's/.*"id": "\([0-9A-F]\{16\}\)".*/\1/p' | tail -1)
[ ${#id} -eq 16 ] || fail "no 16-digit persistent ID: $json"

# A track plays through into the next one on the clock (the library's order).
"$bin" play Closing >/dev/null || fail "play Closing"
"$bin" seek 49 >/dev/null
sleep 0.3
out=$("$bin" status)
echo "$out" | grep -q '^playing  "Elsewhere" (Second Album, track 1)  0:0[1-9]' || fail "no move to the next track: $out"
"$bin" list | grep -q "D*  Elsewhere  (Second Album, track 1)" || fail "list: $("$bin" list)"

"$bin" select nothing-like-this 2>"$work/err"
[ $? -eq 1 ] && grep -q "no such track" "$work/err" || fail "an unknown track must exit 1 and say so"
"$bin" volume 140 2>/dev/null
[ $? -eq 2 ] || fail "a volume above 100 must exit 2"
"$bin" dance 2>/dev/null
[ $? -eq 2 ] || fail "an unknown command must exit 2"

"$bin" quit || fail "quit exited $?"
wait "$daemon" || fail "the player exited $?"
daemon=
[ -e "$work/run/orvalis/sim-player.sock" ] && fail "the socket outlived the player"

# The same IDs on the next run: they come from the paths.
"$bin" --library "$work/Music" >"$work/daemon.log" 2>&1 &
daemon=$!
for _ in $(seq 50); do grep -q listening "$work/daemon.log" && break; sleep 0.1; done
"$bin" play Middle >/dev/null || fail "second run: play"
"$bin" status --json | grep -q "\"id\": \"$id\"" || fail "the persistent ID changed between runs"
kill -TERM "$daemon"
wait "$daemon"
daemon=
echo "orvalis-sim-player: all checks passed"
