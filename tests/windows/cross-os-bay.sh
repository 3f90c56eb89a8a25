#!/usr/bin/env bash
# Linux and Windows programs on one key bay at once:
#   cross-os-bay.sh WIN_LOCK_PROBE LINUX_LOCK_PROBE DLLDIR QELT.EXE LINUX_QELT
# First the bay's lock itself, held on one system and asked for on the
# other, in every pairing of kinds: decided by a bounded wait, not by a
# race. Then qelt on both systems, many rounds: signatures made at once all
# succeed, and wrong PINs entered at once (held back by a lock from Linux
# until both wait) each cost exactly one try.
set -euo pipefail
win_probe=$1
linux_probe=$2
dlls=$3
exe=$4
linux_qelt=$5
rounds=${QELT_CROSS_ROUNDS:-4}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d -t qelt-crossbay.XXXXXX)
pids=()
cleanup() {
  exec 7>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL (bay across systems): $*" >&2
  exit 1
}
for tool in "$linux_probe" "$linux_qelt"; do
  if [ ! -x "$tool" ]; then
    echo "skipped: no Linux program $tool"
    exit 77
  fi
done
bash "$here/wine-run.sh" "$dlls" -- cmd.exe /c exit 0 >/dev/null
export WINEPREFIX=${WINEPREFIX:-$(dirname "$dlls")/wineprefix} WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEPATH="$dlls" QELT_READER=virtual
unset QELT_TRACE
winpath() { echo 'Z:'"${1//\//\\}"; }
wait_line() {  # FILE LINE SECONDS
  for _ in $(seq $(($3 * 20))); do
    tr -d '\r' <"$1" 2>/dev/null | grep -qx "$2" && return 0
    sleep 0.05
  done
  return 1
}

# probe SYSTEM ARGS...: the lock probe of that system on the lock file.
probe() {
  local system=$1
  shift
  if [ "$system" = linux ]; then "$linux_probe" "$@"; else wine "$win_probe" "$@"; fi
}
lockfile() { if [ "$1" = linux ]; then echo "$work/lock"; else winpath "$work/lock"; fi; }

for pairing in "linux hold windows take excludes" "windows hold linux take excludes" \
  "linux hold-shared windows take excludes" "windows hold-shared linux take excludes" \
  "linux hold windows take-shared excludes" "windows hold linux take-shared excludes" \
  "linux hold-shared windows take-shared shares" "windows hold-shared linux take-shared shares"; do
  read -r holder hold taker take outcome <<<"$pairing"
  rm -f "$work/hold.in"
  mkfifo "$work/hold.in"
  probe "$holder" "$hold" "$(lockfile "$holder")" <"$work/hold.in" >"$work/holder.out" 2>&1 &
  pids=($!)
  exec 7>"$work/hold.in"
  wait_line "$work/holder.out" held 60 || fail "$pairing: no lock held: $(cat "$work/holder.out")"
  status=0
  probe "$taker" "$take" "$(lockfile "$taker")" 1500 >"$work/taker.out" 2>&1 7>&- || status=$?
  if [ "$outcome" = excludes ]; then
    [ "$status" -eq 1 ] && grep -q 'locked by another program' "$work/taker.out" ||
      fail "$pairing: the lock was had while the other system held it: $(cat "$work/taker.out")"
  else
    [ "$status" -eq 0 ] && tr -d '\r' <"$work/taker.out" | grep -qx got ||
      fail "$pairing: a shared lock was refused beside a shared one: $(cat "$work/taker.out")"
  fi
  exec 7>&-
  wait "${pids[0]}" || fail "$pairing: the holder failed: $(cat "$work/holder.out")"
  pids=()
done
echo "ok: the lock excludes across the systems as its kinds say"

# The bay: a family-S key alone, with a key pair, made from Linux.
export QELT_SIM_HOME=$work/bay
"$linux_qelt" sim unplug 1 >/dev/null
"$linux_qelt" sim plug S 2 >/dev/null
"$linux_qelt" key gen -n 1 --pin-stdin <<<"123456" >/dev/null
digest=$(printf 'cross' | sha256sum | cut -d' ' -f1)
win_qelt() { wine "$exe" "$@"; }

for round in $(seq "$rounds"); do
  # Signatures at once: Linux signs again and again while two Windows
  # processes sign.
  rm -f "$work/windows-done"
  (
    n=0
    while [ ! -e "$work/windows-done" ]; do
      "$linux_qelt" sign --digest "$digest" --pin-stdin <<<"123456" >/dev/null 2>"$work/linux.err" ||
        { echo "linux sign $n failed: $(cat "$work/linux.err")" >"$work/linux.fail"; exit 1; }
      n=$((n + 1))
    done
    echo "$n" >"$work/linux.count"
  ) &
  linux_signer=$!
  pids=($linux_signer)
  for i in 1 2; do
    win_qelt sign --digest "$digest" --pin-stdin <<<"123456" >"$work/win$i.out" 2>&1 &
    pids+=($!)
  done
  for i in 1 2; do
    wait "${pids[$i]}" || fail "round $round: a Windows signature failed: $(cat "$work/win$i.out")"
  done
  touch "$work/windows-done"
  wait "$linux_signer" || fail "round $round: $(cat "$work/linux.fail" 2>/dev/null)"
  pids=()
  [ "$(cat "$work/linux.count")" -gt 0 ] || fail "round $round: Linux made no signature"

  # Wrong PINs at once: both wait behind a lock held from Linux, then each
  # costs one try.
  rm -f "$work/hold.in"
  mkfifo "$work/hold.in"
  "$linux_probe" hold "$work/bay/lock" <"$work/hold.in" >"$work/holder.out" 2>&1 &
  pids=($!)
  exec 7>"$work/hold.in"
  wait_line "$work/holder.out" held 60 || fail "round $round: no lock held"
  win_qelt pin verify --pin-stdin <<<"000001" >"$work/winpin.out" 2>&1 7>&- &
  pids+=($!)
  "$linux_qelt" pin verify --pin-stdin <<<"000002" >"$work/linpin.out" 2>&1 7>&- &
  pids+=($!)
  sleep 2
  exec 7>&-
  wait "${pids[0]}" || true
  status=0
  wait "${pids[1]}" || status=$?
  [ "$status" -eq 1 ] || fail "round $round: Windows wrong PIN gave $status: $(cat "$work/winpin.out")"
  status=0
  wait "${pids[2]}" || status=$?
  [ "$status" -eq 1 ] || fail "round $round: Linux wrong PIN gave $status: $(cat "$work/linpin.out")"
  pids=()
  # The third wrong PIN of three blocks it: no try was lost.
  status=0
  "$linux_qelt" pin verify --pin-stdin <<<"000003" >"$work/third.out" 2>&1 || status=$?
  [ "$status" -eq 4 ] ||
    fail "round $round: the third wrong PIN gave $status, not blocked: $(cat "$work/third.out")"
  printf '12345678\n123456\n' >"$work/pins"
  "$linux_qelt" pin install --pin-stdin <"$work/pins" >/dev/null ||
    fail "round $round: the admin PIN did not give the tries back"
done
echo "ok: $rounds rounds of Linux and Windows signing and entering wrong PINs at once on one bay"
