#!/usr/bin/env bash
# Two players on one simulated device: the second sees it held by the first,
# as on real hardware, and gets it once the first has gone.
#   hog_two_players_test.sh ORVALIS-PLAY
set -u
play=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
first=
trap '[ -n "$first" ] && kill "$first" 2>/dev/null; rm -rf "$work"' EXIT
export HOME=$work XDG_CONFIG_HOME= XDG_DOCUMENTS_DIR= XDG_RUNTIME_DIR=$work TMPDIR=$work ORVALIS_CLOCK_SPEED=
log=$work/Documents/Orvalis.log
lock=$work/orvalis/hog-orvalis-sim-dac.lock

# The first plays slowly (60 s of demo) so that it holds the device throughout;
# it is stopped once the second has run.
"$play" --demo --speed 0.05 --device orvalis-sim-dac >"$work/first.out" 2>&1 &
first=$!
for _ in $(seq 1200); do
  [ -s "$lock" ] && break
  sleep 0.05
done
[ "$(tr -d '\n' <"$lock" 2>/dev/null)" = "$first" ] || fail "the first player does not hold the device"

"$play" --demo --fast --device orvalis-sim-dac >"$work/second.out" 2>&1 || fail "second player: $(tail -3 "$work/second.out")"
grep -q "Another process ($first) already has exclusive access to device" "$log" ||
  fail "the second player did not see the device held by the first"

kill -KILL "$first"
wait "$first" 2>/dev/null
first=
: >"$log"
"$play" --demo --fast --device orvalis-sim-dac >"$work/third.out" 2>&1 || fail "third player failed"
grep -q "Another process" "$log" && fail "a killed player still holds the device"
grep -q "HOG Mode: YES" "$log" || fail "the device was not taken once its owner had died"
echo OK
