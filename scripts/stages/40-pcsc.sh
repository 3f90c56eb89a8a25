#!/usr/bin/env bash
# The family-M session through the real PC/SC stack: library, driver in
# PC/SC mode, pcscd, vsmartcard's vpcd, and qelt-vcard serving the bay's key.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/need-packages pcscd vsmartcard-vpcd libpcsclite-dev pkg-config
cmake --preset ci >/dev/null
cmake --build --preset ci -j "${QELT_JOBS:-$(nproc)}"
bin=$PWD/build/ci/bin

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits (polling, with a deadline) until "$@" succeeds.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    if ((SECONDS >= deadline)); then return 1; fi
    sleep 0.05
  done
}

ipcdir=/run/pcscd
socket=$ipcdir/pcscd.comm
pidfile=$ipcdir/pcscd.pid
if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
  echo "using the pcscd already running (pid $(cat "$pidfile"))"
else
  if [ ! -w "$(dirname "$ipcdir")" ]; then
    echo "pcscd needs a writable $ipcdir: run as root" >&2
    exit 1
  fi
  # Left over by a pcscd that died: it would refuse to start.
  rm -f "$socket" "$pidfile"
  # Neither -x (exits when idle) nor -a (logs APDUs, PINs among them).
  pcscd -f >"$work/pcscd.log" 2>&1 &
  pids+=($!)
  pcscd_pid=$!
  if ! wait_for 10 test -S "$socket"; then
    echo "pcscd did not open $socket" >&2
    cat "$work/pcscd.log" >&2
    exit 1
  fi
  kill -0 "$pcscd_pid"
fi

export QELT_SIM_HOME=$work/bay
export QELT_READER=pcsc
"$bin/qelt-vcard" --slot 1 2>"$work/vcard.log" &
vcard_pid=$!
pids+=("$vcard_pid")
if ! "$bin/pcsc_wait_card" present 15; then
  cat "$work/vcard.log" >&2
  exit 1
fi

status=0
QELT_VCARD="$bin/qelt-vcard" QELT_VCARD_PID=$vcard_pid QELT_TRACE=1 \
  "$bin/pcsc_session_tests" 2>"$work/trace.log" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- qelt-vcard:" >&2
  cat "$work/vcard.log" >&2
  echo "--- trace (last lines):" >&2
  tail -40 "$work/trace.log" >&2
  exit "$status"
fi

# The trace shows every PIN command, and none of their PIN bytes.
pin_lines=$(grep -cE '^qelt-trace pcsc > (00 20|80 5E) ' "$work/trace.log" || true)
leaks=$(grep -E '^qelt-trace pcsc > (00 20|80 5E) ' "$work/trace.log" |
  grep -cvE '^qelt-trace pcsc > .. .. .. .. ..( \*\*)*$' || true)
echo "trace: $pin_lines PIN commands, $leaks shown unmasked"
if [ "$pin_lines" -eq 0 ] || [ "$leaks" -ne 0 ]; then
  grep -E '^qelt-trace pcsc > (00 20|80 5E) ' "$work/trace.log" >&2
  exit 1
fi
