#!/usr/bin/env bash
# One process holds the bay's kind of file lock; another that asks for it
# waits until the first lets go, then gets it:
#   lock-test.sh LOCK_PROBE.EXE DLLDIR
# Decided by order, not by a race: the second has said it is trying before
# the check, and a lock that does not exclude lets it through at once.
set -euo pipefail
probe=$1
dlls=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d -t qelt-winlock.XXXXXX)
holder=
taker=
cleanup() {
  exec 7>&- 2>/dev/null || true
  for pid in $holder $taker; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL (file lock): $*" >&2
  exit 1
}
# wine-run.sh makes the prefix; the probes run under wine itself, whose
# output comes as it is written (wine-run.sh keeps it until the end).
bash "$here/wine-run.sh" "$dlls" -- cmd.exe /c exit 0 >/dev/null
export WINEPREFIX=${WINEPREFIX:-$(dirname "$dlls")/wineprefix} WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
run() { wine "$probe" "$@"; }
wait_line() {  # FILE LINE SECONDS
  for _ in $(seq $(($3 * 20))); do
    tr -d '\r' <"$1" 2>/dev/null | grep -qx "$2" && return 0
    sleep 0.05
  done
  return 1
}

mkfifo "$work/hold.in"
run hold 'Z:\'"${work//\//\\}"'\bay.lock' <"$work/hold.in" >"$work/holder.out" 2>&1 &
holder=$!
exec 7>"$work/hold.in"
wait_line "$work/holder.out" held 60 || fail "the holder did not lock: $(cat "$work/holder.out")"

# A wait has its bound: past a second it says what it waits for, past the
# bound it gives up.
status=0
run take 'Z:\'"${work//\//\\}"'\bay.lock' 1500 >"$work/bounded.out" 2>&1 7>&- || status=$?
[ "$status" -eq 1 ] || fail "a bounded wait ended with status $status: $(cat "$work/bounded.out")"
grep -q '^lock_probe: waiting for ' "$work/bounded.out" ||
  fail "no notice of the wait: $(cat "$work/bounded.out")"
grep -q 'locked by another program for [0-9]* s; giving up' "$work/bounded.out" ||
  fail "the bounded wait did not give up: $(cat "$work/bounded.out")"
! grep -q '^got' "$work/bounded.out" || fail "a bounded wait got the lock while it was held"

# Without the holder's stdin: a copy of its write end would keep it waiting.
run take 'Z:\'"${work//\//\\}"'\bay.lock' >"$work/taker.out" 2>&1 7>&- &
taker=$!
wait_line "$work/taker.out" trying 60 || fail "the second process did not start: $(cat "$work/taker.out")"
# It is past "trying": a lock that does not exclude has let it through by now.
sleep 2
! grep -q '^got' "$work/taker.out" || fail "the second process got the lock while the first held it"
kill -0 "$taker" 2>/dev/null || fail "the second process ended while waiting: $(cat "$work/taker.out")"

exec 7>&-
wait "$holder" || fail "the holder failed: $(cat "$work/holder.out")"
holder=
wait_line "$work/taker.out" got 60 || fail "the second process never got the freed lock"
wait "$taker" || fail "the second process failed: $(cat "$work/taker.out")"
taker=
echo "ok: a bounded wait gave up; the second process waited for the lock and got it when it was freed"
