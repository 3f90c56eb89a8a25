#!/usr/bin/env bash
# The zip of the 32-bit Windows release:
#   windows-release.sh [OUTDIR]               builds build/mingw, then zips it
#   windows-release.sh --from BUILDDIR OUTDIR zips a finished build as it is
# Writes OUTDIR/QELTSCardCert-VERSION-win32.zip (OUTDIR defaults to
# build/release) and prints its path. VERSION is the project's version as
# the build was configured with it.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=
if [ "${1:-}" == --from ]; then
  [ $# -eq 3 ] || {
    echo "usage: $0 [OUTDIR] | --from BUILDDIR OUTDIR" >&2
    exit 2
  }
  build=$(cd "$2" && pwd)
  shift 2
fi
out=${1:-$src/build/release}

if [ -z "$build" ]; then
  cd "$src"
  bash scripts/need-packages cmake mingw-w64 g++-mingw-w64-i686 binutils-mingw-w64-i686 \
    libcli11-dev nlohmann-json3-dev zip llvm-14
  openssl_prefix=$(bash scripts/mingw-openssl.sh)
  cmake --preset mingw -DQELT_MINGW_OPENSSL="$openssl_prefix" >/dev/null
  cmake --build --preset mingw -j "${QELT_JOBS:-$(nproc)}" --target windows_release_binaries
  build=$src/build/mingw
else
  bash "$src/scripts/need-packages" zip binutils-mingw-w64-i686 >&2
fi

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || {
  echo "windows-release: no project version in $build/CMakeCache.txt" >&2
  exit 1
}
name=QELTSCardCert-$version-win32
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/$name
mkdir -p "$root/bin" "$root/include" "$root/lib"
# Test fakes and test programs never ship: only these files go in.
for file in QELTSCardCert.dll wincompat.dll SCardCert.dll ZCardCert.dll MCardCert.dll \
  HCardCert.dll MwUsbD.dll QELTSim.dll; do
  cp "$build/lib/$file" "$root/bin/"
done
cp "$build/bin/qelt.exe" "$root/bin/"
# The build keeps its debug information (static OpenSSL makes QELTSim.dll
# 21 MB with it, 5 MB without); the release does not. Exports, imports,
# relocations and the version resource are image sections and stay as built.
for file in "$root"/bin/*; do
  i686-w64-mingw32-strip --strip-unneeded "$file"
done
cp "$src/include/QELTSCardCert.h" "$root/include/"
cp "$build/archive/libQELTSCardCert.dll.a" "$root/lib/"
# Microsoft's linker, SafeSEH on: the library and the frame's module state.
cp "$build/archive/QELTSCardCert.lib" "$build/archive/wincompat.lib" "$root/lib/"
# The decorated names by ordinal, from which other linkers make their own
# import library.
cp "$build/src/QELTSCardCert.imports.def" "$root/lib/QELTSCardCert.def"
sed "s/@VERSION@/$version/" "$src/docs/README-Windows.txt" |
  sed 's/$/\r/' >"$root/README.txt"

mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out/$name.zip"
(cd "$stage" && zip -q -r -X "$out/$name.zip" "$name")
echo "$out/$name.zip"
