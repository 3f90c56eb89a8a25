#!/usr/bin/env bash
# The rules the tree keeps (CONTRIBUTING.md, "Rules the tree keeps") that a
# look at the sources can check; the first, that product code builds
# without the tests, is product_build_without_tests.
# Usage: check_tree_rules.sh SOURCE-DIR
set -euo pipefail
cd "$1"
failures=0
broken() { echo "rule broken: $1"; echo "$2" | sed 's/^/  /'; failures=$((failures + 1)); }
# The product's C and C++ files under the given folders, tests left out.
product() { git ls-files -- "$@" | grep -E '\.(c|cpp|h)$' | grep -v '/tests/' || true; }

# sim/ does not talk to pcsc-lite.
hits=$( { product sim | xargs -r grep -n -E '#include *[<"](winscard|PCSC/|pcsclite)' || true
          git ls-files -- 'sim/*CMakeLists.txt' 'sim/**/CMakeLists.txt' |
            xargs -r grep -n -i -E 'pcsc|libpcsclite' || true; } )
[ -z "$hits" ] || broken "sim/ talks to pcsc-lite; PC/SC lives in driver/ alone" "$hits"

# sim/bay includes nothing of sim/token.
token_headers=$(git ls-files -- sim/token | grep -E '\.h$' | xargs -r -n1 basename | paste -sd'|')
if [ -n "$token_headers" ]; then
  hits=$(product sim/bay | xargs -r grep -n -E "#include *\"($token_headers)\"" || true)
  [ -z "$hits" ] || broken "sim/bay includes sim/token" "$hits"
fi

# Every backend code is a name from contract/BackendCodes.h.
codes=$(grep -o '0x[0-9A-Fa-f]\{4,\}' contract/BackendCodes.h | sort -u | paste -sd'|')
hits=$(product src client driver sim tools platform | grep -v '^contract/BackendCodes.h$' |
  xargs -r grep -n -i -E "\\b($codes)u?\\b" || true)
[ -z "$hits" ] || broken "a backend code written as a number, not its name in BackendCodes.h" "$hits"

# The key type is switched on in src/connection/FamilyRow.h alone.
hits=$(product src | grep -v '^src/connection/FamilyRow.h$' |
  xargs -r grep -n -E 'case +KEY_TYPE_|switch *\(.*[kK]eyType' || true)
[ -z "$hits" ] || broken "the key type switched on outside src/connection/FamilyRow.h" "$hits"

[ "$failures" -eq 0 ] || exit 1
echo "tree rules: kept"
