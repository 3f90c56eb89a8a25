#include "Token.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <string>

#include "KeyText.h"
#include "TokenState.h"

namespace qsim {

using nlohmann::json;

void WipeMemory(void *p, size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

namespace {

template <typename T, void (*Free)(T *)>
struct Deleter {
  void operator()(T *p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

[[noreturn]] void Refuse(uint32_t code) { throw TokenError(code); }

[[noreturn]] void Internal(const char *what) { throw std::runtime_error(what); }

std::vector<uint8_t> CertificateField(const std::string &text) {
  std::optional<std::vector<uint8_t>> der = Unhex(text);
  if (!der) throw StateError("malformed certificate field");
  return std::move(*der);
}

const EVP_MD *Digest(intptr_t hashAlgorithm) {
  switch (hashAlgorithm) {
    case 1:
      return EVP_sha1();
    case 2:
      return EVP_sha256();
    default:
      Refuse(qelt::LAST_ERROR_INVALID_PARAMETER);
  }
}

void CheckDigest(const EVP_MD *md, const uint8_t *digest, size_t length) {
  if (digest == nullptr) Refuse(qelt::LAST_ERROR_INVALID_PARAMETER);
  if (length != static_cast<size_t>(EVP_MD_get_size(md))) Refuse(qelt::LAST_ERROR_INVALID_DATA);
}

// The length of the DER element at der: tag 30 (SEQUENCE), definite length
// in at most two bytes, the whole at most limit bytes. 0 when it is not one.
size_t DerSequenceLength(const uint8_t *der, size_t limit) {
  if (der[0] != 0x30) return 0;
  size_t header = 2;
  size_t body = der[1];
  if (der[1] == 0x81) {
    header = 3;
    body = der[2];
  } else if (der[1] == 0x82) {
    header = 4;
    body = static_cast<size_t>(der[2]) << 8 | der[3];
  } else if (der[1] & 0x80) {
    return 0;
  }
  return header + body <= limit ? header + body : 0;
}

// A key shared between the cache and the operation using it.
using SharedKey = std::shared_ptr<EVP_PKEY>;

SharedKey ParsePrivateKey(const std::string &pem) {
  SharedKey key(ReadPrivateKeyPem(pem.data(), pem.size()), EVP_PKEY_free);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    throw StateError("damaged key pair in slot");
  return key;
}

size_t KeySize(const SharedKey &key) { return static_cast<size_t>(EVP_PKEY_get_size(key.get())); }

// PKCS #1 v1.5 signature; with md, the input is a digest wrapped in its
// DigestInfo, without, the input is signed as given.
std::vector<uint8_t> RsaSign(const SharedKey &key, const EVP_MD *md, const uint8_t *input,
                             size_t length) {
  PKeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      (md != nullptr && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1))
    Internal("cannot set up signing");
  size_t size = KeySize(key);
  std::vector<uint8_t> signature(size);
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &size, input, length) != 1)
    Refuse(qelt::LAST_ERROR_INVALID_DATA);
  signature.resize(size);
  return signature;
}

PinCounter CounterOf(const json &record, const char *field) {
  try {
    return CheckedPinCounter(record, field);
  } catch (const std::runtime_error &e) {
    throw StateError(e.what());
  }
}

// The old record's hash is wiped before the record goes.
void ReplacePinRecord(json &record, json fresh) {
  WipeJson(record);
  record = std::move(fresh);
}

}  // namespace

struct KeyCache::Entry {
  int slot = 0;
  SecretBytes pem;  // the stored text the key was parsed from
  SharedKey key;
};

KeyCache::KeyCache() = default;
KeyCache::~KeyCache() = default;

// The texts wipe themselves as they go; OpenSSL clears the key's private
// numbers when the last reference goes.
void KeyCache::Clear() { entries_.clear(); }

SharedKey Token::PrivateKey(const json &slot) const {
  if (!slot.contains("key")) Refuse(qelt::LAST_ERROR_NOT_FOUND);
  if (!slot["key"].is_string()) throw StateError("malformed key pair");
  const std::string &pem = slot["key"].get_ref<const std::string &>();
  if (keys_ == nullptr) return ParsePrivateKey(pem);
  const int number = session_.certNo;
  auto it = std::find_if(keys_->entries_.begin(), keys_->entries_.end(),
                         [number](const KeyCache::Entry &e) { return e.slot == number; });
  if (it != keys_->entries_.end() && it->pem.size() == pem.size() &&
      CRYPTO_memcmp(it->pem.data(), pem.data(), pem.size()) == 0)
    return it->key;
  // The old entry goes first: a damaged text leaves no entry at all.
  if (it != keys_->entries_.end()) keys_->entries_.erase(it);
  SharedKey key = ParsePrivateKey(pem);
  KeyCache::Entry entry;
  entry.slot = number;
  entry.pem.assign(pem.begin(), pem.end());
  entry.key = key;
  keys_->entries_.push_back(std::move(entry));
  return key;
}

Token::Token(json &state, TokenSession &session, Family family, std::function<void()> saveNow,
             KeyCache *keys)
    : state_(state), session_(session), saveNow_(std::move(saveNow)), keys_(keys) {
  if (!state_.is_object() || state_.value("format", "") != "qsim-token")
    throw StateError("not a token's state");
  if (state_.value("family", "") != FamilyName(family))
    throw StateError(std::string("not a family-") + FamilyName(family) + " token");
  if (!state_["userPin"].is_object() || !state_["adminPin"].is_object() ||
      !state_["slots"].is_object())
    throw StateError("missing or malformed fields");
  // Whole, before any counter moves: a record found damaged only at the
  // comparison would cost a try.
  for (const char *field : {"userPin", "adminPin"}) {
    try {
      CheckPinRecord(state_[field], field);
    } catch (const std::runtime_error &e) {
      throw StateError(e.what());
    }
  }
}

void Token::CheckPin(const char *field, const uint8_t *pin, size_t length, size_t minLength,
                     size_t maxLength, bool user) {
  if (pin == nullptr || length < minLength || length > maxLength)
    Refuse(qelt::LAST_ERROR_INVALID_PARAMETER);
  json &record = state_[field];
  const PinCounter counter = CounterOf(record, field);
  if (counter.triesLeft == 0) Refuse(qelt::LAST_ERROR_PIN_BLOCKED);
  // As a card does: the try is spent, and stored, before the PIN is
  // compared, so that a state that cannot be written never buys a free try.
  if (user) session_.userVerified = false;
  const bool changedBefore = changed_ || counter.triesLeft != counter.maxTries;
  record["triesLeft"] = counter.triesLeft - 1;
  changed_ = true;
  const bool stored = static_cast<bool>(saveNow_);
  if (stored) {
    saveNow_();
    changed_ = false;
  }
  bool match = false;
  try {
    match = PinMatches(record, pin, length);
  } catch (const std::runtime_error &e) {
    throw StateError(e.what());
  }
  if (!match) Refuse(qelt::LAST_ERROR_WRONG_PIN | static_cast<uint32_t>(counter.triesLeft - 1));
  record["triesLeft"] = counter.maxTries;
  // Back where it was, unless the lowered counter was stored meanwhile.
  changed_ = stored || changedBefore;
}

void Token::RequireUserPin() const {
  if (!session_.userVerified) Refuse(qelt::LAST_ERROR_PIN_NOT_VERIFIED);
}

json *Token::CurrentSlot() {
  json &slots = state_["slots"];
  const std::string number = std::to_string(session_.certNo);
  return slots.contains(number) ? &slots[number] : nullptr;
}

const json *Token::CurrentSlot() const {
  const json &slots = state_["slots"];
  const auto it = slots.find(std::to_string(session_.certNo));
  return it != slots.end() ? &*it : nullptr;
}

void Token::VerifyUserPin(const uint8_t *pin, size_t length) {
  CheckPin("userPin", pin, length, kMinUserPin, kMaxUserPin, true);
  session_.userVerified = true;
}

void Token::ChangeUserPin(const uint8_t *oldPin, size_t oldLength, const uint8_t *newPin,
                          size_t newLength) {
  if (newPin == nullptr || newLength < kMinUserPin || newLength > kMaxUserPin)
    Refuse(qelt::LAST_ERROR_INVALID_PARAMETER);
  CheckPin("userPin", oldPin, oldLength, kMinUserPin, kMaxUserPin, true);
  const int max = CounterOf(state_["userPin"], "userPin").maxTries;
  ReplacePinRecord(state_["userPin"], MakePinRecord(newPin, newLength, max));
  changed_ = true;
  session_.userVerified = true;
}

void Token::InstallUserPin(const uint8_t *adminPin, size_t adminLength, const uint8_t *userPin,
                           size_t userLength) {
  if (userPin == nullptr || userLength < kMinUserPin || userLength > kMaxUserPin)
    Refuse(qelt::LAST_ERROR_INVALID_PARAMETER);
  CheckPin("adminPin", adminPin, adminLength, kMinAdminPin, kMaxAdminPin, false);
  const int max = CounterOf(state_["userPin"], "userPin").maxTries;
  ReplacePinRecord(state_["userPin"], MakePinRecord(userPin, userLength, max));
  changed_ = true;
  session_.userVerified = false;
}

void Token::SelectCert(TokenSession &session, intptr_t number) {
  if (number < 1 || number > TokenDefaults::kCertSlots) Refuse(qelt::LAST_ERROR_INVALID_PARAMETER);
  session.certNo = static_cast<int>(number);
}

std::vector<uint8_t> Token::ReadCert() const {
  const json *slot = CurrentSlot();
  if (slot == nullptr || !slot->contains("cert")) Refuse(qelt::LAST_ERROR_NOT_FOUND);
  if (!(*slot)["cert"].is_string()) throw StateError("malformed certificate field");
  return CertificateField((*slot)["cert"].get<std::string>());
}

void Token::WriteCert(const uint8_t *der) {
  if (der == nullptr) Refuse(qelt::LAST_ERROR_INVALID_PARAMETER);
  RequireUserPin();
  const size_t length = DerSequenceLength(der, kMaxCertificateLength);
  if (length == 0) Refuse(qelt::LAST_ERROR_INVALID_DATA);
  const unsigned char *p = der;
  Cert cert(d2i_X509(nullptr, &p, static_cast<long>(length)));
  if (!cert || p != der + length) Refuse(qelt::LAST_ERROR_INVALID_DATA);
  state_["slots"][std::to_string(session_.certNo)]["cert"] = Hex(der, length);
  changed_ = true;
}

void Token::GenerateRsaKey(intptr_t bits, intptr_t publicExponent) {
  RequireUserPin();
  if (bits != 1024 && bits != 2048) Refuse(qelt::LAST_ERROR_INVALID_PARAMETER);
  const uint64_t e = publicExponent == 0 ? 65537 : static_cast<uint64_t>(publicExponent);
  // An odd exponent from 3 up to 32 bits, as RSA implementations accept.
  if (publicExponent < 0 || e < 3 || e % 2 == 0 || e > 0xFFFFFFFFu)
    Refuse(qelt::LAST_ERROR_INVALID_PARAMETER);
  PKeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  Bn exponent(BN_new());
  if (!ctx || !exponent || BN_set_word(exponent.get(), static_cast<BN_ULONG>(e)) != 1 ||
      EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1)
    Internal("cannot set up key generation");
  EVP_PKEY *raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) != 1) Internal("key generation failed");
  PKey key(raw);
  Bio bio(BIO_new(BIO_s_secmem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    Internal("cannot encode the key pair");
  char *data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  json &slot = state_["slots"][std::to_string(session_.certNo)];
  if (slot.contains("key")) WipeJson(slot["key"]);
  slot["key"] = std::string(data, static_cast<size_t>(size));
  changed_ = true;
}

std::vector<uint8_t> Token::PublicKeyDer() const {
  const json *slot = CurrentSlot();
  if (slot == nullptr) Refuse(qelt::LAST_ERROR_NOT_FOUND);
  const SharedKey key = PrivateKey(*slot);
  unsigned char *der = nullptr;
  const int length = i2d_PUBKEY(key.get(), &der);
  if (length <= 0) Internal("cannot encode the public key");
  std::vector<uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

std::vector<uint8_t> Token::SignDigest(intptr_t hashAlgorithm, const uint8_t *digest,
                                       size_t length) {
  RequireUserPin();
  const EVP_MD *md = Digest(hashAlgorithm);
  CheckDigest(md, digest, length);
  const json *slot = CurrentSlot();
  if (slot == nullptr) Refuse(qelt::LAST_ERROR_NOT_FOUND);
  return RsaSign(PrivateKey(*slot), md, digest, length);
}

void Token::VerifyDigest(intptr_t hashAlgorithm, const uint8_t *digest, size_t length,
                         const uint8_t *signature, size_t signatureLength) const {
  const EVP_MD *md = Digest(hashAlgorithm);
  CheckDigest(md, digest, length);
  if (signature == nullptr || signatureLength == 0 || signatureLength > 1024)
    Refuse(qelt::LAST_ERROR_INVALID_PARAMETER);
  const json *slot = CurrentSlot();
  if (slot == nullptr) Refuse(qelt::LAST_ERROR_NOT_FOUND);
  const SharedKey key = PrivateKey(*slot);
  PKeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1)
    Internal("cannot set up verification");
  if (EVP_PKEY_verify(ctx.get(), signature, signatureLength, digest, length) != 1)
    Refuse(qelt::LAST_ERROR_INVALID_DATA);
}

std::vector<uint8_t> Token::SignDigestInfo(const uint8_t *digestInfo, size_t length) {
  RequireUserPin();
  if (digestInfo == nullptr || length == 0) Refuse(qelt::LAST_ERROR_INVALID_PARAMETER);
  const json *slot = CurrentSlot();
  if (slot == nullptr) Refuse(qelt::LAST_ERROR_NOT_FOUND);
  const SharedKey key = PrivateKey(*slot);
  // PKCS #1 v1.5 leaves at least 11 bytes of the modulus to the padding.
  if (length + 11 > KeySize(key)) Refuse(qelt::LAST_ERROR_INVALID_PARAMETER);
  return RsaSign(key, nullptr, digestInfo, length);
}

std::vector<uint8_t> Token::SignData(intptr_t hashAlgorithm, const uint8_t *data, size_t length) {
  RequireUserPin();
  const EVP_MD *md = Digest(hashAlgorithm);
  if (data == nullptr && length != 0) Refuse(qelt::LAST_ERROR_INVALID_PARAMETER);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  static const uint8_t kNothing = 0;
  if (EVP_Digest(data != nullptr ? data : &kNothing, length, digest, &digestLength, md, nullptr) !=
      1)
    Internal("cannot hash the data");
  return SignDigest(hashAlgorithm, digest, digestLength);
}

std::vector<uint8_t> Token::Encrypt(const uint8_t *input, size_t length) const {
  if (input == nullptr || length == 0) Refuse(qelt::LAST_ERROR_INVALID_PARAMETER);
  const json *slot = CurrentSlot();
  if (slot == nullptr) Refuse(qelt::LAST_ERROR_NOT_FOUND);
  const SharedKey key = PrivateKey(*slot);
  if (length + 11 > KeySize(key)) Refuse(qelt::LAST_ERROR_INVALID_PARAMETER);
  PKeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    Internal("cannot set up encryption");
  size_t size = KeySize(key);
  std::vector<uint8_t> out(size);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &size, input, length) != 1)
    Internal("encryption failed");
  out.resize(size);
  return out;
}

SecretBytes Token::Decrypt(const uint8_t *input, size_t length) {
  RequireUserPin();
  if (input == nullptr || length == 0) Refuse(qelt::LAST_ERROR_INVALID_PARAMETER);
  const json *slot = CurrentSlot();
  if (slot == nullptr) Refuse(qelt::LAST_ERROR_NOT_FOUND);
  const SharedKey key = PrivateKey(*slot);
  if (length != KeySize(key)) Refuse(qelt::LAST_ERROR_INVALID_DATA);
  PKeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    Internal("cannot set up decryption");
  size_t size = KeySize(key);
  SecretBytes out(size);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &size, input, length) != 1)
    Refuse(qelt::LAST_ERROR_INVALID_DATA);
  out.resize(size);
  return out;
}

SecretBytes Token::OpenEnvelope(const uint8_t *envelope, size_t length) {
  RequireUserPin();
  if (envelope == nullptr || length == 0 || length > (1u << 24))
    Refuse(qelt::LAST_ERROR_INVALID_PARAMETER);
  const json *slot = CurrentSlot();
  if (slot == nullptr) Refuse(qelt::LAST_ERROR_NOT_FOUND);
  const SharedKey key = PrivateKey(*slot);
  const unsigned char *p = envelope;
  Cms cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(length)));
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_enveloped)
    Refuse(qelt::LAST_ERROR_INVALID_DATA);
  // With the slot's certificate the recipient is found by issuer and
  // serial; without one, every key-transport recipient is tried.
  Cert cert;
  if (slot->contains("cert") && (*slot)["cert"].is_string()) {
    const std::vector<uint8_t> der = CertificateField((*slot)["cert"].get<std::string>());
    const unsigned char *q = der.data();
    cert.reset(d2i_X509(nullptr, &q, static_cast<long>(der.size())));
  }
  // Trying every recipient without a certificate would, by default, go on
  // with a random content key when none fits (a defence for servers that
  // must not show which step failed) and so open about one foreign envelope
  // in 256 to garbage. A card answers an envelope that is not its own with
  // an error, so failures are reported as they are.
  constexpr unsigned kFlags = CMS_BINARY | CMS_DEBUG_DECRYPT;
  Bio out(BIO_new(BIO_s_secmem()));
  if (!out) Internal("out of memory");
  if (CMS_decrypt(cms.get(), key.get(), cert.get(), nullptr, out.get(), kFlags) != 1) {
    if (!cert) Refuse(qelt::LAST_ERROR_INVALID_DATA);
    // The certificate in the slot may not be the one the sender used.
    out.reset(BIO_new(BIO_s_secmem()));
    if (!out) Internal("out of memory");
    if (CMS_decrypt(cms.get(), key.get(), nullptr, nullptr, out.get(), kFlags) != 1)
      Refuse(qelt::LAST_ERROR_INVALID_DATA);
  }
  char *data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return SecretBytes(data, data + size);
}

SecretBytes RandomBytes(size_t length) {
  if (length > kMaxRandomLength) Refuse(qelt::LAST_ERROR_INVALID_PARAMETER);
  SecretBytes out(length);
  if (length != 0 && RAND_bytes(out.data(), static_cast<int>(length)) != 1)
    Internal("no random bytes");
  return out;
}

}  // namespace qsim
