#!/usr/bin/env bash
# The family-M session through the real PC/SC stack: library, driver in
# PC/SC mode, pcscd, vsmartcard's vpcd, and qelt-vcard serving the bay's key;
# then the same from qelt.exe under Wine, the driver's Windows PC/SC code
# reaching pcscd through the test-only winscard.dll and its native helper.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/need-packages pcscd vsmartcard-vpcd libpcsclite-dev pkg-config
source scripts/windows-build.sh
cmake --build --preset ci -j "$jobs"
bin=$PWD/build/ci/bin

trace=$(mktemp)
trap 'rm -f "$trace"; wine_cleanup' EXIT
status=0
QELT_TRACE=1 bash tools/qelt-vcard/with-pcscd.sh "$bin" "$bin/pcsc_session_tests" \
  2>"$trace" || status=$?
if [ "$status" -ne 0 ]; then
  grep -v '^qelt-trace ' "$trace" >&2 || true
  echo "--- last trace lines:" >&2
  grep '^qelt-trace ' "$trace" | tail -20 >&2 || true
  exit "$status"
fi

# The trace shows every PIN command, and none of their PIN bytes.
pin_commands='^qelt-trace pcsc > (00 20|80 5E) '
shown=$(grep -cE "$pin_commands" "$trace" || true)
unmasked=$(grep -E "$pin_commands" "$trace" | grep -cvE '^qelt-trace pcsc > .. .. .. .. ..( \*\*)*$' || true)
echo "trace: $shown PIN commands, $unmasked with PIN bytes shown"
if [ "$shown" -eq 0 ] || [ "$unmasked" -ne 0 ]; then
  grep -E "$pin_commands" "$trace" >&2 || true
  exit 1
fi

bash tools/qelt-vcard/with-pcscd.sh "$bin" \
  bash tests/windows/pcsc-session.sh "$bin" "$PWD/build/mingw"
