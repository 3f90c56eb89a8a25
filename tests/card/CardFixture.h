// Helpers for the tests of the library's own card commands: a bound family-M
// key, the commands the driver saw, and the retry count as one value.
#ifndef QELT_TESTS_CARDFIXTURE_H
#define QELT_TESTS_CARDFIXTURE_H

#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "FakeFixture.h"

namespace card {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kReaderHandle = 0x5107;
constexpr uint32_t kCardHandle = 0x4D01;
constexpr uint32_t kResponseCapacity = 512;
constexpr int kNoCount = -1;  // QELT_GetPinTimes gave no count

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Ascii(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A driver answer whose reported length differs from what it wrote.
inline fake::Response Reported(Bytes bytes, uint32_t length) {
  fake::Response r;
  r.bytes = std::move(bytes);
  r.reportLength = true;
  r.length = length;
  return r;
}

inline fake::Response WritesNothing() {
  fake::Response r;
  r.writeNothing = true;
  return r;
}

inline void Answer(Bytes bytes) {
  fake::Response r;
  r.bytes = std::move(bytes);
  fake::QueueResponse(std::move(r));
}

// The command bytes of every mw_protocol call so far, in order.
inline std::vector<Bytes> SentCommands() {
  std::vector<Bytes> out;
  for (const fake::Call &c : fake::CallsOf("mw_protocol")) out.push_back(c.bytes);
  return out;
}

// The retry count as the caller sees it: the count, or kNoCount when the call
// returned 0. A call that gives no count must leave the caller's byte alone.
inline int PinTimes() {
  uint8_t tries = 0xA5;
  const int32_t result = QELT_GetPinTimes(&tries);
  if (result == 0) {
    EXPECT_EQ(tries, 0xA5) << "a failed query wrote the caller's byte";
    return kNoCount;
  }
  EXPECT_EQ(result, 1);
  return tries;
}

class CardTest : public FakeFixture {
 protected:
  void BindM() { Bind(KEY_TYPE_MCARD, kCardHandle, kReaderHandle); }

  // Every exchange goes to the bound reader with the command's own length,
  // into a cleared buffer of the full capacity.
  static void ExpectCleanExchanges() {
    for (const fake::Call &c : fake::CallsOf("mw_protocol")) {
      ASSERT_EQ(c.args.size(), 5u);
      EXPECT_EQ(c.args[0], static_cast<intptr_t>(kReaderHandle));
      EXPECT_EQ(c.args[1], static_cast<intptr_t>(c.bytes.size()));
      EXPECT_EQ(c.lengthIn, kResponseCapacity);
      EXPECT_TRUE(c.bufferZeroed) << "response buffer not cleared before an exchange";
    }
  }
};

}  // namespace card

#endif
