// The connection of one backend library (family S, Z or H) to a token in
// the key bay, and its entry points. Every method catches everything and
// reports through the return value and the thread's last-error code.
#ifndef QSIM_TOKENBACKEND_H
#define QSIM_TOKENBACKEND_H

#include <stdint.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <type_traits>

#include "Bay.h"
#include "Token.h"

namespace qsim {

// A borrowed callable taking a Token: no allocation, so building one cannot
// throw at an entry point.
class TokenOp {
 public:
  template <typename F>
  TokenOp(F &&f)  // NOLINT: implicit on purpose, for lambdas
      : object_(const_cast<void *>(static_cast<const void *>(&f))),
        call_([](void *object, Token &token) {
          (*static_cast<std::remove_reference_t<F> *>(object))(token);
        }) {}
  void operator()(Token &token) const { call_(object_, token); }

 private:
  void *object_;
  void (*call_)(void *, Token &);
};

class TokenBackend {
 public:
  explicit TokenBackend(Family family) : family_(family) {}

  int32_t Connect(const char *slotName) noexcept;
  int32_t Disconnect() noexcept;
  int32_t GetDevState(intptr_t capacity, intptr_t buffer) noexcept;

  int32_t InstallUserPin(intptr_t adminPin, intptr_t adminLength, intptr_t userPin,
                         intptr_t userLength) noexcept;
  int32_t VerifyUserPin(const uint8_t *pin, uint32_t length) noexcept;
  int32_t ChangeUserPin(const uint8_t *oldPin, uint32_t oldLength, const uint8_t *newPin,
                        uint32_t newLength) noexcept;
  int32_t SetCertNo(intptr_t number) noexcept;
  int32_t GetCertNo(intptr_t number) noexcept;
  int32_t ReadCert(intptr_t buffer, intptr_t length) noexcept;
  int32_t WriteCert(intptr_t der) noexcept;
  int32_t GenRSAKey(intptr_t bits, intptr_t publicExponent) noexcept;
  int32_t SignDigest(intptr_t hashAlgorithm, intptr_t digest, intptr_t digestLength,
                     intptr_t signature, intptr_t signatureLength) noexcept;
  int32_t VerifyDigest(intptr_t hashAlgorithm, intptr_t digest, intptr_t digestLength,
                       intptr_t signature, intptr_t signatureLength) noexcept;
  int32_t RSAEncrypt(intptr_t input, intptr_t inputLength, intptr_t output,
                     intptr_t outputLength) noexcept;
  int32_t RSADecrypt(intptr_t input, intptr_t inputLength, intptr_t output,
                     intptr_t outputLength) noexcept;
  int32_t GetPubKey(intptr_t buffer, intptr_t length) noexcept;
  int32_t SignData(intptr_t hashAlgorithm, intptr_t data, intptr_t dataLength, intptr_t signature,
                   intptr_t signatureLength) noexcept;
  int32_t OpenEnvelope(intptr_t envelope, intptr_t envelopeLength, intptr_t output,
                       intptr_t outputLength) noexcept;
  int32_t GetRandom(intptr_t buffer, intptr_t length) noexcept;
  int32_t Sign(intptr_t digestInfo, intptr_t length, intptr_t signature,
               intptr_t signatureLength) noexcept;

 private:
  // One operation on the connected token: loads its state under the bay's
  // lock, runs op, saves a changed state before the answer goes out.
  int32_t Run(TokenOp op) noexcept;

  const Family family_;
  std::mutex mutex_;
  bool connected_ = false;
  std::filesystem::path bayDir_;
  std::string keyId_;
  int slot_ = 0;
  uint64_t insertion_ = 0;
  TokenSession session_;
  // The connected key's parsed private keys; emptied with the connection.
  KeyCache keys_;
};

}  // namespace qsim

// Defines the exports of a family-S-like backend (P is SCard or ZCard) on
// the TokenBackend that BACKEND() returns.
#define QSIM_DEFINE_SZ_BACKEND(P, BACKEND)                                                         \
  extern "C" {                                                                                     \
  int32_t QELT_CALL Init##P(const char *slotName) { return BACKEND().Connect(slotName); }          \
  int32_t QELT_CALL Exit##P(void) { return BACKEND().Disconnect(); }                               \
  int32_t QELT_CALL P##InstallUserPin(intptr_t a, intptr_t b, intptr_t c, intptr_t d) {            \
    return BACKEND().InstallUserPin(a, b, c, d);                                                   \
  }                                                                                                \
  int32_t QELT_CALL P##VerifyUserPin(const uint8_t *pin, uint32_t length) {                        \
    return BACKEND().VerifyUserPin(pin, length);                                                   \
  }                                                                                                \
  int32_t QELT_CALL P##ChangeUserPin(const uint8_t *o, uint32_t ol, const uint8_t *n,              \
                                     uint32_t nl) {                                                \
    return BACKEND().ChangeUserPin(o, ol, n, nl);                                                  \
  }                                                                                                \
  int32_t QELT_CALL P##SetCertNo(intptr_t a) { return BACKEND().SetCertNo(a); }                    \
  int32_t QELT_CALL P##GetCertNo(intptr_t a) { return BACKEND().GetCertNo(a); }                    \
  int32_t QELT_CALL P##ReadCert(intptr_t a, intptr_t b) { return BACKEND().ReadCert(a, b); }       \
  int32_t QELT_CALL P##WriteCert(intptr_t a) { return BACKEND().WriteCert(a); }                    \
  int32_t QELT_CALL P##GenRSAKey(intptr_t a, intptr_t b) { return BACKEND().GenRSAKey(a, b); }     \
  int32_t QELT_CALL P##SignDigest(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e) {    \
    return BACKEND().SignDigest(a, b, c, d, e);                                                    \
  }                                                                                                \
  int32_t QELT_CALL P##VerifyDigest(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e) {  \
    return BACKEND().VerifyDigest(a, b, c, d, e);                                                  \
  }                                                                                                \
  int32_t QELT_CALL P##RSAEncrypt(intptr_t a, intptr_t b, intptr_t c, intptr_t d) {                \
    return BACKEND().RSAEncrypt(a, b, c, d);                                                       \
  }                                                                                                \
  int32_t QELT_CALL P##RSADecrypt(intptr_t a, intptr_t b, intptr_t c, intptr_t d) {                \
    return BACKEND().RSADecrypt(a, b, c, d);                                                       \
  }                                                                                                \
  int32_t QELT_CALL P##GetPubKey(intptr_t a, intptr_t b) { return BACKEND().GetPubKey(a, b); }     \
  int32_t QELT_CALL P##GetDevState(intptr_t a, intptr_t b) { return BACKEND().GetDevState(a, b); } \
  int32_t QELT_CALL P##GetRandom(intptr_t a, intptr_t b) { return BACKEND().GetRandom(a, b); }     \
  int32_t QELT_CALL P##Sign(intptr_t a, intptr_t b, intptr_t c, intptr_t d) {                      \
    return BACKEND().Sign(a, b, c, d);                                                             \
  }                                                                                                \
  }

#endif
