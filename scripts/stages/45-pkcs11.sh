#!/usr/bin/env bash
# The PKCS #11 module under the field's own tools, on simulated keys of each
# family: pkcs11-tool, p11tool, OpenSSL's engine, ssh-keygen, NSS, p11-kit.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs="${QELT_JOBS:-$(nproc)}"
bash scripts/need-packages build-essential cmake googletest libgtest-dev libssl-dev \
  libcli11-dev nlohmann-json3-dev libpcsclite-dev pkg-config libp11-kit-dev p11-kit \
  opensc gnutls-bin libengine-pkcs11-openssl openssh-client libnss3-tools iproute2
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs" --target qelt qelt_pkcs11 pkcs11_sim_pubkey \
  pkcs11_module_tests pkcs11_standin_tests
ctest --preset ci -j "$jobs" -L pkcs11
bash pkcs11/tests/field-tools.sh build/ci
