#!/usr/bin/env bash
# The commands docs/pkcs11.md gives for pkcs11-tool, OpenSSL, p11-kit and
# GnuTLS, and NSS, run as written, with the module and the test helper of
# this build, over a simulated key of families S and M, each on a fresh bay,
# in a throw-away home directory. (OpenSSH's need a host and an agent.)
# Usage: check_pkcs11_doc.sh SOURCE-DIR BUILD-DIR
# Exit 77 (skipped) when the field tools are not installed.
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
for tool in pkcs11-tool certutil modutil openssl p11-kit p11tool; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
done
work=$(mktemp -d)
quiet=
trap '[ -z "$quiet" ] || kill "$quiet" 2>/dev/null; rm -rf "$work"' EXIT
# Standard input for the commands: open and silent, so that a command that
# stops to ask (modutil without -force) runs into the time limit.
mkfifo "$work/quiet"
sleep 3600 >"$work/quiet" &
quiet=$!
exec 3<"$work/quiet"

# The indented blocks of a "### " section, continuation lines joined, one
# block per paragraph, each as a file of its own.
blocks() { # SECTION-TITLE OUT-PREFIX
  awk -v title="$1" -v out="$2" '
    /^### / { inside = ($0 == "### " title); next }
    /^## / { inside = 0 }
    !inside { next }
    /^    / {
      if (!open) { n++; open = 1 }
      line = substr($0, 5)
      if (sub(/\\$/, "", line)) { pending = pending line; next }
      print pending line > (out n ".sh"); pending = ""; next
    }
    { open = 0 }' "$src/docs/pkcs11.md"
}
blocks "pkcs11-tool (opensc)" "$work/p11-"
blocks "OpenSSL (libengine-pkcs11-openssl)" "$work/ossl-"
blocks "p11-kit, GnuTLS" "$work/p11kit-"
blocks "Firefox and other NSS programs" "$work/nss-"
[ -f "$work/p11-1.sh" ] && [ -f "$work/ossl-1.sh" ] && [ -f "$work/nss-1.sh" ] || { echo "docs/pkcs11.md: sections not found"; exit 1; }

failures=0
for family in S M; do
  home=$work/home-$family
  mkdir -p "$home"
  export HOME=$home QELT_SIM_HOME=$home/bay QELT_READER=virtual
  "$build/bin/qelt" sim reset >/dev/null
  if [ "$family" != M ]; then
    "$build/bin/qelt" sim unplug 1 >/dev/null
    "$build/bin/qelt" sim plug "$family" 1 >/dev/null
  fi
  echo "hello from the docs" >"$home/msg.txt"
  # The key pair and its certificate first, then the other tools use them.
  for block in "$work"/p11-*.sh "$work"/ossl-*.sh "$work"/p11kit-*.sh "$work"/nss-*.sh; do
    # The request on the key is for S, Z, H; the helper's way for M.
    if grep -q 'req -new -engine' "$block" && grep -q 'x509 -req' "$block" &&
      [ "$family" = M ]; then continue; fi
    if grep -q 'pkcs11_sim_pubkey' "$block" && [ "$family" != M ]; then continue; fi
    sed -i "s|build/default/|$build/|g" "$block"
    # One block is one shell, as a reader types it: its exports hold for
    # the lines after them.
    if ! (cd "$home" && M=$build/lib/libqelt-pkcs11.so timeout 60 bash -euo pipefail "$block") \
      <&3 >"$work/out" 2>&1; then
      echo "FAILED (family $family): $(basename "$block")"
      sed 's/^/  | /' "$block"
      sed 's/^/  /' "$work/out"
      failures=$((failures + 1))
    fi
  done
done
[ "$failures" -eq 0 ] || exit 1
echo "docs/pkcs11.md: every pkcs11-tool, OpenSSL, p11-kit, GnuTLS and NSS command ran"
