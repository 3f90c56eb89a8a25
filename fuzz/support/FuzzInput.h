// Reads a fuzzer's input front to back. Past the end every read yields
// zeros and an empty block, so a target never has to check lengths.
#ifndef QELT_FUZZINPUT_H
#define QELT_FUZZINPUT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

namespace qeltfuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  size_t remaining() const { return size_ - at_; }

  uint8_t Byte() { return empty() ? 0 : data_[at_++]; }
  uint16_t Uint16BigEndian() {
    const uint16_t high = Byte();
    return static_cast<uint16_t>(high << 8 | Byte());
  }
  uint32_t Uint32LittleEndian() {
    uint32_t value = 0;
    for (int shift = 0; shift < 32; shift += 8) value |= static_cast<uint32_t>(Byte()) << shift;
    return value;
  }
  // Up to count bytes: fewer when the input ends first.
  std::vector<uint8_t> Bytes(size_t count) {
    if (count > remaining()) count = remaining();
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + count);
    at_ += count;
    return out;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace qeltfuzz

// A broken invariant aborts, so that the engine keeps the input and a
// replay fails.
#define QELT_FUZZ_CHECK(condition)                                                      \
  do {                                                                                  \
    if (!(condition)) {                                                                 \
      fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      abort();                                                                          \
    }                                                                                   \
  } while (0)

#endif
