#!/usr/bin/env bash
# orvalis --headless as a newcomer runs it, in a fresh HOME.
set -u
bin=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
export HOME=$work XDG_CONFIG_HOME= XDG_DOCUMENTS_DIR=
config=$work/.config/orvalis/defaults.json
logfile=$work/Documents/Orvalis.log

# Starts orvalis, waits for its log (or a moment), stops it with a signal.
run_once() {
  local signal=$1
  # Emptied here: the background job's own redirection may come after the
  # first look below, which would then find the last run's output.
  : >"$work/stdout"
  : >"$work/stderr"
  "$bin" --headless >>"$work/stdout" 2>>"$work/stderr" &
  local pid=$!
  # Ready once the launch sequence has run (a loaded machine may take long).
  for _ in $(seq 1200); do
    grep -q "running" "$work/stdout" 2>/dev/null && break
    sleep 0.05
  done
  grep -q "running" "$work/stdout" || fail "not running after 60 s"
  kill -"$signal" "$pid"
  wait "$pid"
  local rc=$?
  [ "$rc" -eq 0 ] || fail "exit code $rc after SIG$signal"
}

run_once TERM
[ -f "$logfile" ] || fail "no log file"
grep -qE '^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3}\] - ' "$logfile" || fail "log line format"
grep -q '"Orvalis_CleanExit": true' "$config" || fail "clean exit not recorded"
echo "marker-from-first-run" >>"$logfile"

run_once INT
grep -q marker-from-first-run "$logfile" && fail "log of a cleanly ended run was not started fresh"

# Garbage settings: kept aside, reported, defaults used.
printf '{{{ not json' >"$config"
run_once TERM
ls "$work/.config/orvalis/" | grep -q 'defaults.json.unreadable-' || fail "garbage settings not kept aside"
grep -q 'kept as' "$logfile" || fail "garbage settings not reported in the log"

# Unwritable Documents: keeps running without a log file.
if [ "$(id -u)" -ne 0 ]; then
  rm -f "$logfile"
  chmod a-w "$work/Documents"
  run_once TERM
  [ -f "$logfile" ] && fail "log written into a read-only folder"
  chmod u+w "$work/Documents"
fi
# SIGHUP (a closed terminal) shuts down as cleanly.
run_once HUP
grep -q '"Orvalis_CleanExit": true' "$config" || fail "clean exit not recorded after SIGHUP"

# A log file that takes no lines (a full disk) is said on stderr, once. Not
# after a clean exit, which starts a new file.
printf '{"Orvalis_CleanExit": false}' >"$config"
rm -f "$logfile"
ln -s /dev/full "$logfile"
run_once TERM
[ "$(grep -c "log lines are dropped" "$work/stderr")" -eq 1 ] || fail "dropped log lines not said once: $(cat "$work/stderr")"
rm -f "$logfile"

# A plain file where Documents should be: no folder can be had, for root too.
rm -rf "$work/Documents"
touch "$work/Documents"
run_once TERM

"$bin" --no-such-option 2>"$work/err" && fail "wrong option accepted"
"$bin" --no-such-option 2>/dev/null
[ $? -eq 2 ] || fail "wrong option must exit 2"
[ "$(wc -l <"$work/err")" -eq 1 ] || fail "wrong option message is not one line"
"$bin" --help | grep -q -- --headless || fail "help does not explain --headless"
echo "headless: all checks passed"
