#!/usr/bin/env bash
# Runs a Windows program of the build under Wine:
#   wine-run.sh [DLLDIR...] -- PROGRAM [ARGS...]
# The DLL directories go on Wine's DLL search path; with none, the program
# finds its DLLs beside itself or in the prefix. The prefix is
# $WINEPREFIX when set (made with WINEARCH=win32), else one per build tree,
# made on first use.
set -euo pipefail
dirs=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  dirs+=("$1")
  shift
done
[ $# -gt 0 ] && shift
if [ $# -eq 0 ]; then
  echo "usage: wine-run.sh [DLLDIR...] -- PROGRAM [ARGS...]" >&2
  exit 2
fi

winepath=""
for dir in "${dirs[@]+"${dirs[@]}"}"; do
  winepath+="Z:${dir//\//\\};"
done
export WINEPATH="${winepath}${WINEPATH:-}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEARCH=win32
# No prompts for the .NET and HTML engines: console programs need neither.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ -z "${WINEPREFIX:-}" ]; then
  [ ${#dirs[@]} -gt 0 ] || {
    echo "wine-run.sh: no WINEPREFIX and no DLLDIR to put one beside" >&2
    exit 2
  }
  WINEPREFIX="$(dirname "${dirs[0]}")/wineprefix"
  export WINEPREFIX
fi
# Parallel tests may be the first users: one of them makes the prefix, the
# others wait for it.
mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock 9
  if [ ! -f "$WINEPREFIX/.qelt-ready" ]; then
    if ! wineboot --init >/dev/null 2>&1; then
      echo "wine-run.sh: could not make the Wine prefix $WINEPREFIX" >&2
      exit 1
    fi
    touch "$WINEPREFIX/.qelt-ready"
  fi
) 9>"$WINEPREFIX.lock"

# Console output comes with CR LF line ends; test listings must read as LF.
# Wine 8 itself now and then dies of SIGSEGV on the host side while a
# thread ends (in its own signal handling, after the program's work is
# done); a fault in the program would be a Windows exception instead. Such a
# run is made again, once, and only the output of the run that counts shows.
output=$(mktemp)
trap 'rm -f "$output"' EXIT
for attempt in 1 2; do
  status=0
  wine "$@" >"$output" || status=$?
  [ "$status" -eq 139 ] && [ "$attempt" -eq 1 ] || break
  echo "wine-run.sh: Wine crashed on the host side running $1; running it again" >&2
done
tr -d '\r' <"$output"
exit "$status"
