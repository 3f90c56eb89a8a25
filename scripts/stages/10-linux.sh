#!/usr/bin/env bash
# The Linux build with warnings as errors, and its tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/need-packages @linux valgrind
jobs="${QELT_JOBS:-$(nproc)}"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
ctest --preset ci -j "$jobs"
