#!/usr/bin/env bash
# orvalis-play on ALSA, through the real player, to fake DACs (the tests'
# alsa-lib plug-in) named by "_AlsaPCMs": what each DAC receives equals the
# decoded source, for 16/44.1, 24/96 and 24/192, and a 24-bit source on a
# DAC that takes only 32-bit words arrives as 24 in 32.
#   orvalis_play_alsa_test.sh ORVALIS_PLAY FAKEDAC_PLUGIN
set -u
bin=$1
plugin=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work XDG_CONFIG_HOME= XDG_DOCUMENTS_DIR= TMPDIR=$work
# Hog locks live in the runtime folder: the caller's own would be shared with
# its players and with other test runs.
export XDG_RUNTIME_DIR=$work/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
export ALSA_CONFIG_PATH=$work/asound.conf ORVALIS_DRIVER=alsa

dac() {  # name formats rates
  echo "pcm.$1 { type orvalis_fakedac formats \"$2\" rates \"$3\" file \"$work/$1.raw\" lock \"$work/$1.lock\" }"
}
{
  echo "pcm_type.orvalis_fakedac { lib \"$plugin\" }"
  dac dac16 "S16_LE" "44100 48000"
  dac dac24 "S24_3LE" "44100 96000 192000"
  dac dac32 "S32_LE" "44100 96000 192000"
} >"$ALSA_CONFIG_PATH"
pcms='_AlsaPCMs=["dac16","dac24","dac32"]'
small=(--set _BufferSize=32 --set "$pcms")

# Without a card and without named PCMs: one line says so, and the simulated
# devices stand in.
if ! ls /dev/snd/controlC* >/dev/null 2>&1; then
  err=$(ORVALIS_DRIVER= "$bin" --set _BufferSize=32 --list-devices 2>&1 >/dev/null) || fail "device list exited $?"
  [ "$err" = "orvalis-play: no sound card: the simulated devices stand in" ] || fail "no-card line: $err"
fi

list=$("$bin" "${small[@]}" --list-devices --json 2>&1) || fail "device list exited $?: $list"
for uid in alsa-pcm:dac16 alsa-pcm:dac24 alsa-pcm:dac32; do
  echo "$list" | grep -q "\"$uid\"" || fail "$uid is not listed: $list"
done

# Frames from the first one that is not silence, as many as the source has.
played() {  # raw-file frame-bytes length
  local off
  off=$(LC_ALL=C grep -obUaP -m1 '[^\x00]' "$1" | head -1 | cut -d: -f1)
  [ -n "$off" ] || return 1
  off=$((off - off % $2))
  tail -c +$((off + 1)) "$1" | head -c "$3"
}

check() {  # label device-uid rate bits ffmpeg-codec frame-bytes
  local label=$1 uid=$2 rate=$3 bits=$4 codec=$5 frame=$6
  local src=$work/$label.flac raw=$work/${uid#alsa-pcm:}.raw
  rm -f "$raw"
  sox -n -r "$rate" -b "$bits" -c 2 "$src" synth 1.5 whitenoise vol 0.7 2>/dev/null || fail "$label: sox"
  ffmpeg -v error -i "$src" -f "${codec#pcm_}" -acodec "$codec" "$work/$label.pcm" || fail "$label: ffmpeg"
  out=$("$bin" "${small[@]}" --device "$uid" "$src" 2>&1) || fail "$label exited $?: $out"
  local size
  size=$(stat -c %s "$work/$label.pcm")
  played "$raw" "$frame" "$size" | cmp -s - "$work/$label.pcm" || fail "$label: the DAC did not receive the decoded source: $out"
  echo "$label: bit-perfect"
}
check s16-44k alsa-pcm:dac16 44100 16 pcm_s16le 4
check s24-96k alsa-pcm:dac24 96000 24 pcm_s24le 6
check s24-192k alsa-pcm:dac24 192000 24 pcm_s24le 6
check s24-in-32 alsa-pcm:dac32 96000 24 pcm_s32le 8
echo "orvalis-play on ALSA: all checks passed"
