#!/usr/bin/env bash
# The simulated DLLs and qelt.exe as shipped:
#   check_sim_pe.sh OBJDUMP SCardCert.dll ZCardCert.dll MCardCert.dll HCardCert.dll MwUsbD.dll qelt.exe
# - HCardCert.dll exports ordinals 1 to 20 and no names; the others their
#   undecorated names;
# - none needs a DLL of the toolchain's runtimes or of OpenSSL (all linked in).
set -euo pipefail
objdump=$1
shift
fail=0
problem() {
  echo "FAIL: $*"
  fail=1
}
names() {
  "$objdump" -p "$1" | awk '/^\[Ordinal\/Name Pointer\] Table/ {on=1; next}
                            on && /^[ \t]*\[/ {print $NF; next} on {exit}'
}
for file in "$@"; do
  base=$(basename "$file")
  dump=$("$objdump" -p "$file")
  case "$base" in
    HCardCert.dll)
      [ -z "$(names "$file")" ] || problem "HCardCert.dll exports names: $(names "$file" | tr '\n' ' ')"
      entries=$(awk '/^Export Address Table -- Ordinal Base 1/ {on=1; next}
                     on && /^[ \t]*\[/ {n++} on && /^$/ {exit} END {print n+0}' <<<"$dump")
      [ "$entries" -eq 20 ] || problem "HCardCert.dll has $entries ordinals, not 20 from 1"
      ;;
    *.dll)
      decorated=$(names "$file" | grep '@' || true)
      [ -z "$decorated" ] || problem "$base exports decorated names: $decorated"
      [ -n "$(names "$file")" ] || problem "$base exports nothing"
      ;;
  esac
  bad=$(awk '/^\tDLL Name: / {print $3}' <<<"$dump" |
    grep -Ei '^(libgcc|libstdc\+\+|libwinpthread|libcrypto|libssl)' || true)
  [ -z "$bad" ] || problem "$base needs $bad"
done
[ $fail -eq 0 ] && echo "ok: $*"
exit $fail
