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

// A borrowed callable taking a Token (or the session alone): no allocation,
// so building one cannot throw at an entry point.
template <typename Arg>
class BorrowedOp {
 public:
  template <typename F>
  BorrowedOp(F &&f)  // NOLINT: implicit on purpose, for lambdas
      : object_(const_cast<void *>(static_cast<const void *>(&f))),
        call_([](void *object, Arg &arg) {
          (*static_cast<std::remove_reference_t<F> *>(object))(arg);
        }) {}
  void operator()(Arg &arg) const { call_(object_, arg); }

 private:
  void *object_;
  void (*call_)(void *, Arg &);
};
using TokenOp = BorrowedOp<Token>;
using SessionOp = BorrowedOp<TokenSession>;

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
  // What an operation does to the key's stored state: reads run beside each
  // other under the bay's read lock; writes (a counter, a PIN, a key or a
  // certificate) hold it alone.
  enum class Access { Read, Write };
  int32_t Run(TokenOp op, Access access = Access::Read) noexcept;
  // An operation on the connection alone (the certificate number): the key
  // must still be in its slot, but its stored state is neither read nor
  // parsed, so that selecting before every operation costs little.
  int32_t RunOnSession(SessionOp op) noexcept;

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
  // The connected key's state as last parsed, and its file's SHA-256: an
  // operation parses the file again only when it changed. Wiped with the
  // connection, and after any change of ours.
  nlohmann::json parsed_;
  Bay::Digest parsedDigest_{};
  void ForgetParsed() noexcept;
};

}  // namespace qsim

// One export of a token backend library (a row of OutsideOperations.h):
// forwards to the method of the same operation on the TokenBackend that the
// file's Backend() returns.
#define QSIM_TOKEN_ENTRY(library, name, result, parameters, arguments, count, kind, op) \
  extern "C" result QELT_CALL name parameters { return Backend().op arguments; }

#endif
