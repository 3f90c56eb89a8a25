#!/usr/bin/env bash
# The Linux test suite under Valgrind's memcheck, one process per test: any
# memory error, and any definite or indirect leak, fails the run. No
# suppressions. Runs the warnings-as-errors build of stage 10 (a sanitizer
# build cannot run under Valgrind); QELT_MEMCHECK_BUILD_DIR names another,
# already built, tree instead. QELT_MEMCHECK_EXCLUDE is a ctest regex of
# tests left out: by default the tests that watch the heap through a malloc
# of their own and search the stack below its pointer, which Valgrind's own
# allocator and checks make meaningless (the other card tests cover the same
# library paths under Valgrind), the test that searches all of the process's
# memory for PIN copies (uninitialised bytes included, by design), the case
# whose pcsc-lite cannot be opened (the C library keeps the name of a
# library it failed to open), the checks that run only the shell and CMake
# (the product build, the tree's rules), and the cost check, which runs
# Valgrind itself.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/need-packages @linux valgrind
jobs="${QELT_JOBS:-$(nproc)}"
build="${QELT_MEMCHECK_BUILD_DIR:-}"
if [ -z "$build" ]; then
  build=build/ci
  cmake --preset ci >/dev/null
  cmake --build --preset ci -j "$jobs"
fi
exclude="${QELT_MEMCHECK_EXCLUDE-^Card/Pin(Secrecy|OutOfMemory)Test\.|^StandInTest\.TheAdminPinIsGone|^Sim/SecretWipeTest\.|^Sim/PinMemoryTest\.|^PcscLibraryLoad\.APcscLiteThatCannotBeUsed|^(product_build_without_tests|tree_rules|cost_does_not_grow_with_the_bay)$}"

options=(
  --error-exitcode=1 --leak-check=full --show-leak-kinds=definite,indirect
  --errors-for-leak-kinds=definite,indirect --num-callers=30
)
cd "$build"
rm -f Testing/Temporary/MemoryChecker.*.log
status=0
ctest -T memcheck --overwrite "MemoryCheckCommand=$(command -v valgrind)" \
  --overwrite "MemoryCheckCommandOptions=${options[*]}" \
  --timeout 1200 -j "$jobs" -E "$exclude" --output-on-failure || status=$?
# A defect that did not change a test's exit status still fails the stage.
logs=(Testing/Temporary/MemoryChecker.*.log)
if [ -e "${logs[0]}" ]; then
  defects=$(grep -lE "ERROR SUMMARY: [1-9]|(definitely|indirectly) lost: [1-9]" "${logs[@]}" || true)
  if [ -n "$defects" ]; then
    echo "memcheck defects in:"
    echo "$defects"
    status=1
  fi
fi
exit "$status"
