#!/usr/bin/env bash
# Builds the benchmark preset and runs the PC/SC benchmark with pcscd and the
# virtual card set up (root, or a writable /run/pcscd). Extra arguments go to
# the benchmark, e.g. --benchmark_filter=Verify.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/need-packages build-essential cmake libbenchmark-dev googletest libgtest-dev \
  libgmock-dev libssl-dev libcli11-dev nlohmann-json3-dev libpcsclite-dev pkg-config \
  libp11-kit-dev pcscd vsmartcard-vpcd
cmake --preset bench >/dev/null
cmake --build --preset bench -j "${QELT_JOBS:-$(nproc)}" --target pcsc_bench qelt-vcard pcsc_wait_card
bin=$PWD/build/bench/bin
exec bash tools/qelt-vcard/with-pcscd.sh "$bin" "$bin/pcsc_bench" \
  --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true "$@"
