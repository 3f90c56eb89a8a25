// A software token of family S, Z or H on OpenSSL: PINs, certificates and
// RSA key pairs in eight numbered slots, and the operations on them.
#ifndef QSIM_TOKEN_H
#define QSIM_TOKEN_H

#include <stddef.h>
#include <stdint.h>

#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "BackendCodes.h"
#include "Bay.h"

// OpenSSL's EVP_PKEY.
struct evp_pkey_st;

namespace qsim {

// An operation refused with a last-error code.
class TokenError : public std::exception {
 public:
  explicit TokenError(uint32_t code) : code_(code) {}
  uint32_t code() const { return code_; }
  const char *what() const noexcept override { return "token operation refused"; }

 private:
  uint32_t code_;
};

// The stored state does not hold together: the file is damaged.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Wipes what it held when it gives memory back.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U> &) {}
  T *allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T *p, size_t n);
  template <typename U>
  bool operator==(const WipingAllocator<U> &) const {
    return true;
  }
  template <typename U>
  bool operator!=(const WipingAllocator<U> &) const {
    return false;
  }
};
void WipeMemory(void *p, size_t n);
template <typename T>
void WipingAllocator<T>::deallocate(T *p, size_t n) {
  WipeMemory(p, n * sizeof(T));
  std::allocator<T>().deallocate(p, n);
}
using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// The private keys of one connection's token, parsed once and kept between
// operations (with OpenSSL's key object, so its blinding is set up once). An
// entry serves only while the slot's stored text is, byte for byte, the text
// it was parsed from: a key replaced by another process, or by this one, is
// parsed afresh on the next call. Wipes what it holds when cleared.
class KeyCache {
 public:
  KeyCache();
  ~KeyCache();
  KeyCache(const KeyCache &) = delete;
  KeyCache &operator=(const KeyCache &) = delete;

  void Clear();

 private:
  friend class Token;
  struct Entry;
  std::vector<Entry> entries_;
};

// What a connection remembers between calls.
struct TokenSession {
  bool userVerified = false;
  int certNo = 1;
};

constexpr size_t kMaxCertificateLength = 8192;
constexpr size_t kMaxRandomLength = 4096;
constexpr size_t kMinUserPin = 2, kMaxUserPin = 16;
constexpr size_t kMinAdminPin = 4, kMaxAdminPin = 16;

// One operation's view of a token: its state as loaded from the bay, and
// the connection. Refusals throw TokenError; a state that does not hold
// together throws StateError. changed() tells whether the state must be
// saved before the answer goes out.
class Token {
 public:
  // Throws StateError when the state is not a token of the family. saveNow
  // stores the state as it is at that moment: a PIN check calls it with the
  // counter already lowered, before it compares, and whatever it throws
  // ends the operation with neither "wrong PIN" nor success. Without it the
  // lowered counter is only marked as changed. With keys, parsed private
  // keys are taken from and left in it.
  Token(nlohmann::json &state, TokenSession &session, Family family,
        std::function<void()> saveNow = nullptr, KeyCache *keys = nullptr);

  bool changed() const { return changed_; }

  void VerifyUserPin(const uint8_t *pin, size_t length);
  void ChangeUserPin(const uint8_t *oldPin, size_t oldLength, const uint8_t *newPin,
                     size_t newLength);
  void InstallUserPin(const uint8_t *adminPin, size_t adminLength, const uint8_t *userPin,
                      size_t userLength);

  void SetCertNo(intptr_t number) { SelectCert(session_, number); }
  // The same on a connection alone: the number is the session's, not the key's.
  static void SelectCert(TokenSession &session, intptr_t number);
  int CertNo() const { return session_.certNo; }
  std::vector<uint8_t> ReadCert() const;
  // The certificate's length comes from its own DER header.
  void WriteCert(const uint8_t *der);

  void GenerateRsaKey(intptr_t bits, intptr_t publicExponent);
  std::vector<uint8_t> PublicKeyDer() const;

  std::vector<uint8_t> SignDigest(intptr_t hashAlgorithm, const uint8_t *digest, size_t length);
  // Throws kBadData when the signature does not verify.
  void VerifyDigest(intptr_t hashAlgorithm, const uint8_t *digest, size_t length,
                    const uint8_t *signature, size_t signatureLength) const;
  std::vector<uint8_t> SignDigestInfo(const uint8_t *digestInfo, size_t length);
  std::vector<uint8_t> SignData(intptr_t hashAlgorithm, const uint8_t *data, size_t length);
  std::vector<uint8_t> Encrypt(const uint8_t *input, size_t length) const;
  SecretBytes Decrypt(const uint8_t *input, size_t length);
  SecretBytes OpenEnvelope(const uint8_t *envelope, size_t length);

 private:
  void CheckPin(const char *field, const uint8_t *pin, size_t length, size_t minLength,
                size_t maxLength, bool user);
  void RequireUserPin() const;
  nlohmann::json *CurrentSlot();
  const nlohmann::json *CurrentSlot() const;
  // The current slot's private key, one reference for the caller.
  std::shared_ptr<evp_pkey_st> PrivateKey(const nlohmann::json &slot) const;

  nlohmann::json &state_;
  TokenSession &session_;
  std::function<void()> saveNow_;
  KeyCache *keys_;
  bool changed_ = false;
};

SecretBytes RandomBytes(size_t length);

}  // namespace qsim

#endif
