#!/usr/bin/env bash
# Checks the built Windows library against its binary interface:
#   check_pe.sh OBJDUMP QELTSCardCert.dll exports.txt [OTHER.dll...]
# - exports: exactly the listed names, ordinal base 1, ordinal n the n-th name
#   of the list, which is in ascending byte order;
# - imports: the five outside DLLs, wincompat.dll (module state only) and
#   system DLLs; HCardCert by ordinal only, the others by undecorated name;
# - neither it nor any OTHER.dll needs a DLL of the toolchain's runtimes.
set -euo pipefail
objdump=$1
lib=$2
exports=$3
shift 3
fail=0
problem() {
  echo "FAIL: $*"
  fail=1
}

dump=$("$objdump" -p "$lib")

# Exports. objdump prints the name pointer table as "[ordinal - base] name".
[[ "$dump" == *"Export Address Table -- Ordinal Base 1"* ]] || problem "ordinal base is not 1"
count=$(grep -c . "$exports")
eat=$(awk '/^Export Address Table -- Ordinal Base/ {on=1; next} on && /^[ \t]*\[/ {n++} on && /^$/ {exit} END {print n+0}' <<<"$dump")
[ "$eat" -eq "$count" ] || problem "export address table has $eat entries, not $count"
actual=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on=1; next}
              on && /^[ \t]*\[/ {gsub(/[][]/, " "); print $1 + 1, $2; next}
              on {exit}' <<<"$dump")
expected=$(awk '{print NR, $1}' "$exports")
if [ "$actual" != "$expected" ]; then
  problem "exports differ from $exports (ordinal name):"
  diff <(echo "$expected") <(echo "$actual") || true
fi
[ "$(LC_ALL=C sort "$exports")" == "$(cat "$exports")" ] || problem "$exports is not in byte order"
[ "$(wc -l <"$exports")" -eq "$count" ] || problem "$exports has blank lines"

# Imports, per DLL: "DLL Name: X" then "vma hint/ordinal name" rows.
imports=$(awk '/^\tDLL Name: / {dll=$3; next}
               dll != "" && /^\t[0-9a-f]+\t/ {print dll, $2, $3}
               /^$/ && dll != "" && seen[dll]++ {dll=""}' <<<"$dump")
dlls=$(awk '{print $1}' <<<"$imports" | sort -u)
outside="HCardCert.dll MCardCert.dll MwUsbD.dll SCardCert.dll ZCardCert.dll wincompat.dll"
for dll in $outside; do
  grep -qx "$dll" <<<"$dlls" || problem "does not import $dll"
done
for dll in $dlls; do
  case "${dll,,}" in
    hcardcert.dll | mcardcert.dll | mwusbd.dll | scardcert.dll | zcardcert.dll | wincompat.dll) ;;
    kernel32.dll | msvcrt.dll | ntdll.dll | user32.dll | advapi32.dll) ;;
    *) problem "unexpected import library: $dll" ;;
  esac
done
hcard=$(awk '$1 == "HCardCert.dll"' <<<"$imports")
awk '$3 != "<none>"' <<<"$hcard" | grep -q . && problem "HCardCert imported by name:
$(awk '$3 != "<none>"' <<<"$hcard")"
ordinals=$(awk '{print $2}' <<<"$hcard" | sort -n | tr '\n' ' ')
[ "$ordinals" == "$(seq -s ' ' 1 20) " ] || problem "HCardCert ordinals: $ordinals"
decorated=$(awk '$1 != "HCardCert.dll" && $3 ~ /@/' <<<"$imports")
[ -z "$decorated" ] || problem "decorated import names: $decorated"
compat=$(awk '$1 == "wincompat.dll" {print $3}' <<<"$imports" | sort | tr '\n' ' ')
[ "$compat" == "AfxGetModuleState AfxSetModuleState " ] ||
  problem "from wincompat.dll: $compat(the last-error code is the kernel's)"
grep -q '^KERNEL32.dll [^ ]* GetLastError$' <<<"$imports" ||
  problem "GetLastError does not come from KERNEL32.dll"

# The C and C++ runtimes and winpthread are linked in; wincompat.dll carries
# the module state and nothing else.
for dll in "$lib" "$@"; do
  if [ "$(basename "$dll")" == wincompat.dll ]; then
    other=$("$objdump" -p "$dll")
    names=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on=1; next}
                 on && /^[ \t]*\[/ {print $NF; next}
                 on {exit}' <<<"$other" | tr '\n' ' ')
    [ "$names" == "AfxGetModuleState AfxSetModuleState " ] || problem "wincompat.dll exports $names"
  fi
  runtime=$("$objdump" -p "$dll" | awk '/^\tDLL Name: / {print $3}' |
    grep -Ei '^(libgcc|libstdc\+\+|libwinpthread)' || true)
  [ -z "$runtime" ] || problem "$(basename "$dll") needs $runtime"
done

[ $fail -eq 0 ] && echo "ok: $lib"
exit $fail
