#!/usr/bin/env bash
# The anchors benchmark (not part of the tests): builds the bench preset,
# installs SoftHSM2, p11-kit, pkcs11-tool and Valgrind when missing, runs
# every section in one program, then counts the instructions of one routed
# export and of one call through p11-kit's proxy under callgrind.
# Arguments go to the program (--section=sign|bay|process|exports, --rounds=N).
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/need-packages build-essential cmake libbenchmark-dev googletest libgtest-dev \
  libgmock-dev libssl-dev libcli11-dev nlohmann-json3-dev libpcsclite-dev pkg-config \
  softhsm2 p11-kit libp11-kit-dev opensc valgrind
build="${QELT_BENCH_BUILD_DIR:-build/bench}"
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" -j "${QELT_JOBS:-$(nproc)}" --target anchors_bench
program="$build/bin/anchors_bench"
"$program" "$@"

[ "${QELT_ANCHORS_INSTRUCTIONS:-1}" = 1 ] || exit 0
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
LD_LIBRARY_PATH="$build/bench-standins:$build/lib" \
  valgrind --tool=callgrind --callgrind-out-file="$out/calls" "$program" --section=instructions \
  >/dev/null 2>"$out/valgrind.log" || { cat "$out/valgrind.log" >&2; exit 1; }
# One dump per contender, 100000 calls each.
declare -A total
for dump in "$out"/calls.*; do
  name="$(sed -n 's/^desc: Trigger: Client Request: //p' "$dump")"
  total[$name]="$(sed -n 's/^totals: //p' "$dump")"
done
awk -v d="${total[direct]}" -v l="${total[library]}" -v s="${total[softhsm]}" -v p="${total[proxy]}" 'BEGIN {
  n = 100000
  printf "== instructions per call (callgrind)\n"
  printf "  SCardSignDigest (stand-in) %6.1f\n  QELT_SCardSignDigest       %6.1f   adds %+.1f   (goal <= +60)\n", d / n, l / n, (l - d) / n
  printf "  SoftHSM2 C_GetSessionInfo  %6.1f\n  p11-kit proxy              %6.1f   adds %+.1f\n", s / n, p / n, (p - s) / n
  printf "  ratio of what they add     %6.3f\n", (l - d) / (p - s)
}'
