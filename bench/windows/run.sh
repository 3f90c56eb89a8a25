#!/usr/bin/env bash
# The Windows benchmarks under Wine (never part of the tests):
#   bash bench/windows/run.sh [--routed-rounds=N] [--sign-rounds=N]
# Builds the mingw-bench preset (build/mingw-bench: Release, no tests) with
# the cached OpenSSL, then, in a throw-away 32-bit Wine prefix:
# - routed_bench.exe: routed exports against the benchmark stand-ins called
#   directly (default 2000 rounds of 1000 calls a side);
# - sign_bench.exe: an RSA-2048 signature through the library and the
#   simulated family-S DLL against that DLL called directly, on a bay of
#   the run's own (default 300 rounds).
set -euo pipefail
cd "$(dirname "$0")/../.."
routed=()
sign=()
for arg in "$@"; do
  case "$arg" in
    --routed-rounds=*) routed=("--rounds=${arg#*=}") ;;
    --sign-rounds=*) sign=("--rounds=${arg#*=}") ;;
    *)
      echo "usage: $0 [--routed-rounds=N] [--sign-rounds=N]" >&2
      exit 2
      ;;
  esac
done

bash scripts/need-packages cmake mingw-w64 g++-mingw-w64-i686 binutils-mingw-w64-i686 \
  wine wine32:i386 nlohmann-json3-dev llvm-14
openssl_prefix=$(bash scripts/mingw-openssl.sh)
cmake --preset mingw-bench -DQELT_MINGW_OPENSSL="$openssl_prefix" >/dev/null
cmake --build --preset mingw-bench -j "${QELT_JOBS:-$(nproc)}" --target qelt_windows_benchmarks
build=$PWD/build/mingw-bench

work=$(mktemp -d -t qelt-winbench.XXXXXX)
export WINEPREFIX=$work/prefix WINEARCH=win32 WINEDEBUG=-all
cleanup() {
  timeout 60 wineserver -k 2>/dev/null || true
  timeout 60 wineserver -w 2>/dev/null || true
  rm -rf "$work" "$work/prefix.lock"
}
trap cleanup EXIT
unset WINEPATH QELT_TRACE QELT_READER
# The library and wincompat.dll from the library's folder; the stand-ins
# sit beside routed_bench.exe, which the loader searches first.
bash tests/windows/wine-run.sh "$build/lib" -- \
  "$build/bench-standins/routed_bench.exe" "${routed[@]+"${routed[@]}"}"
QELT_SIM_HOME=$work/bay bash tests/windows/wine-run.sh "$build/lib" -- \
  "$build/bin/sign_bench.exe" "${sign[@]+"${sign[@]}"}"
