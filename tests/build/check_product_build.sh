#!/usr/bin/env bash
# A Release build with the tests off compiles no test code: configures one in
# a scratch directory and checks every compile command and every target.
#   check_product_build.sh CMAKE SOURCE_DIR GENERATOR C_COMPILER CXX_COMPILER
set -euo pipefail
cmake=$1
source=$2
generator=$3
cc=$4
cxx=$5
build=$(mktemp -d -t qelt-product.XXXXXX)
trap '[ -n "${QELT_KEEP:-}" ] || rm -rf "$build"' EXIT
fail=0
problem() {
  echo "FAIL: $*"
  fail=1
}

"$cmake" -S "$source" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DQELT_BUILD_TESTS=OFF \
  -DQELT_BUILD_FUZZ=OFF -DQELT_BUILD_BENCHMARKS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  >"$build/configure.log" 2>&1 || {
  cat "$build/configure.log"
  exit 1
}

# Test code: anything in a tests/ folder, the fuzz harness, GoogleTest.
test_code="^$source/(.*/)?tests/|^$source/fuzz/|gtest|gmock"
files=$(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json")
[ -n "$files" ] || problem "no compile commands"
grep -q "^$source/src/" <<<"$files" || problem "the library is not compiled"
compiled=$(grep -E "$test_code" <<<"$files" || true)
[ -z "$compiled" ] || problem "test code compiled:
$compiled"

targets=$("$cmake" --build "$build" --target help | sed -n 's/^\(\.\.\. \)\{0,1\}\([A-Za-z0-9_.-]*\).*/\2/p')
grep -qx QELTSCardCert <<<"$targets" || problem "no target QELTSCardCert"
extra=$(grep -Ei '^(fake|.*_tests?$|.*gtest|.*gmock|fuzz_)' <<<"$targets" || true)
[ -z "$extra" ] || problem "test targets: $extra"

[ $fail -eq 0 ] && echo "ok: no test code in a build without tests"
exit $fail
