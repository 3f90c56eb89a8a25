/*
 * Keeps secret bytes in one allocation that is never regrown. A process-wide flag, read when a
 * buffer is constructed, chooses heap or separate pages, and each buffer remembers the choice so
 * that its memory is freed the way it was obtained. Moves hand over the pointer, and destruction
 * and move assignment release memory through Clear, which wipes first.
 */
#include "SecureBuffer.h"

#include <openssl/crypto.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <new>
#include <utility>

namespace qelt_client {
namespace {

std::atomic<bool> lockedPages{false};

#ifdef _WIN32
// Pages of their own, kept out of the page file where the working-set limit
// allows.
uint8_t *AllocateLocked(size_t capacity) {
  void *p = VirtualAlloc(nullptr, capacity, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (p == nullptr) throw std::bad_alloc();
  VirtualLock(p, capacity);
  return static_cast<uint8_t *>(p);
}

void FreeLocked(uint8_t *p, size_t capacity) {
  VirtualUnlock(p, capacity);
  // MEM_RELEASE requires a size of 0 and gives back the whole reservation.
  VirtualFree(p, 0, MEM_RELEASE);
}
#else
size_t PageRounded(size_t size) {
  const long page = sysconf(_SC_PAGESIZE);
  const size_t unit = page > 0 ? static_cast<size_t>(page) : 4096;
  // Rounds up to whole pages: with 4096-byte pages, 1 gives 4096 and 4097 gives 8192.
  return (size + unit - 1) / unit * unit;
}

// A lock beyond RLIMIT_MEMLOCK is refused, and not needed for the rest. The
// process makes no core file and other processes of the user cannot trace it.
uint8_t *AllocateLocked(size_t capacity) {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  void *p = mmap(nullptr, PageRounded(capacity), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  madvise(p, PageRounded(capacity), MADV_DONTDUMP);
  mlock(p, PageRounded(capacity));
  return static_cast<uint8_t *>(p);
}

void FreeLocked(uint8_t *p, size_t capacity) {
  munlock(p, PageRounded(capacity));
  munmap(p, PageRounded(capacity));
}
#endif

}  // namespace

// Affects only buffers constructed afterwards, so call it before the first secret is stored.
void KeepSecretsOnLockedPages() { lockedPages = true; }

SecureBuffer::SecureBuffer(size_t capacity) : capacity_(capacity), locked_(lockedPages) {
  // No memory for a zero capacity: data_ stays null, which the other methods allow for.
  if (capacity == 0) return;
  data_ = locked_ ? AllocateLocked(capacity) : new uint8_t[capacity];
}

SecureBuffer::SecureBuffer(const void *bytes, size_t length) : SecureBuffer(length) {
  if (length != 0) memcpy(data_, bytes, length);
  size_ = length;
}

SecureBuffer SecureBuffer::Zeroed(size_t size) {
  SecureBuffer buffer(size);
  buffer.Resize(size);
  return buffer;
}

SecureBuffer::~SecureBuffer() { Clear(); }

// The source is left null and empty, so its destructor frees nothing.
SecureBuffer::SecureBuffer(SecureBuffer &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      locked_(other.locked_) {}

SecureBuffer &SecureBuffer::operator=(SecureBuffer &&other) noexcept {
  if (this != &other) {
    // Must run before locked_ is overwritten, since it frees the old memory by the old flag.
    Clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    locked_ = other.locked_;
  }
  return *this;
}

bool SecureBuffer::Append(uint8_t byte) {
  if (size_ >= capacity_) return false;
  data_[size_++] = byte;
  return true;
}

void SecureBuffer::Resize(size_t size) {
  // A larger request is cut down silently: 300 on a capacity of 256 gives 256, so a caller that
  // must know checks size().
  if (size > capacity_) size = capacity_;
  if (size < size_) {
    // The dropped tail is wiped now, not left readable beyond size_.
    OPENSSL_cleanse(data_ + size, size_ - size);
  } else if (size > size_) {
    memset(data_ + size_, 0, size - size_);
  }
  size_ = size;
}

void SecureBuffer::Wipe() {
  // Covers the capacity rather than size_, because bytes written through data() may lie beyond
  // size_.
  if (data_ != nullptr) OPENSSL_cleanse(data_, capacity_);
  size_ = 0;
}

void SecureBuffer::Clear() {
  // Needs data_ and capacity_ still set, so it precedes the release and the resets.
  Wipe();
  if (data_ != nullptr) {
    if (locked_) {
      FreeLocked(data_, capacity_);
    } else {
      delete[] data_;
    }
  }
  data_ = nullptr;
  capacity_ = 0;
}

bool SecureBuffer::Equals(const SecureBuffer &other) const {
  // Different lengths return at once; for equal ones the comparison time does not depend on where
  // the bytes differ.
  if (size_ != other.size_) return false;
  return size_ == 0 || CRYPTO_memcmp(data_, other.data_, size_) == 0;
}

}  // namespace qelt_client
