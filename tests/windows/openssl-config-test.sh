#!/usr/bin/env bash
# A planted OpenSSL configuration changes nothing and loads nothing:
#   openssl-config-test.sh DLLDIR QELT.EXE PLANTED.DLL
# In a Wine prefix of its own, an openssl.cnf that loads PLANTED.DLL as a
# provider and as an engine, activates it, and asks every algorithm of a
# FIPS provider (which would make each signature fail) is put where OpenSSL
# might look: OPENSSL_CONF, OPENSSL_MODULES and OPENSSL_ENGINES, and each
# folder compiled into qelt.exe and the simulated DLLs. Those folders must
# be Windows folders with a drive letter: a path without one lies below the
# current drive's root, where any user may make folders. Whole family-M and
# family-S sessions then run as they would without the plant, and the DLL
# was never loaded.
set -euo pipefail
dlls=$1
exe=$2
planted=$3
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d -t qelt-planted.XXXXXX)
export WINEPREFIX=$work/prefix WINEARCH=win32 WINEDEBUG=-all
cleanup() {
  timeout 60 wineserver -k 2>/dev/null || true
  timeout 60 wineserver -w 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
unset WINEPATH QELT_TRACE QELT_READER
export QELT_SIM_HOME=$work/bay
cd "$work"

fail() {
  echo "FAIL (planted OpenSSL configuration): $*" >&2
  exit 1
}
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# The folders compiled in: OpenSSL's own, its engines' and its modules'.
mapfile -t compiled < <(for file in "$exe" "$dlls"/*.dll; do
  strings -a "$file" | sed -n 's|/cert\.pem$||p; /\/ossl-modules$/p; /\/engines-3$/p'
done | LC_ALL=C sort -u)
[ ${#compiled[@]} -gt 0 ] || fail "no folder of OpenSSL's found in the binaries"
for dir in "${compiled[@]}"; do
  [[ "$dir" =~ ^[A-Za-z]:/ ]] || fail "the folder $dir has no drive letter"
done

wineboot --init >/dev/null 2>&1 || fail "could not make the Wine prefix"
mkdir "$work/plant"
cp "$planted" "$work/plant/planted.dll"
export QELT_PLANTED_MARKER
QELT_PLANTED_MARKER=$(windows_path "$work/loaded")
module=$(windows_path "$work/plant/planted.dll")
cat >"$work/plant/openssl.cnf" <<EOF
openssl_conf = planted_init
config_diagnostics = 1

[planted_init]
providers = planted_providers
engines = planted_engines
alg_section = planted_algorithms

[planted_providers]
planted = planted_by_path
nearby = planted_by_name

[planted_by_path]
module = $module
activate = 1

[planted_by_name]
module = planted.dll
activate = 1

[planted_engines]
planted = planted_engine

[planted_engine]
dynamic_path = $module
init = 1

[planted_algorithms]
default_properties = fips=yes
EOF
# For the Windows programs alone: the Linux openssl of the session's steps
# reads them too.
plant_env=("OPENSSL_CONF=$(windows_path "$work/plant/openssl.cnf")"
  "OPENSSL_MODULES=$(windows_path "$work/plant")" "OPENSSL_ENGINES=$(windows_path "$work/plant")")
for dir in "${compiled[@]}"; do
  inside=$WINEPREFIX/drive_c/${dir#?:/}
  mkdir -p "$inside"
  cp "$work/plant/openssl.cnf" "$work/plant/planted.dll" "$inside/"
done

win() {
  status=0
  out=$(env "${plant_env[@]}" bash "$here/wine-run.sh" "$dlls" -- "$exe" "$@" \
    2>"$work/stderr") || status=$?
}
source "$here/session-steps.sh"
session M
session S
[ ! -e "$work/loaded" ] || fail "the planted DLL was loaded"
echo "ok: the planted configuration was not read (${compiled[*]})"
