#include "PinHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <string.h>

#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace qsim {
namespace {

constexpr size_t kBlockLength = 64;  // SHA-256's
constexpr size_t kDigestLength = 32;
static_assert(kPinHashLength == kDigestLength, "one PBKDF2 block");

[[noreturn]] void Fail() { throw std::runtime_error("PIN hashing failed"); }

// The one place a PIN is copied to while it is hashed, as HMAC's key block:
// a page of its own, kept out of swap and out of core dumps, wiped before it
// is given back. Locking is a request: a process over its limit still hashes.
class KeyPage {
 public:
  static constexpr size_t kSize = 4096;

  KeyPage() {
#if defined(_WIN32)
    page_ = VirtualAlloc(nullptr, kSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (page_ == nullptr) Fail();
    locked_ = VirtualLock(page_, kSize) != 0;
#else
    void *p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) Fail();
    page_ = p;
#if defined(MADV_DONTDUMP)
    madvise(page_, kSize, MADV_DONTDUMP);
#endif
    locked_ = mlock(page_, kSize) == 0;
#endif
  }
  ~KeyPage() {
    OPENSSL_cleanse(page_, kSize);
#if defined(_WIN32)
    if (locked_) VirtualUnlock(page_, kSize);
    VirtualFree(page_, 0, MEM_RELEASE);
#else
    if (locked_) munlock(page_, kSize);
    munmap(page_, kSize);
#endif
  }
  KeyPage(const KeyPage &) = delete;
  KeyPage &operator=(const KeyPage &) = delete;

  uint8_t *bytes() { return static_cast<uint8_t *>(page_); }

 private:
  void *page_ = nullptr;
  bool locked_ = false;
};

struct DigestContext {
  DigestContext() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr) Fail();
  }
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
  DigestContext(const DigestContext &) = delete;
  DigestContext &operator=(const DigestContext &) = delete;
  EVP_MD_CTX *ctx;
};

void Absorb(EVP_MD_CTX *ctx, const uint8_t *data, size_t length) {
  if (length != 0 && EVP_DigestUpdate(ctx, data, length) != 1) Fail();
}

// Both HMAC pads absorbed into their contexts; the key page holds the key
// only until then.
void KeyHmac(const uint8_t *key, size_t length, EVP_MD_CTX *inner, EVP_MD_CTX *outer) {
  KeyPage page;
  uint8_t *block = page.bytes();
  if (length > kBlockLength) {
    unsigned int n = 0;
    if (EVP_Digest(key, length, block, &n, EVP_sha256(), nullptr) != 1) Fail();
  } else if (length != 0) {
    memcpy(block, key, length);
  }
  for (size_t i = 0; i < kBlockLength; ++i) block[i] ^= 0x36;
  if (EVP_DigestInit_ex(inner, EVP_sha256(), nullptr) != 1) Fail();
  Absorb(inner, block, kBlockLength);
  for (size_t i = 0; i < kBlockLength; ++i) block[i] ^= 0x36 ^ 0x5C;
  if (EVP_DigestInit_ex(outer, EVP_sha256(), nullptr) != 1) Fail();
  Absorb(outer, block, kBlockLength);
}

// HMAC of the message parts under the keyed contexts, into mac.
void Mac(EVP_MD_CTX *inner, EVP_MD_CTX *outer, EVP_MD_CTX *work, const uint8_t *a, size_t aLength,
         const uint8_t *b, size_t bLength, uint8_t *mac) {
  unsigned int n = 0;
  if (EVP_MD_CTX_copy_ex(work, inner) != 1) Fail();
  Absorb(work, a, aLength);
  Absorb(work, b, bLength);
  if (EVP_DigestFinal_ex(work, mac, &n) != 1) Fail();
  if (EVP_MD_CTX_copy_ex(work, outer) != 1) Fail();
  Absorb(work, mac, kDigestLength);
  if (EVP_DigestFinal_ex(work, mac, &n) != 1) Fail();
}

}  // namespace

// PBKDF2-HMAC-SHA256 of one block, by hand rather than by OpenSSL's PBKDF2,
// which keeps copies of the PIN in ordinary heap while it runs.
void DerivePinHash(const uint8_t *salt, size_t saltLength, int iterations, const uint8_t *pin,
                   size_t length, uint8_t *out) {
  if (iterations < 1 || (pin == nullptr && length != 0) || (salt == nullptr && saltLength != 0))
    Fail();
  DigestContext inner, outer, work;
  KeyHmac(pin, length, inner.ctx, outer.ctx);
  static const uint8_t kFirstBlock[] = {0, 0, 0, 1};
  uint8_t u[kDigestLength];
  uint8_t t[kDigestLength];
  Mac(inner.ctx, outer.ctx, work.ctx, salt, saltLength, kFirstBlock, sizeof kFirstBlock, u);
  memcpy(t, u, sizeof t);
  for (int j = 1; j < iterations; ++j) {
    Mac(inner.ctx, outer.ctx, work.ctx, u, sizeof u, nullptr, 0, u);
    for (size_t i = 0; i < sizeof t; ++i) t[i] ^= u[i];
  }
  memcpy(out, t, sizeof t);
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(t, sizeof t);
}

}  // namespace qsim
