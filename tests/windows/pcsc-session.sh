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
export WINEDLLOVERRIDES="winscard=n,b;mscoree,mshtml="
export QELT_READER=pcsc
cd "$work"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
win() {
  status=0
  out=$(bash "$here/wine-run.sh" "$mingw/winscard-relay" "$mingw/lib" -- "$mingw/bin/qelt.exe" \
    "$@" 2>"$work/stderr") || status=$?
}
expect() {
  local want=$1
  shift
  [ "$status" -eq "$want" ] ||
    fail "$* gave exit $status, expected $want; stdout: $out; stderr: $(cat "$work/stderr")"
}

win --json status
expect 0 status
[ "$(jq -r '.family + "/" + .readerMode' <<<"$out")" == M/pcsc ] || fail "status: $out"
[ "$(jq -r '.readers[0].name' <<<"$out")" == "${QELT_VPCD_READER:-Virtual PCD 00 00}" ] ||
  fail "the reader list: $out"
win --json pin verify --pin-stdin <<<"000000"
expect 1 wrong PIN
[ "$(jq -r .pinTriesLeft <<<"$out")" == 2 ] || fail "tries after a wrong PIN: $out"
win pin verify --pin-stdin <<<"123456"
expect 0 right PIN
win key gen --pin-stdin <<<"123456"
expect 0 key gen
printf 'through the relay\n' >msg.txt
win sign msg.txt -o msg.sig --pin-stdin <<<"123456"
expect 0 sign
win verify msg.txt -s msg.sig
expect 0 verify
win container-name
expect 0 container-name

# Pulled while a process holds the card: it has bound the key and waits for
# its PIN when the key leaves.
mkfifo pin.fifo
status=0
bash "$here/wine-run.sh" "$mingw/winscard-relay" "$mingw/lib" -- "$mingw/bin/qelt.exe" \
  sign msg.txt -o late.sig --pin-stdin <pin.fifo >"$work/late.out" 2>"$work/late.err" &
late=$!
exec 7>pin.fifo
sleep 4
key_id=$("$linux_bin/qelt" --json sim list | jq -r '.keys[0].id')
QELT_READER=virtual "$linux_bin/qelt" sim unplug 1 >/dev/null
echo 123456 >&7
exec 7>&-
wait "$late" || status=$?
[ "$status" -ne 0 ] || fail "a signature came from a pulled card"
[ ! -e late.sig ] || fail "a signature file was written for a pulled card"
grep -qi 'removed\|no key\|pulled\|not present' "$work/late.err" ||
  echo "note: the pulled card's message: $(cat "$work/late.err")"
win status
expect 3 status with the card pulled
QELT_READER=virtual "$linux_bin/qelt" sim replug "$key_id" 1 >/dev/null
"$linux_bin/pcsc_wait_card" present 15 "${QELT_VPCD_READER:-Virtual PCD 00 00}" >/dev/null
win verify msg.txt -s msg.sig
expect 0 verify after the card came back
echo "ok: Windows PC/SC session through the relay (pulled: exit $status)"
