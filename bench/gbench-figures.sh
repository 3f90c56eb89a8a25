#!/usr/bin/env bash
# FIGURE lines (see scripts/bench-figures) from a Google Benchmark JSON
# report: one per benchmark's median, its ratio counter where it has one,
# else its time.
#   gbench-figures.sh REPORT.json PREFIX
set -euo pipefail
jq -r --arg prefix "$2" '
  .benchmarks[]
  | select((.aggregate_name // "median") == "median")
  | (.run_name // .name) as $name
  | if .ratio != null then
      "FIGURE|\($prefix): \($name), library against direct|\(.ratio * 1000 | round / 1000)"
      + (if .library_ns != null then " (\(.library_ns * 10 | round / 10) ns against \(.direct_ns * 10 | round / 10) ns)" else "" end)
      + "|-|-"
    else
      "FIGURE|\($prefix): \($name)|\(.real_time * 10 | round / 10) \(.time_unit)|-|-"
    end' "$1"
