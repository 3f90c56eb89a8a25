#!/usr/bin/env bash
# The configure step finds the OpenSSL that scripts/mingw-openssl.sh built
# where the script put it, in $QELT_DEPS_CACHE, and only a build of the
# script's current options:
#   deps-cache-test.sh SOURCEDIR
# Configures throw-away trees (nothing built, no OpenSSL needed) with a
# cache that holds a finished prefix of another flavour and one of the
# script's.
set -euo pipefail
src=$1
work=$(mktemp -d -t qelt-deps-cache.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL (deps cache): $*" >&2
  exit 1
}
flavour=$(sed -n 's/^flavour=//p' "$src/scripts/mingw-openssl.sh")
[ -n "$flavour" ] || fail "no flavour in scripts/mingw-openssl.sh"
configure() {
  rm -rf "$work/build"
  HOME=$work/home QELT_DEPS_CACHE=$1 cmake -S "$src" -B "$work/build" \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-i686.cmake" -DQELT_BUILD_TESTS=OFF \
    -DQELT_BUILD_SIM=OFF -DQELT_BUILD_TOOLS=OFF >"$work/configure.log" 2>&1 ||
    fail "configure failed: $(tail -5 "$work/configure.log")"
  sed -n 's/^QELT_MINGW_OPENSSL:PATH=//p' "$work/build/CMakeCache.txt"
}
cache=$work/deps
mkdir -p "$cache/openssl-3.0.0-i686-w64-mingw32" "$work/home/.cache/qelt-deps"
touch "$cache/openssl-3.0.0-i686-w64-mingw32/.complete"
[ -z "$(configure "$cache")" ] || fail "a prefix of other options was taken"
mkdir "$cache/openssl-3.0.0-i686-w64-mingw32-$flavour"
touch "$cache/openssl-3.0.0-i686-w64-mingw32-$flavour/.complete"
found=$(configure "$cache")
[ "$found" == "$cache/openssl-3.0.0-i686-w64-mingw32-$flavour" ] ||
  fail "QELT_DEPS_CACHE=$cache gave the prefix '$found'"
[ -z "$(configure "")" ] || fail "without QELT_DEPS_CACHE the empty default cache gave a prefix"
echo "ok: the prefix found in \$QELT_DEPS_CACHE"
