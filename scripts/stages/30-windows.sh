#!/usr/bin/env bash
# The 32-bit Windows build, cross-built with mingw-w64 (warnings as errors):
# the library, the simulated DLLs and qelt.exe, their binary checks and their
# tests under Wine in a throw-away 32-bit prefix.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/windows-build.sh
ctest --preset mingw -j "$jobs"
