#!/usr/bin/env bash
# The Windows release zip, unpacked into a folder with a space in its name
# and run in a fresh Wine prefix with nothing on the DLL path:
#   release-test.sh BUILDDIR OBJDUMP CC CLANG LLD_LINK PLANTED_DLL
# - it holds exactly the files that ship, and they import only DLLs of
#   Windows itself or of the release; its README explains the exports, the
#   bay, the PINs and the exit codes;
# - its binaries carry no debug information, and their exports and
#   resources are the build's; each has a version resource from VERSION;
# - qelt.exe from it runs whole sessions on simulated keys;
# - a program built from its header and import library alone, with the
#   DLLs put beside it as its README says, binds and uses a key;
# - so does one compiled for Microsoft's toolchain and linked by lld-link,
#   SafeSEH on, with the release's .lib files and nothing else;
# - OpenSSL and the simulator ship once for the simulated DLLs, in
#   QELTSim.dll, which those DLLs load from their own folder alone: a
#   copy in the application's folder, the current directory or on PATH
#   (PLANTED_DLL, which leaves a marker when loaded) never loads.
set -euo pipefail
build=$1
objdump=$2
cc=$3
clang=$4
lld_link=$5
planted=$6
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)

work=$(mktemp -d -t qelt-release.XXXXXX)
export WINEPREFIX=$work/prefix WINEARCH=win32 WINEDEBUG=-all
cleanup() {
  timeout 60 wineserver -k 2>/dev/null || true
  timeout 60 wineserver -w 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
unset WINEPATH QELT_TRACE QELT_READER
export QELT_SIM_HOME=$work/bay

fail() {
  echo "FAIL (release): $*" >&2
  exit 1
}

zip=$(bash "$src/scripts/windows-release.sh" --from "$build" "$work/out")
[ "$(basename "$zip")" == "QELTSCardCert-$(head -1 "$src/VERSION")-win32.zip" ] ||
  fail "the zip's name $(basename "$zip") does not carry the version in VERSION"
mkdir "$work/My Apps"
unzip -q "$zip" -d "$work/My Apps"
root="$work/My Apps/$(basename "$zip" .zip)"
[ -d "$root" ] || fail "the zip has no folder $(basename "$zip" .zip)"

expected="README.txt
bin/HCardCert.dll
bin/MCardCert.dll
bin/MwUsbD.dll
bin/QELTSCardCert.dll
bin/QELTSim.dll
bin/SCardCert.dll
bin/ZCardCert.dll
bin/qelt.exe
bin/wincompat.dll
include/QELTSCardCert.h
lib/QELTSCardCert.def
lib/QELTSCardCert.lib
lib/libQELTSCardCert.dll.a
lib/wincompat.lib"
listed=$(cd "$root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[ "$listed" == "$expected" ] || fail "the zip holds: $(tr '\n' ' ' <<<"$listed")"
grep -q $'\r$' "$root/README.txt" || fail "README.txt has no Windows line ends"
# The zip explains itself: every export with its arguments, the bay, the
# keys' PINs and qelt.exe's exit codes.
while read -r name; do
  grep -qF "$name(" "$root/README.txt" || fail "README.txt does not explain $name"
done < <(grep '^QELT_SCard' "$src/src/frame/exports.txt" | grep -v 'UserPin$')
for words in '%LOCALAPPDATA%\qelt-sim' 'user PIN 123456' 'admin PIN 12345678' \
  '4  PIN blocked' 'lib\QELTSCardCert.lib'; do
  grep -qF "$words" "$root/README.txt" || fail "README.txt does not say $words"
done

# Windows' own DLLs (Wine has them all) and the release's own.
system='^(kernel32|msvcrt|user32|advapi32|ws2_32|crypt32|bcrypt|winscard|shell32|ole32)\.dll$'
for file in "$root"/bin/*; do
  while read -r dll; do
    lower=${dll,,}
    [ -e "$root/bin/$dll" ] || [[ "$lower" =~ $system ]] ||
      fail "$(basename "$file") imports $dll, which is neither Windows' nor in the release"
  done < <("$objdump" -p "$file" | awk '/^\tDLL Name: / {print $3}')
done

# One copy of OpenSSL for the DLLs: its code carries its source paths
# (crypto/evp/...) in its error records. qelt.exe keeps its own, linked in
# with its static C++ runtime.
holders=$(cd "$root/bin" && grep -l 'crypto[/\\]evp[/\\]' -- * | LC_ALL=C sort | tr '\n' ' ')
[ "$holders" == "QELTSim.dll qelt.exe " ] || fail "OpenSSL's code is in: $holders"
# The simulated DLLs but family M's are thin: Windows' DLLs alone, so
# that nothing but their own code finds QELTSim.dll. Family M's imports the
# reader driver, as a vendor's does.
for base in SCardCert.dll ZCardCert.dll HCardCert.dll MwUsbD.dll MCardCert.dll; do
  while read -r dll; do
    [[ "${dll,,}" =~ $system ]] || [ "$base:$dll" == MCardCert.dll:MwUsbD.dll ] ||
      fail "$base imports $dll"
  done < <("$objdump" -p "$root/bin/$base" | awk '/^\tDLL Name: / {print $3}')
done

# Stripped of debug information alone: the export tables (names, ordinals,
# addresses) and the resources (the version) are byte for byte the build's.
section() { "$objdump" -s -j "$2" "$1" 2>&1 | grep -v 'file format'; }
for file in "$root"/bin/*; do
  base=$(basename "$file")
  built=$build/lib/$base
  [ "$base" != qelt.exe ] || built=$build/bin/$base
  [[ "$("$objdump" -h "$file")" != *" .debug_"* ]] || fail "$base still carries debug information"
  for name in .edata .rsrc; do
    [ "$(section "$file" $name)" == "$(section "$built" $name)" ] ||
      fail "$base: its $name section differs from the build's"
  done
done

# Every binary carries the version of VERSION, in numbers and in words.
version=$(head -1 "$src/VERSION")
windres=${objdump%objdump}windres
for file in "$root"/bin/*; do
  base=$(basename "$file")
  resources=$("$windres" -J coff -i "$file" -O rc 2>&1) || fail "$base: its resources do not read"
  for field in FILEVERSION PRODUCTVERSION; do
    grep -qxF " $field ${version//./, }" <<<"$resources" ||
      fail "$base: no $field ${version//./, }"
  done
  [ "$base" == QELTSCardCert.dll ] ||
    grep -qF "VALUE \"FileVersion\", \"$version\"" <<<"$resources" ||
    fail "$base: no FileVersion text $version"
done

wineboot --init >/dev/null 2>&1 || fail "could not make the Wine prefix"
# Nothing but the unpacked folder: qelt.exe finds its DLLs beside itself.
win() {
  status=0
  out=$(bash "$here/wine-run.sh" -- "$root/bin/qelt.exe" "$@" 2>"$work/stderr") || status=$?
}
source "$here/session-steps.sh"
cd "$work"
session M
session S

# An application of its own, built against the release alone, on a new
# bay (one family-M key in USB1).
export QELT_SIM_HOME=$work/app-bay
mkdir "$work/app"
"$cc" -Wall -Werror -o "$work/app/consumer.exe" "$here/ReleaseConsumer.c" \
  -I "$root/include" -L "$root/lib" -lQELTSCardCert ||
  fail "the consumer does not build against the release"
cp "$root"/bin/*.dll "$work/app/"
status=0
out=$(bash "$here/wine-run.sh" -- "$work/app/consumer.exe" 2>"$work/stderr") || status=$?
expect 0 the consumer
[ "$out" == "QELT-M Container" ] || fail "the consumer read the container name $out"

# The same application in a folder of its own, the release's DLLs found on
# PATH, with a QELTSim.dll planted beside the application, in the current
# directory and in a folder on PATH before the release's: the simulated
# DLLs load theirs and no other, and without theirs none.
export QELT_PLANTED_MARKER
QELT_PLANTED_MARKER="Z:${work//\//\\}\\planted-loaded"
for folder in planted-app planted-cwd planted-path; do
  mkdir "$work/$folder"
  cp "$planted" "$work/$folder/QELTSim.dll"
done
cp "$work/app/consumer.exe" "$work/planted-app/"
status=0
out=$(cd "$work/planted-cwd" && bash "$here/wine-run.sh" "$work/planted-path" "$root/bin" -- \
  "$work/planted-app/consumer.exe" 2>"$work/stderr") || status=$?
[ ! -e "$work/planted-loaded" ] || fail "a planted QELTSim.dll was loaded"
expect 0 the consumer beside a planted QELTSim.dll
[ "$out" == "QELT-M Container" ] || fail "beside a planted QELTSim.dll, the consumer read $out"
# Nor when the release's own is missing: no key, and still no other copy.
mkdir "$work/no-sim"
cp "$root"/bin/*.dll "$work/no-sim/"
rm "$work/no-sim/QELTSim.dll"
status=0
out=$(cd "$work/planted-cwd" && bash "$here/wine-run.sh" "$work/planted-path" "$work/no-sim" -- \
  "$work/planted-app/consumer.exe" 2>"$work/stderr") || status=$?
[ ! -e "$work/planted-loaded" ] || fail "without the release's QELTSim.dll, a planted one was loaded"
expect 1 the consumer without QELTSim.dll
grep -q "^no family-M key bound" "$work/stderr" ||
  fail "without QELTSim.dll the consumer said: $(cat "$work/stderr")"
unset QELT_PLANTED_MARKER

# The same kind of application from Microsoft's toolchain: a whole session
# on the family-M key, then on a family-S key, each leaving certificate 2
# that qelt.exe reads back.
mkdir "$work/msvc"
openssl req -x509 -newkey rsa:1024 -nodes -subj "/CN=msvc consumer" -days 2 \
  -keyout "$work/msvc/key.pem" -outform der -out "$work/msvc/cert.der" 2>/dev/null
{
  echo "static const uint8_t certificate[] = {"
  od -An -tx1 -v "$work/msvc/cert.der" | sed 's/\([0-9a-f][0-9a-f]\)/0x\1,/g'
  echo "};"
} >"$work/msvc/certificate.inc"
"$clang" --target=i686-pc-windows-msvc -ffreestanding -fno-builtin -O2 -Wall -Werror \
  -I "$root/include" -I "$work/msvc" '-DMSVC_CERTIFICATE="certificate.inc"' \
  -c "$here/MsvcConsumer.c" -o "$work/msvc/consumer.obj" ||
  fail "the MSVC-style consumer does not compile against the release's header"
"$lld_link" /nologo /safeseh /nodefaultlib /entry:start /subsystem:console \
  /out:"$work/app/msvc-consumer.exe" "$work/msvc/consumer.obj" \
  "$root/lib/QELTSCardCert.lib" "$root/lib/wincompat.lib" ||
  fail "lld-link with SafeSEH does not take the release's .lib files"
msvc_session() {
  status=0
  out=$(bash "$here/wine-run.sh" -- "$work/app/msvc-consumer.exe" 2>"$work/stderr") || status=$?
  expect "$1" the MSVC-style consumer on family "$2"
  win cert read -n 2 --form der -o "$work/msvc/back-$2.der"
  expect 0 cert read after the MSVC-style consumer
  cmp -s "$work/msvc/cert.der" "$work/msvc/back-$2.der" ||
    fail "family $2: the certificate the MSVC-style consumer wrote is not on the key"
}
msvc_session 101 M
only_key S 1
msvc_session 102 S
echo "ok: $(basename "$zip") unpacked and used in a fresh prefix"
