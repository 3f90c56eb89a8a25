// Byte buffers for secrets (PINs, decrypted data): wiped before their memory
// goes back to the heap, whatever the path out.
#ifndef QELT_PKCS11_SECURE_H
#define QELT_PKCS11_SECURE_H

#include <openssl/crypto.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace qelt_p11 {

using Bytes = std::vector<uint8_t>;

class SecureBytes {
 public:
  SecureBytes() = default;
  SecureBytes(const uint8_t *data, size_t length) { Assign(data, length); }
  ~SecureBytes() { Clear(); }
  SecureBytes(const SecureBytes &) = delete;
  SecureBytes &operator=(const SecureBytes &) = delete;
  SecureBytes(SecureBytes &&other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecureBytes &operator=(SecureBytes &&other) noexcept {
    if (this != &other) {
      Clear();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }

  // Never grows in place, so no unwiped copy is left behind by a reallocation.
  void Assign(const uint8_t *data, size_t length) {
    Clear();
    bytes_.reserve(length);
    if (length != 0) bytes_.assign(data, data + length);
  }
  // A zero-filled buffer of the size, for an answer to be written into.
  void Allocate(size_t length) {
    Clear();
    bytes_.assign(length, 0);
  }
  void Shrink(size_t length) {
    if (length < bytes_.size()) {
      OPENSSL_cleanse(bytes_.data() + length, bytes_.size() - length);
      bytes_.resize(length);
    }
  }
  void Clear() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    std::vector<uint8_t>().swap(bytes_);
  }
  bool empty() const { return bytes_.empty(); }
  size_t size() const { return bytes_.size(); }
  uint8_t *data() { return bytes_.data(); }
  const uint8_t *data() const { return bytes_.data(); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace qelt_p11

#endif
