#!/usr/bin/env bash
# Every C and C++ source follows .clang-format.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/need-packages clang-format git
git ls-files -z '*.c' '*.cpp' '*.h' '*.hpp' | xargs -0 clang-format --dry-run --Werror
echo "format: ok"
