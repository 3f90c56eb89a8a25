#!/usr/bin/env bash
# Every fuzz target under libFuzzer, with AddressSanitizer and
# UndefinedBehaviorSanitizer, for a bounded time each (QELT_FUZZ_SECONDS,
# default 30). Any finding fails the stage; its input is left in
# <build>/findings/<target>/ to be fixed and kept in fuzz/regressions/<target>/.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/need-packages @tools @libraries clang-14 libclang-rt-14-dev
seconds="${QELT_FUZZ_SECONDS:-30}"
build="${QELT_FUZZ_BUILD_DIR:-build/fuzz}"
jobs="${QELT_JOBS:-$(nproc)}"

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target qelt_fuzz_targets

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=()
for program in "$build"/bin/fuzz_*; do
  target=$(basename "$program")
  name=${target#fuzz_}
  findings="$build/findings/$name"
  work=$(mktemp -d)
  mkdir -p "$findings"
  seeds=()
  for dir in "fuzz/corpus/$name" "fuzz/regressions/$name"; do
    [ -d "$dir" ] && seeds+=("$dir")
  done
  echo "--- $target: ${seconds} s"
  # New inputs go to the scratch corpus; the seeds in the tree stay as they are.
  if "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$work" "${seeds[@]}" \
      >"$findings/log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$findings/log" || true
  else
    failed+=("$target")
    tail -n 40 "$findings/log"
    echo "$target: finding kept in $findings/"
  fi
  rm -rf "$work"
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz findings in: ${failed[*]}"
  exit 1
fi
