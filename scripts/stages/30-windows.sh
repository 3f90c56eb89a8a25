#!/usr/bin/env bash
# The 32-bit Windows DLL, cross-built with mingw-w64 (warnings as errors), its
# binary checks and its tests under Wine in a throw-away 32-bit prefix.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/need-packages cmake mingw-w64 g++-mingw-w64-i686 binutils-mingw-w64-i686 \
  googletest wine wine32:i386
jobs=${QELT_JOBS:-$(nproc)}

prefix=$(mktemp -d -t qelt-wine.XXXXXX)
cleanup() {
  # The prefix's wineserver leaves a few seconds after its last program.
  timeout 60 env WINEPREFIX="$prefix" wineserver -w 2>/dev/null || true
  rm -rf "$prefix" "$prefix.lock"
}
trap cleanup EXIT
export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all

cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$jobs"
# Made once here, so that no test pays for it.
bash tests/windows/wine-run.sh "$PWD/build/mingw/lib" -- cmd.exe /c exit 0
ctest --preset mingw -j "$jobs"
