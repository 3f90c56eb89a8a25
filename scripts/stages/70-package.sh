#!/usr/bin/env bash
# The Debian packages built from the tree, unpacked into a throw-away root,
# and a program of someone else's built against the unpacked files only
# (pkg-config, then the CMake package) that runs sessions on simulated keys.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/need-packages @linux dpkg-dev file libbenchmark-dev lintian
# shellcheck source=scripts/progress.sh
source scripts/progress.sh
jobs="${QELT_JOBS:-$(nproc)}"
src=$PWD
build=$PWD/build/package
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package: $*" >&2; exit 1; }

# A fresh tree each time: a target that builds alone must bring what it
# loads. The PC/SC benchmark loads the whole simulated set.
# QELT_PACKAGE_KEEP=1 reuses the tree (quicker, but then proves nothing of that).
[ -n "${QELT_PACKAGE_KEEP:-}" ] || rm -rf "$build"
step "package: configuring $build"
quietly cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DQELT_BUILD_BENCHMARKS=ON
step "package: building pcsc_bench alone ($jobs jobs)"
quietly cmake --build "$build" -j "$jobs" --target pcsc_bench
if missing=$(env -u LD_LIBRARY_PATH ldd "$build/bin/pcsc_bench" | grep 'not found'); then
  fail "pcsc_bench, built alone, cannot load: $missing"
fi
step "package: building everything ($jobs jobs)"
quietly cmake --build "$build" -j "$jobs"
step "package: making the Debian packages"
(cd "$build" && quietly cpack -G DEB)

# The packages and what each holds and needs.
declare -A deb
for name in libqeltscardcert libqeltscardcert-dev qeltscardcert-sim qelt; do
  file=$(ls "$build"/packages/"${name}"_*.deb 2>/dev/null | head -1)
  [ -n "$file" ] || fail "no package $name in $build/packages"
  deb[$name]=$file
done
version=$(cat VERSION)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expect_file() {  # package, path inside it
  local listing
  listing=$(dpkg-deb -c "${deb[$1]}")
  grep -qE " \./$2( ->|$)" <<<"$listing" || fail "$1 lacks $2"
}
expect_depends() {  # package, text its Depends has
  grep -qF -- "$2" <<<"$(dpkg-deb -f "${deb[$1]}" Depends)" ||
    fail "$1 Depends lacks '$2': $(dpkg-deb -f "${deb[$1]}" Depends)"
}
lib=usr/lib/$multiarch
expect_file libqeltscardcert "$lib/libQELTSCardCert.so"
expect_file libqeltscardcert "$lib/libwincompat.so"
expect_file libqeltscardcert usr/share/doc/qeltscardcert/CHANGELOG.md
expect_file libqeltscardcert-dev usr/include/QELTSCardCert.h
expect_file libqeltscardcert-dev "$lib/pkgconfig/QELTSCardCert.pc"
expect_file libqeltscardcert-dev "$lib/cmake/QELTSCardCert/QELTSCardCertConfig.cmake"
for backend in $(grep -E '^[A-Za-z]' cmake/outside-libraries.txt); do
  expect_file qeltscardcert-sim "$lib/lib$backend.so"
done
expect_file qelt usr/bin/qelt
expect_file qelt usr/bin/qelt-vcard
expect_file qelt usr/share/man/man1/qelt.1.gz
expect_file qelt usr/share/bash-completion/completions/qelt
expect_depends libqeltscardcert "qeltscardcert-backends"
expect_depends libqeltscardcert-dev "libqeltscardcert (= $version-1)"
expect_depends qeltscardcert-sim "libssl3"
expect_depends qelt "libqeltscardcert (= $version-1)"
pkcs11=$(ls "$build"/packages/qeltscardcert-pkcs11_*.deb 2>/dev/null | head -1)
if [ -n "$pkcs11" ]; then
  deb[qeltscardcert-pkcs11]=$pkcs11
  expect_depends qeltscardcert-pkcs11 "libqeltscardcert (= $version-1)"
fi
grep -q qeltscardcert-backends <<<"$(dpkg-deb -f "${deb[qeltscardcert-sim]}" Provides)" ||
  fail "qeltscardcert-sim does not provide qeltscardcert-backends"
step "package: lintian"
# Every tag lintian reports is fixed or named, with why it stays, in
# tests/package/lintian-reasons.txt.
allowed=$(grep -v '^#' tests/package/lintian-reasons.txt | grep . | paste -sd, -)
findings=$(lintian --tag-display-limit 0 --suppress-tags "$allowed" "$build"/packages/*.deb 2>&1 |
  grep -E '^[EWI]: ' || true)
[ -z "$findings" ] || fail "lintian: $findings"

step "package: checking what each package holds and needs"
# The library keeps the soname callers and stand-ins rely on.
dpkg-deb -x "${deb[libqeltscardcert]}" "$work/lib-only"
soname=$(objdump -p "$work/lib-only/$lib/libQELTSCardCert.so" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libQELTSCardCert.so ] || fail "soname $soname"

root=$work/root
for file in "${deb[@]}"; do dpkg -x "$file" "$root"; done
prefix=$root/usr
libdir=$prefix/lib/$multiarch

step "package: building and running programs against the unpacked packages"
# With pkg-config: only the unpacked .pc file, no system search path.
flags=$(PKG_CONFIG_LIBDIR="$libdir/pkgconfig" PKG_CONFIG_PATH= pkg-config --cflags --libs QELTSCardCert)
[ "$(PKG_CONFIG_LIBDIR="$libdir/pkgconfig" pkg-config --modversion QELTSCardCert)" = "$version" ] ||
  fail "pkg-config version is not $version"
# shellcheck disable=SC2086
cc -std=c99 -Wall -Werror -o "$work/consumer-pc" "$src/tests/package/consumer.c" $flags \
  -Wl,-rpath,"$libdir"
# With the CMake package.
cmake -S "$src/tests/package" -B "$work/consumer-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="-Wall -Werror" >/dev/null
cmake --build "$work/consumer-cmake" >/dev/null

bay=$work/bay
run() { env -u LD_LIBRARY_PATH QELT_SIM_HOME="$bay" QELT_READER=virtual "$@"; }
for program in "$work/consumer-pc" "$work/consumer-cmake/consumer" "$prefix/bin/qelt"; do
  # Everything of ours comes from the unpacked root, nothing from the tree.
  deps=$(env -u LD_LIBRARY_PATH ldd "$program")
  if grep -E 'QELTSCardCert|wincompat' <<<"$deps" | grep -v "$root" >/dev/null; then
    fail "$program loads a library from outside the unpacked root: $deps"
  fi
done
for program in "$work/consumer-pc" "$work/consumer-cmake/consumer"; do
  rm -rf "$bay"
  out=$(run "$program") || fail "$program on a fresh bay: $out"
  [ "$out" = $'family M\ncontainer "QELT-M Container"' ] || fail "$program printed: $out"
  # The installed tool changes the bay; the program then binds the new key.
  run "$prefix/bin/qelt" sim unplug 1 >/dev/null
  run "$prefix/bin/qelt" sim plug S 2 >/dev/null
  out=$(run "$program") || fail "$program on family S: $out"
  [ "$out" = "family S" ] || fail "$program printed: $out"
done

# The installed tool: its version, and the man page and completion that
# were written from its help.
[ "$(run "$prefix/bin/qelt" --version)" = "qelt $version" ] || fail "qelt --version"
for command in status pin cert key sign verify encrypt decrypt random container-name blank \
  format sim demo; do
  zcat "$prefix/share/man/man1/qelt.1.gz" | grep -F ".SS \"qelt ${command//-/\\-}" >/dev/null ||
    fail "man page lacks $command"
done
completion=$(bash -c 'source "$1"; COMP_WORDS=(qelt pin ""); COMP_CWORD=2; _qelt
  echo "${COMPREPLY[*]}"' _ "$prefix/share/bash-completion/completions/qelt")
[ "$completion" = "verify change install tries" ] || fail "completion of 'qelt pin': $completion"
echo "package: ok ($(cd "$build/packages" && ls ./*.deb | tr '\n' ' '))"
