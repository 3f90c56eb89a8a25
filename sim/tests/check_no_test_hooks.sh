#!/usr/bin/env bash
# The shipped simulated libraries carry no test hook a program could reach:
# no exported function of the simulator's own (a test seam among them), and
# no environment variable that changes what a save does.
#   check_no_test_hooks.sh LIB...
set -euo pipefail
status=0
for lib in "$@"; do
  exported=$(nm -D --defined-only "$lib" | awk '{print $3}')
  if grep -E 'ForTesting|^_ZN4qsim' <<<"$exported"; then
    echo "$lib: exports the simulator's own functions (above)" >&2
    status=1
  fi
  if grep -a -o -E 'QELT_[A-Z_]*TEST[A-Z_]*' "$lib"; then
    echo "$lib: reads a test setting from the environment (above)" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "no test hooks in $# libraries"
exit "$status"
