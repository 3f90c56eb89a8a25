#!/usr/bin/env bash
# Instructions, counted by callgrind, of detection and of one token call on a
# bay with no unplugged keys and on one with 1,000 (made by plugging and
# unplugging, as users make them), in a new process and in a warm one; and
# of what one routed export runs in the library itself (the guard, the
# routing):
#   cost-check.sh COST_PROBE VALGRIND
# Fails when a cost grows past 1.1x with the bay's history, or the export
# adds more than its budget.
set -euo pipefail
probe=$1
valgrind=$2
keys=${QELT_COST_KEYS:-1000}
# What the export may add: the module-state guard and the routing, about
# forty instructions, with room for the compiler's moods.
budget=${QELT_COST_EXPORT_BUDGET:-60}
work=$(mktemp -d -t qelt-cost.XXXXXX)
trap 'rm -rf "$work"' EXIT
unset QELT_TRACE QELT_READER
export QELT_READER=virtual

count() {  # BAY ARGS...: the instructions of the probe's counted part
  local bay=$1 log
  shift
  log="$work/callgrind.log"
  QELT_SIM_HOME=$bay "$valgrind" --tool=callgrind --instr-atstart=no \
    --callgrind-out-file=/dev/null "$probe" "$@" 2>"$log" ||
    { cat "$log" >&2; echo "FAIL: cost_probe $* on $bay" >&2; exit 1; }
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$log"
}

QELT_SIM_HOME=$work/empty "$probe" make-bay 0
QELT_SIM_HOME=$work/full "$probe" make-bay "$keys"

status=0
for what in "detect" "detect warm" "token" "token warm"; do
  # shellcheck disable=SC2086
  none=$(count "$work/empty" $what)
  # shellcheck disable=SC2086
  many=$(count "$work/full" $what)
  ratio=$(awk -v a="$many" -v b="$none" 'BEGIN { printf "%.3f", a / b }')
  echo "$what: $none instructions with no unplugged keys, $many with $keys: ${ratio}x"
  if awk -v a="$many" -v b="$none" 'BEGIN { exit !(a > 1.1 * b) }'; then
    echo "FAIL: $what grows with the bay's unplugged keys (${ratio}x, at most 1.1x)" >&2
    status=1
  fi
done

# What the export adds is what runs in the library and wincompat themselves
# (the guard and the routing): counted by object, so that what the backend
# does (whose count moves with the environment and the heap) stays out.
QELT_SIM_HOME=$work/empty "$valgrind" --tool=callgrind --instr-atstart=no \
  --callgrind-out-file="$work/export.out" "$probe" export 2>"$work/callgrind.log" ||
  { cat "$work/callgrind.log" >&2; echo "FAIL: cost_probe export" >&2; exit 1; }
added=$(callgrind_annotate --inclusive=no --threshold=100 "$work/export.out" |
  awk '/\[.*\/lib(QELTSCardCert|wincompat)\.so\]$/ { gsub(",", "", $1); sum += $1 } END { print sum + 0 }')
echo "export: $added instructions in the library and wincompat (budget $budget)"
if [ "$added" -eq 0 ]; then
  echo "FAIL: no instruction of the export was counted" >&2
  status=1
elif [ "$added" -gt "$budget" ]; then
  echo "FAIL: the routed export adds $added instructions over the direct call (budget $budget)" >&2
  status=1
fi
exit $status
