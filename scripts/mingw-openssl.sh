#!/usr/bin/env bash
# Static libcrypto for 32-bit Windows (mingw-w64), built once from Debian's
# own OpenSSL source package and kept in a cache outside the build trees.
# Prints the install prefix (include/, lib/libcrypto.a) on standard output;
# everything else goes to standard error.
#
#   QELT_DEPS_CACHE   cache directory (default ~/.cache/qelt-deps)
#   QELT_JOBS         parallel make jobs
#
# Debian ships no OpenSSL for mingw; its source package cross-builds once
# pic.patch (which breaks the i686 assembler's GOT relocations for PE) is
# reversed. The apt state used to fetch the source is private to the cache:
# the machine's own apt configuration is read, never changed.
#
# The library goes into every application that binds a key, so it loads no
# code and no configuration it was not linked with: no configuration file
# at start-up (no-autoload-config), no engines, no loadable modules (no-dso,
# so no provider from a DLL either), and the directories compiled in are
# fixed Windows folders that only an administrator may write, never a
# path of this machine (which Windows reads below the current drive's
# root, where any user may make folders).
set -euo pipefail
cache=${QELT_DEPS_CACHE:-$HOME/.cache/qelt-deps}
triple=i686-w64-mingw32
jobs=${QELT_JOBS:-$(nproc)}
# Part of the prefix's name (cmake/MingwDeps.cmake looks for it too): a
# build made with other options is another prefix, never taken for this one.
flavour=sealed1
openssldir="C:/Program Files/Common Files/SSL"
configure_options=(no-shared no-tests no-autoload-config no-engine no-dso)

# A finished build leaves its marker last; a half-built one is redone.
for done in "$cache"/openssl-*-"$triple"-"$flavour"/.complete; do
  if [ -f "$done" ]; then
    dirname "$done"
    exit 0
  fi
done

here=$(cd "$(dirname "$0")" && pwd)
bash "$here/need-packages" dpkg-dev make perl g++-mingw-w64-i686 binutils-mingw-w64-i686 >&2
mkdir -p "$cache"
exec 9>"$cache/openssl.lock"
flock 9
# Another run may have finished it while this one waited.
for done in "$cache"/openssl-*-"$triple"-"$flavour"/.complete; do
  if [ -f "$done" ]; then
    dirname "$done"
    exit 0
  fi
done

work=$(mktemp -d "$cache/openssl-build.XXXXXX")
trap 'rm -rf "$work"' EXIT

# deb-src entries made from the configured deb entries: same archives,
# suites, components and keys.
apt_dir=$work/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
for file in /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] || continue
  awk 'BEGIN {RS=""; ORS="\n\n"}
       /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t]|\n|$)/ {
         sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' \
    "$file" >"$apt_dir/sources.list.d/$(basename "$file")"
done
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$file" ] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$file" \
    >"$apt_dir/sources.list.d/$(basename "$file").list"
done
apt_opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::State::Status=/var/lib/dpkg/status" -o "Debug::NoLocking=true"
  -o "APT::Sandbox::User=$(id -un)")
echo "mingw-openssl: fetching Debian's OpenSSL source" >&2
apt-get "${apt_opts[@]}" -qq update >&2
(cd "$work" && apt-get "${apt_opts[@]}" -qq source --download-only openssl/bookworm >&2 &&
  dpkg-source --no-check -x openssl_*.dsc src >&2)

version=$(sed -n '1s/^openssl (\([^)]*\)).*/\1/p' "$work/src/debian/changelog")
version=${version%%-*}
[ -n "$version" ] || {
  echo "mingw-openssl: no version in debian/changelog" >&2
  exit 1
}
prefix=$cache/openssl-$version-$triple-$flavour
rm -rf "$prefix"

cd "$work/src"
patch -R -p1 --quiet <debian/patches/pic.patch >&2
echo "mingw-openssl: building OpenSSL $version for $triple" >&2
./Configure mingw --cross-compile-prefix="$triple-" "${configure_options[@]}" \
  --prefix="$prefix" --libdir=lib >&2
# Given to make: Configure would take a drive-letter path for a relative
# one and put the prefix before it.
dirs=("OPENSSLDIR=$openssldir" "ENGINESDIR=$openssldir/engines-3"
  "MODULESDIR=$openssldir/ossl-modules")
make -j"$jobs" "${dirs[@]}" build_libs >&2
make "${dirs[@]}" install_dev >&2
touch "$prefix/.complete"
echo "$prefix"
