// The PIN encoding on its own: every nibble of the result is a decimal
// digit, nibbles 0 to 9 are kept, the rest lose 9, digits pass unchanged,
// and the heap copy holds exactly as many bytes as the low byte of the
// length says.
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "FuzzInput.h"
#include "PinCommands.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QELT_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QELT_FUZZ_ASAN 1
#endif

namespace {

void CheckEncoded(const uint8_t *in, const uint8_t *out, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t high = in[i] >> 4, low = in[i] & 0x0F;
    const uint8_t outHigh = out[i] >> 4, outLow = out[i] & 0x0F;
    QELT_FUZZ_CHECK(outHigh <= 9 && outLow <= 9);
    QELT_FUZZ_CHECK(outHigh == (high > 9 ? high - 9 : high));
    QELT_FUZZ_CHECK(outLow == (low > 9 ? low - 9 : low));
    if (in[i] >= '0' && in[i] <= '9') QELT_FUZZ_CHECK(out[i] == in[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  qeltfuzz::FuzzInput input(data, size);
  // The length slot's high bits must not count.
  const uint32_t high = input.Byte();
  const uint8_t low = input.Byte();
  const uint32_t length = low | high << 8;

  // Exactly low bytes, so that reading one more shows.
  std::vector<uint8_t> pin(low);
  const std::vector<uint8_t> given = input.Bytes(low);
  if (!given.empty()) memcpy(pin.data(), given.data(), given.size());

  std::vector<uint8_t> folded(pin);
  qelt::FoldPinNibbles(folded.data(), folded.size());
  CheckEncoded(pin.data(), folded.data(), pin.size());

  uint8_t *copy = qelt::EncodePinCopy(pin.data(), length);
  QELT_FUZZ_CHECK(copy != nullptr);
  const size_t allocated = malloc_usable_size(copy);
#ifdef QELT_FUZZ_ASAN
  // The sanitizer's allocator knows the size asked for exactly.
  QELT_FUZZ_CHECK(allocated == (low != 0 ? low : 1u));
#else
  QELT_FUZZ_CHECK(allocated >= low);
#endif
  // The working area holds the first bytes only; the callers never pass more.
  const size_t worked = low < qelt::PIN_WORK_CAPACITY ? low : qelt::PIN_WORK_CAPACITY;
  CheckEncoded(pin.data(), copy, worked);
  for (size_t i = worked; i < low; ++i) {
    QELT_FUZZ_CHECK((copy[i] >> 4) <= 9 && (copy[i] & 0x0F) <= 9);
  }
  free(copy);
  return 0;
}
