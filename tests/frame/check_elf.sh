#!/usr/bin/env bash
# Checks the built library against its binary interface: exactly the listed
# exports, the five outside libraries and the platform stand-in bound at load
# (BIND_NOW), a RUNPATH of $ORIGIN, and nothing imported from the platform
# stand-in beyond what every stand-in provides.
set -euo pipefail
lib=$1
exports=$2
sanitized=${3:-}
fail=0
problem() { echo "FAIL: $*"; fail=1; }

defined=$(nm -D --defined-only "$lib" | awk '{print $3}' | LC_ALL=C sort)
expected=$(LC_ALL=C sort "$exports")
if [ "$defined" != "$expected" ]; then
  problem "dynamic symbols differ from $exports:"
  diff <(echo "$expected") <(echo "$defined") || true
fi
count=$(grep -c . "$exports")
[ "$(echo "$defined" | wc -l)" -eq "$count" ] || problem "expected $count exports"

dyn=$(readelf -d "$lib")
for needed in libSCardCert.so libMCardCert.so libZCardCert.so libHCardCert.so libMwUsbD.so \
              libwincompat.so; do
  grep -q "(NEEDED).*\[$needed\]" <<<"$dyn" || problem "not bound at load: $needed"
done
grep -q '(SONAME).*\[libQELTSCardCert.so\]' <<<"$dyn" || problem "soname"
grep -q '(RUNPATH).*\[\$ORIGIN\]' <<<"$dyn" || problem "RUNPATH is not \$ORIGIN"
grep -q '(RPATH)' <<<"$dyn" && problem "has an RPATH (must be a RUNPATH)"
grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dyn" || problem "not linked with -z now"

# Unversioned imports come from the outside libraries and the platform
# stand-in only, with the names the binary interface fixes. (A sanitizer
# runtime interposes the C library, so there the check says nothing.)
allowed='^(GetLastError|SetLastError|AfxGetModuleState|AfxSetModuleState'
allowed+='|(Init|Exit)[SZM]Card|[SZM]Card[A-Za-z]+|HCardCert_Ordinal_([1-9]|1[0-9]|20)'
allowed+='|Mw_GetDevState|mw_init|mw_reset|mw_protocol|mw_close'
allowed+='|_ITM_deregisterTMCloneTable|_ITM_registerTMCloneTable|__gmon_start__'
allowed+=')$'
while read -r name; do
  [[ "$name" =~ $allowed ]] || problem "unexpected import: $name"
done < <([ -n "$sanitized" ] || nm -D --undefined-only "$lib" | awk '{print $2}' | grep -v '@')

[ $fail -eq 0 ] && echo "ok: $lib"
exit $fail
