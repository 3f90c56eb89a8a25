#!/usr/bin/env bash
# A family-M session from qelt.exe under Wine through the driver's Windows
# PC/SC code: MwUsbD.dll -> the test-only winscard.dll -> loopback ->
# winscard-relay-helper -> pcscd -> vpcd -> qelt-vcard; the card is pulled
# while a process holds it. Run inside tools/qelt-vcard/with-pcscd.sh:
#   pcsc-session.sh LINUXBIN MINGWBUILD
set -euo pipefail
linux_bin=$1
mingw=$2
here=$(cd "$(dirname "$0")" && pwd)
: "${QELT_SIM_HOME:?run inside with-pcscd.sh}"

work=$(mktemp -d -t qelt-winpcsc.XXXXXX)
helper_pid=
cleanup() {
  if [ -n "$helper_pid" ]; then
    kill -TERM "$helper_pid" 2>/dev/null || true
    wait "$helper_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$linux_bin/winscard-relay-helper" "$work/port" 2>"$work/helper.log" &
helper_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || {
  echo "FAIL: the relay helper did not start" >&2
  cat "$work/helper.log" >&2
  exit 1
}
export QELT_WINSCARD_RELAY_PORT
QELT_WINSCARD_RELAY_PORT=$(cat "$work/port")
# Wine's own winscard.dll sits in the prefix's system32, which comes before
# the DLL path: the relay is found first only beside the program.
mkdir "$work/app"
cp "$mingw/bin/qelt.exe" "$mingw/winscard-relay/winscard.dll" "$work/app/"
qelt_exe=$work/app/qelt.exe
export WINEDLLOVERRIDES="winscard=n,b;mscoree,mshtml="
export QELT_READER=pcsc
cd "$work"

fail() {
  echo "FAIL (Windows PC/SC session): $*" >&2
  exit 1
}
source "$here/session-steps.sh"
win() {
  status=0
  out=$(bash "$here/wine-run.sh" "$mingw/lib" -- "$qelt_exe" \
    "$@" 2>"$work/stderr") || status=$?
}

win --json status
expect 0 status
[ "$(jq -r '.family + "/" + .readerMode' <<<"$out")" == M/pcsc ] || fail "status: $out"
# The same readers in the same slots as the Linux driver sees them.
linux_status=$("$linux_bin/qelt" --json status) || fail "the Linux tool's status failed"
[ "$(jq -c .readers <<<"$out")" == "$(jq -c .readers <<<"$linux_status")" ] ||
  fail "the reader list: $(jq -c .readers <<<"$out") on Windows, $(jq -c .readers <<<"$linux_status") on Linux"
jq -e '.readers[0] | startswith("USB1: ") and contains("(card")' <<<"$out" >/dev/null ||
  fail "the card is not in the first slot: $out"
session M

# Pulled while a process on each system holds the card: both have bound the
# key (the card answered their SELECT) and wait for the PIN when it leaves;
# Windows must fail as Linux does.
mkfifo win.fifo linux.fifo
QELT_TRACE=1 bash "$here/wine-run.sh" "$mingw/lib" -- "$qelt_exe" \
  sign msg.txt -o win.sig --pin-stdin <win.fifo >win.out 2>win.err &
win_late=$!
QELT_TRACE=1 "$linux_bin/qelt" sign msg.txt -o linux.sig --pin-stdin \
  <linux.fifo >linux.out 2>linux.err &
linux_late=$!
exec 7>win.fifo 8>linux.fifo
bound() { grep -q '^qelt-trace pcsc < ' "$1"; }
for _ in $(seq 600); do bound win.err && bound linux.err && break; sleep 0.05; done
bound win.err && bound linux.err || fail "the signing processes did not bind the key"
key_id=$("$linux_bin/qelt" --json sim list | jq -r '.keys[0].id')
QELT_READER=virtual "$linux_bin/qelt" sim unplug 1 >/dev/null
"$linux_bin/pcsc_wait_card" absent 15 "${QELT_VPCD_READER:-Virtual PCD 00 00}" >/dev/null ||
  fail "pcscd still sees the pulled card"
echo 123456 >&7
echo 123456 >&8
exec 7>&- 8>&-
win_status=0
wait "$win_late" || win_status=$?
linux_status=0
wait "$linux_late" || linux_status=$?
[ "$linux_status" -ne 0 ] || fail "Linux: a signature came from a pulled card"
[ "$win_status" -eq "$linux_status" ] ||
  fail "the pulled card: exit $win_status on Windows, $linux_status on Linux; $(cat win.err)"
[ ! -e win.sig ] || fail "a signature file was written for a pulled card"
win_message=$(tr -d '\r' <win.err | grep -v '^qelt-trace ')
linux_message=$(grep -v '^qelt-trace ' linux.err)
[ "$win_message" == "$linux_message" ] ||
  fail "the pulled card: \"$win_message\" on Windows, \"$linux_message\" on Linux"
win status
expect 3 status with the card pulled
QELT_READER=virtual "$linux_bin/qelt" sim replug "$key_id" 1 >/dev/null
"$linux_bin/pcsc_wait_card" present 15 "${QELT_VPCD_READER:-Virtual PCD 00 00}" >/dev/null
win verify msg.txt -s msg.sig --hash sha256
expect 0 verify after the card came back
win pin verify --pin-stdin <<<"123456"
expect 0 the PIN after the card came back
echo "ok: Windows PC/SC session through the relay (the pulled card: exit $win_status, $win_message)"
