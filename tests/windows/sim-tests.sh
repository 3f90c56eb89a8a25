#!/usr/bin/env bash
# The Windows build with its simulated keys, under Wine: qelt.exe, the
# shipped QELTSCardCert.dll and the simulated DLLs beside it, on a fresh
# bay per case.
#   sim-tests.sh CASE DLLDIR QELT.EXE REFERENCEDIR [LINUX_QELT]
# CASE: session-M|S|Z|H, json-M|S|Z|H, exit-codes, windows-words, bay-linux-to-windows,
# bay-windows-to-linux, two-processes, crash-after-save, unicode-names,
# binary-files. The bay cases need the Linux tool and are skipped (exit 77)
# without it; crash-after-save needs the test program in QELT_CRASH_PROGRAM.
set -euo pipefail
case_name=$1
dlls=$2
exe=$3
reference=$4
linux_qelt=${5:-}
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d -t qelt-wintest.XXXXXX)
trap 'rm -rf "$work"' EXIT
export QELT_SIM_HOME=$work/bay QELT_READER=virtual
unset QELT_TRACE QELT_SIM_TEST_EXIT_AFTER_SAVE
cd "$work"

fail() {
  echo "FAIL ($case_name): $*" >&2
  exit 1
}
# win ARGS...: qelt.exe under Wine; stdout in $out, status in $status.
win() {
  status=0
  out=$(bash "$here/wine-run.sh" "$dlls" -- "$exe" "$@" 2>"$work/stderr") || status=$?
}
# lin ARGS...: the Linux tool on the same bay.
lin() {
  status=0
  out=$("$linux_qelt" "$@" 2>"$work/stderr") || status=$?
}
need_linux() {
  if [ -z "$linux_qelt" ] || [ ! -x "$linux_qelt" ]; then
    echo "skipped: no Linux qelt given"
    exit 77
  fi
}
# session FAMILY: the whole session, one step per run of qelt.exe.
source "$here/session-steps.sh"

case "$case_name" in
  session-[MSZH]) session "${case_name#session-}" ;;

  json-[MSZH])
    family=${case_name#json-}
    case "$family" in
      S) only_key S 3 ;;
      Z) only_key Z 2 ;;
      H) only_key H 5 ;;
    esac
    win --json status
    expect 0 status
    diff <(jq -S . "$reference/status-$family.json") <(jq -S . <<<"$out") ||
      fail "status --json differs from the Linux reference"
    ;;

  exit-codes)
    win frobnicate
    expect 2 unknown command
    win pin verify --pin-stdin <<<"000000"
    expect 1 wrong PIN
    win pin verify --pin-stdin <<<"000000"
    expect 1 wrong PIN
    win pin verify --pin-stdin <<<"000000"
    expect 4 last wrong PIN
    win pin verify --pin-stdin <<<"123456"
    expect 4 blocked PIN
    win pin verify </dev/null
    expect 2 PIN without source
    win blank </dev/null
    expect 2 blank without confirmation
    win sim unplug 1
    expect 0 unplug
    win status
    expect 3 no key
    win --json status
    expect 3 no key, JSON
    [ "$(json_field .exitStatus)" == 3 ] || fail "JSON exit status: $out"
    ;;

  windows-words)
    # Each message fits the system it runs on: the bay's default folder and
    # the PC/SC advice are Windows', with nothing of Linux in them.
    win --help
    expect 0 --help
    [[ "$out" == *'QELT_SIM_HOME  the simulated key bay (else %LOCALAPPDATA%\qelt-sim)'* ]] ||
      fail "--help does not give the Windows bay folder: $out"
    [[ "$out" != *".local/share"* && "$out" != *XDG_* ]] || fail "--help gives Linux folders: $out"
    # Wine's winscard.dll answers no PC/SC call: the advice for a service
    # that does not answer.
    QELT_READER=pcsc win status
    expect 3 status without PC/SC
    advice=$(cat "$work/stderr")
    [[ "$advice" == *"start the Smart Card service"* ]] || fail "PC/SC advice: $advice"
    [[ "$advice" != *systemctl* && "$advice" != *pcscd* ]] || fail "Linux PC/SC advice: $advice"
    ;;

  bay-linux-to-windows)
    need_linux
    lin sim unplug 1 && lin sim plug Z 4
    expect 0 Linux plug
    lin key gen -n 1 --pin-stdin <<<"123456"
    expect 0 Linux key gen
    lin pin verify --pin-stdin <<<"000000"
    expect 1 Linux wrong PIN
    win --json pin verify --pin-stdin <<<"000001"
    expect 1 Windows wrong PIN
    [ "$(json_field .pinTriesLeft)" == 1 ] || fail "the Linux try did not count: $out"
    win --json key pubkey -n 1
    expect 0 Windows pubkey
    windows_key=$(json_field .publicKey)
    lin --json key pubkey -n 1
    [ "$(json_field .publicKey)" == "$windows_key" ] || fail "the key pair differs across systems"
    ;;

  bay-windows-to-linux)
    need_linux
    win sim plug S 6
    expect 0 Windows plug
    win sim unplug 1
    expect 0 Windows unplug
    win key gen -n 2 --pin-stdin <<<"123456"
    expect 0 Windows key gen
    printf 'across systems\n' >msg.txt
    win sign msg.txt -n 2 -o msg.sig --pin-stdin <<<"123456"
    expect 0 Windows sign
    lin --json status
    expect 0 Linux status
    [ "$(json_field .family)/$(json_field .slot)" == S/6 ] || fail "Linux sees $out"
    lin verify msg.txt -n 2 -s msg.sig
    expect 0 Linux verify of the Windows signature
    win pin verify --pin-stdin <<<"999999"
    expect 1 Windows wrong PIN
    lin --json pin verify --pin-stdin <<<"999998"
    [ "$(json_field .pinTriesLeft)" == 1 ] || fail "the Windows try did not count: $out"
    ;;

  large-key-file)
    # A key file past the bay's limit is refused by its size, as on Linux.
    win --json sim list
    expect 0 sim list
    id=$(json_field '.keys[0].id')
    win sim unplug 1
    expect 0 sim unplug
    head -c 1100000 /dev/zero | tr '\0' ' ' >>"$work/bay/keys/$id.json"
    win sim replug "$id" 1
    expect 2 replug of a key whose file is too large
    grep -q "too large for a key bay file (more than 1048576 bytes)" "$work/stderr" ||
      fail "not refused for its size: $(cat "$work/stderr")"
    ;;

  two-processes)
    # Both wrong PINs count, however the two processes interleave; the admin
    # PIN gives the tries back between rounds.
    only_key H 1
    for round in 1 2 3; do
      pids=()
      for i in 1 2; do
        bash "$here/wine-run.sh" "$dlls" -- "$exe" pin verify --pin-stdin \
          <<<"00000$i" >/dev/null 2>&1 &
        pids+=($!)
      done
      for pid in "${pids[@]}"; do wait "$pid" || true; done
      win --json pin verify --pin-stdin <<<"000009"
      expect 4 third wrong PIN of round $round
      printf '12345678\n123456\n' >pins
      win pin install --pin-stdin <pins
      expect 0 pin install
    done
    ;;

  crash-after-save)
    # A process that ends once the lowered counter is on the disk, before it
    # answers, has spent the try, with a wrong PIN and with the right one.
    [ -n "${QELT_CRASH_PROGRAM:-}" ] || fail "QELT_CRASH_PROGRAM names no test program"
    crash() {
      status=0
      bash "$here/wine-run.sh" "$dlls" -- "$QELT_CRASH_PROGRAM" "$1" "$2" >/dev/null 2>&1 ||
        status=$?
      [ "$status" -eq 42 ] || fail "family $1, PIN $2: ended with $status, not at the save (42)"
    }
    for family in M S Z H; do
      # A fresh bay holds family M in slot 1.
      [ "$family" == M ] || only_key "$family" 1
      crash "$family" 000000
      win --json pin verify --pin-stdin <<<"000001"
      expect 1 "family $family: wrong PIN after the crash"
      [ "$(json_field .pinTriesLeft)" == 1 ] || fail "family $family: try given back: $out"
      win pin verify --pin-stdin <<<"123456"
      expect 0 "family $family: right PIN"
      crash "$family" 123456
      win --json pin verify --pin-stdin <<<"000001"
      [ "$(json_field .pinTriesLeft)" == 1 ] ||
        fail "family $family: the right PIN's crashed try was given back: $out"
    done
    ;;

  unicode-names)
    only_key Z 1
    win key gen -n 1 --pin-stdin <<<"123456"
    expect 0 key gen
    certificate "zertifikat-é-ключ.pem"
    win cert write "zertifikat-é-ключ.pem" -n 1 --force --pin-stdin <<<"123456"
    expect 0 cert write from a non-ASCII name
    win --json cert read -n 1 --form der -o "zurück-ü-返回.der"
    expect 0 cert read to a non-ASCII name
    [ "$(json_field .file)" == "zurück-ü-返回.der" ] || fail "file name in JSON: $out"
    openssl x509 -in "zertifikat-é-ключ.pem" -outform der -out cert.der
    cmp -s cert.der "zurück-ü-返回.der" || fail "certificate under a non-ASCII name differs"
    mkdir "bay-ß-дом"
    QELT_SIM_HOME=$work/bay-ß-дом win --json sim list
    expect 0 bay in a non-ASCII folder
    [ -f "$work/bay-ß-дом/bay.json" ] || fail "no bay made in the non-ASCII folder"
    ;;

  binary-files)
    only_key H 1
    win key gen -n 1 --pin-stdin <<<"123456"
    expect 0 key gen
    # LF, CR LF, Ctrl+Z and NUL: what text mode would change or stop at.
    printf 'a\nb\r\nc\x1ad\x00e\n\x1a' >plain.bin
    win encrypt plain.bin -n 1 -o cipher.bin
    expect 0 encrypt
    [ "$(stat -c %s cipher.bin)" -eq 256 ] || fail "ciphertext is $(stat -c %s cipher.bin) bytes"
    win decrypt cipher.bin -n 1 -o plain-back.bin --pin-stdin <<<"123456"
    expect 0 decrypt to a file
    cmp plain.bin plain-back.bin || fail "binary file changed on its way"
    # Standard input is binary too (the output goes through wine-run.sh,
    # which turns CR LF into LF).
    QELT_PIN=123456 win decrypt - -n 1 -o plain-stdin.bin --pin-env QELT_PIN <cipher.bin
    expect 0 decrypt from standard input
    cmp plain.bin plain-stdin.bin || fail "binary standard input changed on its way"
    ;;

  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "ok: $case_name"
