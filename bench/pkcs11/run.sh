#!/usr/bin/env bash
# Builds the bench preset and runs pkcs11_bench on a fresh bay with a
# family-S key (FAMILY=M|S|Z|H picks another) and a throw-away SoftHSM2
# token. Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/need-packages build-essential cmake libssl-dev libp11-kit-dev p11-kit softhsm2 \
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev \
  libpcsclite-dev pkg-config
build="${QELT_BENCH_BUILD_DIR:-build/bench}"
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" -j "${QELT_JOBS:-$(nproc)}" --target pkcs11_bench qelt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QELT_SIM_HOME=$work/bay QELT_READER=virtual
family=${FAMILY:-S}
if [ "$family" != M ]; then
  "$build/bin/qelt" sim unplug 1 >/dev/null
  "$build/bin/qelt" sim plug "$family" 1 >/dev/null
fi
echo 123456 | "$build/bin/qelt" key gen -n 1 --bits 2048 --pin-stdin >/dev/null
mkdir -p "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\n' "$work/tokens" >"$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf
softhsm2-util --init-token --free --label bench --so-pin 12345678 --pin 123456 >/dev/null
lib=$(dirname "$(find /usr/lib -name p11-kit-proxy.so -print -quit)")
"$build/bin/pkcs11_bench" "$build/lib/libqelt-pkcs11.so" "$lib/p11-kit-proxy.so" \
  "$lib/softhsm/libsofthsm2.so" "${ROUNDS:-20}"
