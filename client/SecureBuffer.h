// Bytes that may hold a secret (a PIN, a decrypted message): allocated once
// with a fixed capacity so that no reallocation leaves a copy behind, and
// wiped with a cleanse the compiler cannot drop before the memory goes back.
#ifndef QELT_CLIENT_SECUREBUFFER_H
#define QELT_CLIENT_SECUREBUFFER_H

#include <stddef.h>
#include <stdint.h>

namespace qelt_client {

// A program of its own (the tool) keeps its secrets on pages of their own,
// locked where the system allows and left out of core dumps; from the first
// such page on, the process is not dumpable. A library loaded into another's
// process (the PKCS #11 module) must not change that process, and keeps the
// default: the heap, wiped before it is freed.
void KeepSecretsOnLockedPages();

class SecureBuffer {
 public:
  SecureBuffer() = default;
  explicit SecureBuffer(size_t capacity);
  SecureBuffer(const void *bytes, size_t length);
  ~SecureBuffer();
  SecureBuffer(SecureBuffer &&other) noexcept;
  SecureBuffer &operator=(SecureBuffer &&other) noexcept;
  SecureBuffer(const SecureBuffer &) = delete;
  SecureBuffer &operator=(const SecureBuffer &) = delete;

  // A buffer of the size, zero-filled, for an answer to be written into.
  static SecureBuffer Zeroed(size_t size);

  uint8_t *data() { return data_; }
  const uint8_t *data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  // False when full: the byte is not stored.
  bool Append(uint8_t byte);
  // Shrinks or grows within the capacity; new bytes are zero.
  void Resize(size_t size);
  // Wipes the bytes and keeps the memory.
  void Wipe();
  // Wipes the bytes and gives the memory back.
  void Clear();
  // Constant time in the length of the shorter buffer.
  bool Equals(const SecureBuffer &other) const;

 private:
  uint8_t *data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool locked_ = false;  // how data_ was allocated
};

}  // namespace qelt_client

#endif
