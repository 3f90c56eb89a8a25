#!/usr/bin/env bash
# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer:
# any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/need-packages build-essential cmake googletest libgtest-dev libgmock-dev \
  libssl-dev libcli11-dev nlohmann-json3-dev libpcsclite-dev pkg-config binutils \
  libp11-kit-dev strace
jobs="${QELT_JOBS:-$(nproc)}"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"
