#!/usr/bin/env bash
# Builds the benchmark preset and runs the PC/SC benchmark with pcscd and the
# virtual card set up (root, or a writable /run/pcscd). Extra arguments go to
# the benchmark, e.g. --benchmark_filter=Verify.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target pcsc_bench qelt-vcard pcsc_wait_card
bin=$PWD/build/bench/bin
exec bash tools/qelt-vcard/with-pcscd.sh "$bin" "$bin/pcsc_bench" \
  --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true "$@"
