#!/usr/bin/env bash
# with-pcscd.sh BINDIR COMMAND [ARG...]
#
# Runs COMMAND with the virtual family-M card in vpcd's first PC/SC reader
# ($QELT_VPCD_READER, default "Virtual PCD 00 00"):
# starts pcscd (unless one runs already) and BINDIR/qelt-vcard on a fresh key
# bay, waits until pcscd reports the card, runs COMMAND, and stops what it
# started. COMMAND sees QELT_READER=pcsc, QELT_SIM_HOME (the bay),
# QELT_VCARD (the card server's path) and QELT_VCARD_PID. Needs root, or a
# writable /run/pcscd, and the packages pcscd and vsmartcard-vpcd.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 BINDIR COMMAND [ARG...]" >&2
  exit 2
fi
bin=$(cd "$1" && pwd)
shift

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Polls "$@" until it succeeds, for at most $1 seconds.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    if ((SECONDS >= deadline)); then return 1; fi
    sleep 0.05
  done
}

ipcdir=/run/pcscd
socket=$ipcdir/pcscd.comm
pidfile=$ipcdir/pcscd.pid
listening() { [ -S "$socket" ] && "$bin/pcsc_wait_card" listening "$socket"; }
running=$( [ -f "$pidfile" ] && tr -dc '0-9' <"$pidfile" || true)
if listening; then
  # A pcscd of its own, or one that systemd starts on the first connection
  # (socket activation, no pid file): either way not ours to replace.
  echo "with-pcscd: using the pcscd listening on $socket" >&2
elif [ -n "$running" ] && kill -0 "$running" 2>/dev/null; then
  # Alive but not answering yet: one that is still starting.
  if ! wait_for 10 listening; then
    echo "with-pcscd: pcscd (pid $running) does not accept connections on $socket" >&2
    exit 1
  fi
  echo "with-pcscd: using the pcscd already running (pid $running)" >&2
else
  if ! mkdir -p "$ipcdir" 2>/dev/null || [ ! -w "$ipcdir" ]; then
    echo "with-pcscd: pcscd needs a writable $ipcdir: run as root" >&2
    exit 1
  fi
  # Nothing accepts connections on the socket: it was left by a pcscd that
  # died, and a new one would refuse to start.
  rm -f "$socket" "$pidfile"
  # Neither -x (exits when idle) nor -a (logs APDUs, PINs among them).
  pcscd -f >"$work/pcscd.log" 2>&1 &
  pids+=($!)
  if ! wait_for 10 listening; then
    echo "with-pcscd: pcscd did not open $socket" >&2
    cat "$work/pcscd.log" >&2
    exit 1
  fi
fi

export QELT_READER=pcsc
export QELT_SIM_HOME=$work/bay
export QELT_VCARD=$bin/qelt-vcard
"$QELT_VCARD" --slot 1 2>"$work/vcard.log" &
export QELT_VCARD_PID=$!
pids+=("$QELT_VCARD_PID")
# vpcd's first reader; a real reader beside it may sort before it.
reader=${QELT_VPCD_READER:-Virtual PCD 00 00}
if ! "$bin/pcsc_wait_card" present 15 "$reader" >/dev/null; then
  echo "with-pcscd: the card did not show up in the reader \"$reader\"" >&2
  cat "$work/vcard.log" >&2
  exit 1
fi

status=0
"$@" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- qelt-vcard's log:" >&2
  cat "$work/vcard.log" >&2
fi
exit "$status"
