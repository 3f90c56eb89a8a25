/*
 * Owns one zero-filled heap block per buffer and cleanses all of it before freeing it. The size
 * counts the bytes in use and never passes the capacity. A move empties its source, so a block has
 * one owner.
 */
#include "SecureBuffer.h"

#include <openssl/crypto.h>
#include <string.h>

#include <new>
#include <utility>

namespace qelt_tool {

SecureBuffer::SecureBuffer(size_t capacity)
    : data_(capacity != 0 ? new uint8_t[capacity]() : nullptr), capacity_(capacity) {}

SecureBuffer::SecureBuffer(const void *bytes, size_t length) : SecureBuffer(length) {
  if (length != 0) memcpy(data_, bytes, length);
  size_ = length;
}

SecureBuffer::~SecureBuffer() { Release(); }

SecureBuffer::SecureBuffer(SecureBuffer &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecureBuffer &SecureBuffer::operator=(SecureBuffer &&other) noexcept {
  // Without this test a self-move would wipe and free the very bytes it is meant to keep.
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

bool SecureBuffer::Append(uint8_t byte) {
  if (size_ >= capacity_) return false;
  data_[size_++] = byte;
  return true;
}

void SecureBuffer::Resize(size_t size) {
  // Too large a request is cut silently: Resize(10) with capacity 8 gives size 8.
  if (size > capacity_) size = capacity_;
  if (size < size_) {
    OPENSSL_cleanse(data_ + size, size_ - size);
  } else if (size > size_) {
    memset(data_ + size_, 0, size - size_);
  }
  size_ = size;
}

void SecureBuffer::Wipe() {
  // Covers the whole capacity, not just the bytes in use, and keeps the block for further use.
  if (data_ != nullptr) OPENSSL_cleanse(data_, capacity_);
  size_ = 0;
}

bool SecureBuffer::Equals(const SecureBuffer &other) const {
  if (size_ != other.size_) return false;
  return size_ == 0 || CRYPTO_memcmp(data_, other.data_, size_) == 0;
}

void SecureBuffer::Release() {
  Wipe();
  delete[] data_;
  data_ = nullptr;
  capacity_ = 0;
}

}  // namespace qelt_tool
