/*
 * Plays the key library for the module under test: the `QELT_` functions pass through `Enter`,
 * which counts the call and then, as the shared `Control` says, returns, throws or waits. After
 * that they answer with fixed data, and `Fill` handles the variable-length results. The
 * certificate number chosen by `QELT_SCardSetCertNo` decides whether `QELT_SCardGetPubKey` finds a
 * key. Nothing is computed from the caller's input, so results are good for testing control flow,
 * not cryptography.
 */
#include "StandInKey.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <string.h>

#include <new>
#include <stdexcept>
#include <vector>

#include "BackendCodes.h"
#include "QELTSCardCert.h"
#include "wincompat.h"

namespace {

// Allocated once and never deleted, so the mutex and condition variable still exist for calls made
// during process exit.
qelt_standin::Control &Ctl() {
  static qelt_standin::Control *control = new qelt_standin::Control;
  return *control;
}

void Enter() {
  qelt_standin::Control &c = Ctl();
  // Counted before the mode is looked at, so calls that throw or wait are included.
  ++c.calls;
  switch (c.mode.load()) {
    case qelt_standin::Mode::kThrow:
      throw std::runtime_error("stand-in key");
    case qelt_standin::Mode::kBadAlloc:
      throw std::bad_alloc();
    case qelt_standin::Mode::kBlock: {
      std::unique_lock<std::mutex> lock(c.mutex);
      ++c.blocked;
      // The wait gives up the mutex, which lets `Release` take it. If `open` is already true the
      // call passes at once, so a test must call `Close` before relying on kBlock.
      c.released.wait(lock, [&] { return c.open; });
      --c.blocked;
      return;
    }
    default:
      return;
  }
}

// Changed only after `Enter` returns, so a call that throws leaves the old number selected.
int current = 1;

// The public key of number 1; the other numbers are empty.
const std::vector<uint8_t> &Spki() {
  // Generated on first use and then kept, so repeated reads within a process return the same key.
  // A failed encoding leaves the vector empty.
  static const std::vector<uint8_t> spki = [] {
    EVP_PKEY *key = EVP_RSA_gen(1024);
    unsigned char *der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    std::vector<uint8_t> out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return out;
  }();
  return spki;
}

int32_t Fill(intptr_t buffer, intptr_t length, const std::vector<uint8_t> &data) {
  // `length` carries the address of a 32-bit size: capacity on entry, bytes needed or written on
  // return. With capacity 100 and 128 bytes of data, the size becomes 128, the buffer stays
  // untouched and the result is 0.
  uint32_t *size = reinterpret_cast<uint32_t *>(length);
  if (*size < data.size()) {
    *size = static_cast<uint32_t>(data.size());
    SetLastError(qelt::LAST_ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(reinterpret_cast<void *>(buffer), data.data(), data.size());
  *size = static_cast<uint32_t>(data.size());
  return 1;
}

int32_t NotFound() {
  SetLastError(qelt::LAST_ERROR_NOT_FOUND);
  return 0;
}

}  // namespace

extern "C" qelt_standin::Control *QeltStandInControl() { return &Ctl(); }

extern "C" {

int32_t QELT_InitSCard(void) {
  Enter();
  return 1;
}
int32_t QELT_ExitSCard(void) {
  Enter();
  return 1;
}
int32_t QELT_GetKeyType(void) {
  Enter();
  return KEY_TYPE_SCARD;
}
int32_t QELT_GetContainerName(uint8_t *) {
  Enter();
  return 0;
}
int32_t QELT_GetPinTimes(uint8_t *tries) {
  Enter();
  *tries = 3;
  return 1;
}
int32_t QELT_SCardSetCertNo(intptr_t number) {
  Enter();
  current = static_cast<int>(number);
  return 1;
}
int32_t QELT_SCardGetCertNo(intptr_t out) {
  Enter();
  *reinterpret_cast<uint32_t *>(out) = static_cast<uint32_t>(current);
  return 1;
}
int32_t QELT_SCardGetDevState(intptr_t capacity, intptr_t buffer) {
  Enter();
  const char state[10] = {'1', '0', '0', '0', '0', '0', '0', '0', '0', '0'};
  // Copies at most ten characters and adds no terminator; a capacity of 4 gets "1000".
  memcpy(reinterpret_cast<void *>(buffer), state,
         static_cast<size_t>(capacity < 10 ? capacity : 10));
  return 1;
}
int32_t QELT_SCardReadCert(intptr_t, intptr_t) {
  Enter();
  return NotFound();
}
int32_t QELT_SCardGetPubKey(intptr_t buffer, intptr_t length) {
  Enter();
  return current == 1 ? Fill(buffer, length, Spki()) : NotFound();
}
int32_t QELT_SCardWriteCert(intptr_t) {
  Enter();
  return 1;
}
int32_t QELT_SCardGenRSAKey(intptr_t, intptr_t) {
  Enter();
  return 1;
}
int32_t QELT_SCardSignDigest(intptr_t, intptr_t, intptr_t, intptr_t signature, intptr_t length) {
  Enter();
  // 128 bytes is the signature size of the 1024-bit key in `Spki`: 1024 / 8.
  return Fill(signature, length, std::vector<uint8_t>(128, 1));
}
int32_t QELT_SCardSign(intptr_t, intptr_t, intptr_t signature, intptr_t length) {
  Enter();
  return Fill(signature, length, std::vector<uint8_t>(128, 1));
}
int32_t QELT_SCardRSAEncrypt(intptr_t, intptr_t, intptr_t out, intptr_t length) {
  Enter();
  return Fill(out, length, std::vector<uint8_t>(128, 2));
}
int32_t QELT_SCardRSADecrypt(intptr_t, intptr_t, intptr_t out, intptr_t length) {
  Enter();
  return Fill(out, length, std::vector<uint8_t>(4, 3));
}
int32_t QELT_SCardGetRandom(intptr_t out, intptr_t length) {
  Enter();
  // Here `length` is the byte count itself, not the address of one as in `Fill`.
  memset(reinterpret_cast<void *>(out), 4, static_cast<size_t>(length));
  return 1;
}
int32_t QELT_SCardVerifyUserPin(const uint8_t *, uint32_t) {
  // Any PIN is accepted, so a login works both before and after a PIN change.
  Enter();
  return 1;
}
int32_t QELT_SCardChangeUserPin(const uint8_t *, uint32_t, const uint8_t *, uint32_t) {
  Enter();
  return 1;
}
int32_t QELT_SCardInstallUserPin(intptr_t, intptr_t, intptr_t, intptr_t) {
  Enter();
  return 1;
}

}  // extern "C"
