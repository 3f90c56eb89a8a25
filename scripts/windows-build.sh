# Sourced by the stages that run Windows programs: builds the Linux tool
# and the 32-bit Windows tree (build/mingw) with the cached OpenSSL, and
# makes a throw-away 32-bit Wine prefix whose one wineserver serves every
# program until the stage ends.
# shellcheck shell=bash
bash scripts/need-packages cmake mingw-w64 g++-mingw-w64-i686 binutils-mingw-w64-i686 \
  googletest wine wine32:i386 libcli11-dev nlohmann-json3-dev jq openssl zip unzip \
  build-essential pkg-config libssl-dev libpcsclite-dev libp11-kit-dev libgtest-dev libgmock-dev \
  clang-14 lld-14 llvm-14
jobs=${QELT_JOBS:-$(nproc)}

# Built once per machine and cached; a no-op afterwards.
openssl_prefix=$(bash scripts/mingw-openssl.sh)

# The Linux tool and lock probe, for the cases that share one bay between
# the systems.
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs" --target qelt lock_probe qsim_libraries

wine_prefix=$(mktemp -d -t qelt-wine.XXXXXX)
wine_cleanup() {
  # The prefix's own wineserver, kept running for the tests, goes with it.
  timeout 60 env WINEPREFIX="$wine_prefix" wineserver -k 2>/dev/null || true
  timeout 60 env WINEPREFIX="$wine_prefix" wineserver -w 2>/dev/null || true
  rm -rf "$wine_prefix" "$wine_prefix.lock"
}
# A stage with more to clean up sets its own trap that calls wine_cleanup.
trap wine_cleanup EXIT
export WINEPREFIX=$wine_prefix WINEARCH=win32 WINEDEBUG=-all

cmake --preset mingw -DQELT_MINGW_OPENSSL="$openssl_prefix" \
  -DQELT_LINUX_QELT="$PWD/build/ci/bin/qelt" -DQELT_LINUX_LOCK_PROBE="$PWD/build/ci/bin/lock_probe" \
  >/dev/null
cmake --build --preset mingw -j "$jobs"
# One wineserver serves every test instead of one started per program; the
# prefix is made once here, so that no test pays for it.
# (A server started before the prefix exists leaves programs hanging.) The
# prefix's service processes, which live as long as the server, start with
# the next program: one whose output goes nowhere, so that they hold no
# test's output open.
bash tests/windows/wine-run.sh "$PWD/build/mingw/lib" -- cmd.exe /c exit 0
wineserver -w
wineserver -p
bash tests/windows/wine-run.sh "$PWD/build/mingw/lib" -- cmd.exe /c exit 0 </dev/null >/dev/null 2>&1
