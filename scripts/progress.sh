# Progress a person can follow, quiet in CI logs; sourced by the scripts.
#   step TEXT        one line per phase, on standard error
#   quietly CMD...   CMD's output kept in a log, shown only if it fails; on
#                    a terminal outside CI, a build's own [ NN%] counter is
#                    shown on one line while it runs

step() { echo "==> $*" >&2; }

progress_shown() { [ -t 2 ] && [ -z "${CI:-}" ]; }

quietly() {
  local log status=0
  log=$(mktemp)
  if progress_shown; then
    { "$@" 2>&1 || echo "$?" >"$log.status"; } | tee "$log" |
      sed -un 's/^\(\[ *[0-9]*%\]\).*/\1/p' |
      while IFS= read -r counter; do printf '\r    %s' "$counter" >&2; done
    printf '\r\033[K' >&2
    if [ -f "$log.status" ]; then
      status=$(cat "$log.status")
      rm -f "$log.status"
    fi
  else
    "$@" >"$log" 2>&1 || status=$?
  fi
  [ "$status" -eq 0 ] || cat "$log" >&2
  rm -f "$log"
  return "$status"
}
