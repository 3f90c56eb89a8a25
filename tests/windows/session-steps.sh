# The whole session of one family through qelt.exe, and the checks the
# Windows test scripts share, sourced by them. They define win ARGS...
# (qelt.exe under Wine: stdout in $out, status in $status) and fail MESSAGE,
# keep the last standard error in $work/stderr, and run in a scratch folder.
# shellcheck shell=bash

# expect STATUS WHAT...: the last run ended with STATUS.
expect() {
  local want=$1
  shift
  [ "$status" -eq "$want" ] ||
    fail "$* gave exit $status, expected $want; stdout: $out; stderr: $(cat "$work/stderr")"
}
json_field() { jq -r "$1" <<<"$out"; }
# The key of family $1 alone, in slot $2.
only_key() {
  win sim unplug 1
  expect 0 sim unplug
  win sim plug "$1" "$2"
  expect 0 sim plug
}

certificate() {
  openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=qelt windows test" -days 2 \
    -keyout "$work/cert-key.pem" -out "$1" 2>/dev/null
}

session() {
  local family=$1
  [ "$family" == M ] || only_key "$family" 1
  win --json status
  expect 0 status
  [ "$(json_field .family)" == "$family" ] || fail "status found $(json_field .family): $out"

  win --json pin verify --pin-stdin <<<"000000"
  expect 1 wrong PIN
  [ "$(json_field .pinTriesLeft)" == 2 ] || fail "tries after a wrong PIN: $out"
  win --json pin verify --pin-stdin <<<"123456"
  expect 0 right PIN
  [ "$(json_field .verified)" == true ] || fail "verify: $out"

  win key gen -n 1 --bits 2048 --pin-stdin <<<"123456"
  expect 0 key gen
  certificate cert.pem
  win cert write cert.pem -n 1 --force --pin-stdin <<<"123456"
  expect 0 cert write
  win cert read -n 1 --form der -o cert-back.der
  expect 0 cert read
  openssl x509 -in cert.pem -outform der -out cert.der
  cmp -s cert.der cert-back.der || fail "the certificate read back differs"

  printf 'a message to sign\n' >msg.txt
  win sign msg.txt --hash sha256 -o msg.sig --pin-stdin <<<"123456"
  expect 0 sign
  printf 'secret\n' >plain.txt
  if [ "$family" == M ]; then
    # Family M gives no public key out: the key itself checks, and a changed
    # message must fail.
    win verify msg.txt -s msg.sig --hash sha256
    expect 0 verify
    printf 'another message\n' >other.txt
    win verify other.txt -s msg.sig --hash sha256
    expect 1 verify of another message
    win encrypt plain.txt -o cipher.bin
    expect 0 encrypt
    win container-name
    expect 0 container-name
    [[ "$out" == *"QELT-M Container"* ]] || fail "container name: $out"
  else
    win key pubkey -n 1 --form pem -o pub.pem
    expect 0 key pubkey
    openssl dgst -sha256 -verify pub.pem -signature msg.sig msg.txt >/dev/null ||
      fail "OpenSSL does not accept the signature"
    openssl pkeyutl -encrypt -pubin -inkey pub.pem -in plain.txt -out cipher.bin
    win --json random 16
    expect 0 random
    [[ "$(json_field .random)" =~ ^[0-9a-f]{32}$ ]] || fail "random: $out"
  fi
  win decrypt cipher.bin -o plain-back.txt --pin-stdin <<<"123456"
  expect 0 decrypt
  cmp -s plain.txt plain-back.txt || fail "decrypted text differs"
  # Every run ended with the library's release; the key is still bound by
  # the next one.
  win --json status
  expect 0 status after the session
}
