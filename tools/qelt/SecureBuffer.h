// Bytes that may hold a secret (a PIN, a decrypted message): allocated once
// with a fixed capacity so that no reallocation leaves a copy behind, and
// wiped with a cleanse the compiler cannot drop.
#ifndef QELT_TOOL_SECUREBUFFER_H
#define QELT_TOOL_SECUREBUFFER_H

#include <stddef.h>
#include <stdint.h>

namespace qelt_tool {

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

  uint8_t *data() { return data_; }
  const uint8_t *data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  // False when full: the byte is not stored.
  bool Append(uint8_t byte);
  // Shrinks or grows within the capacity; new bytes are zero.
  void Resize(size_t size);
  void Wipe();
  // Constant time in the length of the shorter buffer.
  bool Equals(const SecureBuffer &other) const;

 private:
  void Release();

  uint8_t *data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace qelt_tool

#endif
