#!/usr/bin/env bash
# The field's PKCS #11 tools against libqelt-pkcs11.so, over a simulated key
# of each family on a fresh bay: pkcs11-tool, p11tool, OpenSSL's engine,
# ssh-keygen, NSS's modutil/certutil, p11-kit's proxy.
# Usage: field-tools.sh BUILD-DIR [FAMILY...]
set -euo pipefail
build=$(cd "$1" && pwd)
shift
families=("$@")
[ ${#families[@]} -eq 0 ] && families=(M S Z H)
module=$build/lib/libqelt-pkcs11.so
qelt=$build/bin/qelt
simpub=$build/bin/pkcs11_sim_pubkey
pin=123456
export QELT_READER=virtual

work=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
step() { echo "--- $family: $*"; }
fail() { echo "FAILED ($family): $*"; failures=$((failures + 1)); }
run() { # run DESCRIPTION COMMAND...: output kept in $work/out
  if ! "${@:2}" >"$work/out" 2>&1; then
    cat "$work/out"
    fail "$1"
    return 1
  fi
}
# check DESCRIPTION COMMAND...: run on a line of its own; a failure is
# counted, and the other checks still run.
check() { run "$@" || true; }

# TLS over loopback: a port nobody listens on, and the wait until the
# server does.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 30000))
    ss -ltnH "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
}
await_listen() { # PORT PID
  for _ in $(seq 100); do
    ss -ltnH "sport = :$1" | grep -q . && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# The server's key on the token; the client asks for RSA with SHA-256.
tls_openssl_server() { # DIR KEY-URL
  local port pid
  port=$(free_port)
  env PKCS11_MODULE_PATH="$module" timeout 60 openssl s_server -engine pkcs11 -keyform engine \
    -key "$2" -cert "$1/cert.pem" -accept "127.0.0.1:$port" -naccept 1 -www \
    -sigalgs RSA+SHA256 -no_tls1_3 >"$1/s_server.out" 2>&1 &
  pid=$!
  await_listen "$port" "$pid" || { cat "$1/s_server.out"; return 1; }
  printf 'GET / HTTP/1.0\r\n\r\n' | timeout 30 openssl s_client -brief -no_tls1_3 \
    -connect "127.0.0.1:$port" -CAfile "$work/ca.pem" -verify_return_error >"$1/s_client.out" 2>&1
  wait "$pid" || return 1
  grep -q "^Verification: OK" "$1/s_client.out" && grep -q "TLSv1.2" "$1/s_client.out"
}
# The client's key on the token, asked for by a server that takes RSA with
# SHA-256 only.
tls_openssl_client() { # DIR KEY-URL
  local port pid
  port=$(free_port)
  timeout 60 openssl s_server -key "$work/ca.key" -cert "$work/ca.pem" \
    -accept "127.0.0.1:$port" -naccept 1 -www -Verify 1 -CAfile "$work/ca.pem" \
    -verify_return_error -client_sigalgs RSA+SHA256 -no_tls1_3 >"$1/s_server2.out" 2>&1 &
  pid=$!
  await_listen "$port" "$pid" || { cat "$1/s_server2.out"; return 1; }
  printf 'GET / HTTP/1.0\r\n\r\n' | env PKCS11_MODULE_PATH="$module" timeout 30 openssl \
    s_client -brief -no_tls1_3 -engine pkcs11 -keyform engine -key "$2" -cert "$1/cert.pem" \
    -connect "127.0.0.1:$port" -CAfile "$work/ca.pem" >"$1/s_client2.out" 2>&1
  wait "$pid" || return 1
  grep -q "^Verification: OK" "$1/s_client2.out" && grep -q "depth=0 CN = localhost" "$1/s_server2.out"
}
tls_gnutls() { # DIR KEY-URL
  local port pid priority="NORMAL:-VERS-TLS1.3:-SIGN-ALL:+SIGN-RSA-SHA256"
  port=$(free_port)
  timeout 60 gnutls-serv --provider "$module" --x509keyfile "$2" --x509certfile "$1/cert.pem" \
    --priority "$priority" -p "$port" >"$1/gnutls-serv.out" 2>&1 &
  pid=$!
  if ! await_listen "$port" "$pid"; then
    cat "$1/gnutls-serv.out"
    kill "$pid" 2>/dev/null || true
    return 1
  fi
  local rc=0
  timeout 30 gnutls-cli --x509cafile "$work/ca.pem" --priority "$priority" -p "$port" \
    --verify-hostname localhost 127.0.0.1 </dev/null >"$1/gnutls-cli.out" 2>&1 || rc=1
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ "$rc" -eq 0 ] && grep -q "Handshake was completed" "$1/gnutls-cli.out"
}

# A test CA for the certificates of the keys.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -subj /CN=test-ca \
  -days 2 -out "$work/ca.pem" 2>/dev/null
echo hello field tools >"$work/msg"

for family in "${families[@]}"; do
  d=$work/$family
  mkdir -p "$d"
  export QELT_SIM_HOME=$d/bay
  "$qelt" sim reset >/dev/null
  if [ "$family" != M ]; then
    "$qelt" sim unplug 1 >/dev/null
    "$qelt" sim plug "$family" 2 >/dev/null
  fi
  p11=(pkcs11-tool --module "$module")

  step "pkcs11-tool: list, login, key generation, certificate write"
  run "slot list" "${p11[@]}" -L && grep -q "token model *: family $family" "$work/out" ||
    fail "token of family $family listed"
  run "key generation" "${p11[@]}" --login --pin "$pin" --keypairgen --key-type rsa:2048 \
    --id 01 --label key-1 || continue
  if [ "$family" = M ]; then
    "$simpub" 0 1 >"$d/pub.der" || { fail "family-M public key"; continue; }
  else
    run "public key read" "${p11[@]}" --read-object --type pubkey --id 01 -o "$d/pub.der" ||
      continue
  fi
  openssl pkey -pubin -inform DER -in "$d/pub.der" -out "$d/pub.pem"
  openssl req -new -newkey rsa:1024 -nodes -keyout "$d/throwaway.key" -subj "/CN=localhost" \
    -out "$d/any.csr" 2>/dev/null
  openssl x509 -req -in "$d/any.csr" -force_pubkey "$d/pub.pem" -CA "$work/ca.pem" \
    -CAkey "$work/ca.key" -CAcreateserial -days 1 -outform DER -out "$d/cert.der" 2>/dev/null
  run "certificate write" "${p11[@]}" --login --pin "$pin" --write-object "$d/cert.der" \
    --type cert --id 01 || continue
  run "objects listed" "${p11[@]}" --login --pin "$pin" -O &&
    grep -q "Certificate Object" "$work/out" && grep -q "Private Key Object" "$work/out" ||
    fail "certificate and private key listed"

  step "pkcs11-tool: sign, verify, --test, --test-fork"
  check "sign" "${p11[@]}" --login --pin "$pin" --sign -m SHA256-RSA-PKCS --id 01 \
    -i "$work/msg" -o "$d/msg.sig"
  check "signature checked by OpenSSL" openssl dgst -sha256 -verify "$d/pub.pem" \
    -signature "$d/msg.sig" "$work/msg"
  check "verify" "${p11[@]}" --verify -m SHA256-RSA-PKCS --id 01 -i "$work/msg" \
    --signature-file "$d/msg.sig"
  run "--test" "${p11[@]}" --login --pin "$pin" --test &&
    grep -q "^No errors" "$work/out" || { cat "$work/out"; fail "--test reports no error"; }
  check "--test-fork" "${p11[@]}" --login --pin "$pin" --test-fork

  step "p11tool: --list-all, --test-sign"
  url="pkcs11:model=family%20$family;object=key-1"
  run "p11tool list" p11tool --provider "$module" --list-all &&
    grep -q "key-1" "$work/out" || fail "p11tool lists key-1"
  check "p11tool test-sign" env GNUTLS_PIN=$pin p11tool --provider "$module" --login \
    --test-sign "$url;type=private"

  step "OpenSSL engine: certificate request and signature"
  key="pkcs11:model=family%20$family;object=key-1;type=private;pin-value=$pin"
  check "request on the key" env PKCS11_MODULE_PATH="$module" openssl req -new -engine pkcs11 \
    -keyform engine -key "$key" -subj "/CN=request $family" -out "$d/req.pem"
  check "request self-signature" openssl req -verify -noout -in "$d/req.pem"
  cmp -s <(openssl req -in "$d/req.pem" -noout -pubkey) "$d/pub.pem" ||
    fail "request carries the key's public key"
  check "signature on the key" env PKCS11_MODULE_PATH="$module" openssl dgst -sha256 \
    -engine pkcs11 -keyform engine -sign "$key" -out "$d/engine.sig" "$work/msg"
  check "engine signature checked" openssl dgst -sha256 -verify "$d/pub.pem" \
    -signature "$d/engine.sig" "$work/msg"

  step "TLS 1.2 with the key on the token: OpenSSL and GnuTLS over loopback"
  # PKCS #1 v1.5 only: no RSA-PSS, so TLS 1.3 and OpenSSL's default
  # signature choice are left out (docs/pkcs11.md).
  openssl x509 -inform DER -in "$d/cert.der" -out "$d/cert.pem"
  check "s_server with the token's key" tls_openssl_server "$d" "$key"
  check "s_client authenticated by the token's key" tls_openssl_client "$d" "$key"
  check "gnutls-serv with the token's key" tls_gnutls "$d" \
    "pkcs11:model=family%20$family;object=key-1;type=private;pin-value=$pin"

  step "ssh-keygen -D"
  run "ssh-keygen -D" ssh-keygen -D "$module" &&
    grep -qF "$(ssh-keygen -i -m PKCS8 -f "$d/pub.pem" | cut -d' ' -f2)" "$work/out" ||
    fail "ssh-keygen lists the key's public key"

  step "NSS: modutil, certutil"
  nss=$d/nss
  mkdir -p "$nss"
  printf '%s\n' "$pin" >"$d/pinfile"
  certutil -N -d "sql:$nss" --empty-password
  check "modutil add" modutil -dbdir "sql:$nss" -add qelt -libfile "$module" -force
  label=$("${p11[@]}" -T 2>/dev/null | sed -n 's/^ *token label *: *//p' | sed 's/ *$//')
  run "certutil -L" certutil -L -d "sql:$nss" -h all &&
    grep -qF "$label:key-1" "$work/out" || fail "certutil lists $label:key-1"
  run "certutil -K" certutil -K -d "sql:$nss" -h all -f "$d/pinfile" &&
    grep -q "key-1" "$work/out" || fail "certutil lists the private key"

  step "pkcs11-tool: a generation never replaces a filled number"
  if "${p11[@]}" --login --pin "$pin" --keypairgen --key-type rsa:2048 --id 01 \
    >"$work/out" 2>&1; then
    fail "key generation over number 1, which holds a certificate, refused"
  fi
  check "number 1 still signs for its certificate" "${p11[@]}" --login --pin "$pin" --sign \
    -m SHA256-RSA-PKCS --id 01 -i "$work/msg" -o "$d/again.sig"
  check "and with its own key" openssl dgst -sha256 -verify "$d/pub.pem" \
    -signature "$d/again.sig" "$work/msg"

  if [ "$family" != M ]; then
    # Family M hands no public key to the module, so NSS cannot build the
    # request of a key it makes there.
    step "NSS: certutil -R makes a key and its request, certutil -A stores the certificate"
    check "certutil -R" certutil -R -d "sql:$nss" -h "$label" -k rsa -g 2048 \
      -s "CN=nss $family" -f "$d/pinfile" -z "$work/msg" -a -o "$d/nss.csr"
    check "NSS request self-signature" openssl req -verify -noout -in "$d/nss.csr"
    openssl x509 -req -in "$d/nss.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
      -CAcreateserial -days 1 -out "$d/nss.pem" 2>/dev/null
    check "certutil -A" certutil -A -d "sql:$nss" -h "$label" -n "issued" -t ",," \
      -f "$d/pinfile" -a -i "$d/nss.pem"
    run "certutil -L of the issued certificate" certutil -L -d "sql:$nss" -h all &&
      grep -qF "$label:key-2" "$work/out" || fail "certutil lists the issued certificate"
    run "certutil -K of the key with its certificate" certutil -K -d "sql:$nss" -h all \
      -f "$d/pinfile" && grep -q "key-2" "$work/out" || fail "certutil lists key 2"
    step "OpenSSL engine: a request on the key NSS made"
    key2="pkcs11:model=family%20$family;object=key-2;type=private;pin-value=$pin"
    check "request on key 2" env PKCS11_MODULE_PATH="$module" openssl req -new -engine pkcs11 \
      -keyform engine -key "$key2" -subj "/CN=again $family" -out "$d/req2.pem"
    cmp -s <(openssl req -in "$d/req2.pem" -noout -pubkey) \
      <(openssl req -in "$d/nss.csr" -noout -pubkey) || fail "both requests carry key 2"
    cmp -s <(openssl x509 -in "$d/nss.pem" -noout -pubkey) \
      <(openssl req -in "$d/nss.csr" -noout -pubkey) || fail "the issued certificate is key 2's"
  fi

  step "p11-kit: the module behind p11-kit's server and client"
  sock=$d/p11kit.sock
  p11-kit server -f -n "$sock" --provider "$module" "pkcs11:model=family%20$family" \
    >"$d/server.out" 2>&1 &
  server=$!
  for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done
  client=$(find /usr/lib -name p11-kit-client.so -print -quit)
  check "sign through p11-kit's client" env P11_KIT_SERVER_ADDRESS="unix:path=$sock" \
    pkcs11-tool --module "$client" --login --pin "$pin" --sign -m SHA1-RSA-PKCS --id 01 \
    -i "$work/msg" -o "$d/proxy.sig"
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=
  check "p11-kit signature checked" openssl dgst -sha1 -verify "$d/pub.pem" \
    -signature "$d/proxy.sig" "$work/msg"
  if [ "$(id -u)" -ne 0 ]; then
    # p11-kit reads a user's module files only for users other than root.
    home=$d/home
    mkdir -p "$home/.config/pkcs11/modules"
    printf 'module: %s\n' "$module" >"$home/.config/pkcs11/modules/qelt.module"
    run "p11-kit list-modules" env HOME="$home" XDG_CONFIG_HOME="$home/.config" p11-kit \
      list-modules && grep -q "family $family" "$work/out" || fail "p11-kit shows the token"
  fi
done

family=install
step "the installed module and its p11-kit module file"
cmake --install "$build" --component pkcs11 --prefix "$work/prefix" >/dev/null
installed=$(find "$work/prefix" -name qelt.module -path '*p11-kit/modules*' -print -quit)
if [ -z "$installed" ] || ! grep -q "^module: $work/prefix/.*/pkcs11/libqelt-pkcs11.so$" "$installed"; then
  fail "module file names the installed module"
elif [ ! -f "$(sed -n 's/^module: //p' "$installed")" ]; then
  fail "the module file's module is installed"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures field-tool checks failed"
  exit 1
fi
echo "every field-tool check passed (${families[*]})"
