#!/usr/bin/env bash
# scripts/progress.sh: a quiet command says nothing, a failing one shows its
# output and keeps its status, and on a terminal outside CI a build's
# counter is shown while it runs.
# Usage: check_progress.sh SOURCE-DIR
set -euo pipefail
progress=$(cd "$1" && pwd)/scripts/progress.sh
failures=0
expect() { # DESCRIPTION CONDITION...
  if ! "${@:2}"; then
    echo "FAILED: $1"
    failures=$((failures + 1))
  fi
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A build that prints two counter lines and a detail, then ends with $1.
cat >"$work/build.sh" <<'BUILD'
echo "[ 10%] Building a"
echo "[ 50%] Building b"
echo "detail"
exit "${1:-0}"
BUILD
# Runs quietly on the build in a fresh shell: check ARGS-TO-BUILD.
cat >"$work/run.sh" <<RUN
source '$progress'
quietly bash '$work/build.sh' "\$@"
RUN

out=$(env -u CI bash "$work/run.sh" 2>&1)
expect "a command that succeeds is quiet off a terminal: '$out'" test -z "$out"

status=0
out=$(env -u CI bash "$work/run.sh" 3 2>&1) || status=$?
expect "a failing command keeps its status ($status)" test "$status" -eq 3
expect "a failing command shows its output: '$out'" grep -q detail <<<"$out"

out=$(bash -c "source '$progress'; step 'building the thing'" 2>&1)
expect "a step is one line: '$out'" test "$out" = "==> building the thing"

if command -v script >/dev/null; then
  out=$(env -u CI script -qec "bash $work/run.sh" /dev/null)
  expect "a terminal sees the counter: '$out'" grep -q '\[ 50%\]' <<<"$out"
  expect "a terminal does not see the build's lines: '$out'" bash -c "! grep -q detail <<<\"\$1\"" _ "$out"
  out=$(CI=1 script -qec "bash $work/run.sh" /dev/null)
  expect "CI sees no counter: '$out'" bash -c "! grep -q '%' <<<\"\$1\"" _ "$out"
  status=0
  env -u CI script -qec "bash $work/run.sh 4" /dev/null >/dev/null || status=$?
  expect "on a terminal a failing command keeps its status ($status)" test "$status" -eq 4
fi
[ "$failures" -eq 0 ] || exit 1
echo "progress: ok"
