// The card layer's building blocks, linked directly: the status test, the
// trace line and the PIN encoding, and the trace lines seen through the test
// seam.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include "CardExchange.h"
#include "FakeControl.h"
#include "KeyState.h"
#include "PinCommands.h"
#include "QELTSCardCert.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The stored length is whatever the case asks for, even beyond the buffer, while the copy is
// capped at the buffer's size. Bytes not supplied read as zero.
qelt::CardResponse Response(const Bytes &bytes, uint32_t length) {
  qelt::CardResponse r;
  memset(r.data, 0, sizeof r.data);
  if (!bytes.empty()) {
    memcpy(r.data, bytes.data(), bytes.size() < sizeof r.data ? bytes.size() : sizeof r.data);
  }
  r.length = length;
  return r;
}

qelt::CardResponse Response(const Bytes &bytes) {
  return Response(bytes, static_cast<uint32_t>(bytes.size()));
}

// total must be at least 2, or the unsigned subtraction wraps. Ending(512, 0x90, 0x00) gives 510
// filler bytes and then the status word.
Bytes Ending(size_t total, uint8_t sw1, uint8_t sw2) {
  Bytes b(total - 2, 0x11);
  b.push_back(sw1);
  b.push_back(sw2);
  return b;
}

// length is what the driver claims and may differ from the size of bytes; word is 0 when no status
// word fits.
struct StatusCase {
  const char *name;
  Bytes bytes;
  uint32_t length;
  bool ok;
  uint16_t word;
};
// Makes gtest print a failing case by name instead of as raw object bytes.
std::ostream &operator<<(std::ostream &os, const StatusCase &c) { return os << c.name; }

// clang-format off
const StatusCase kStatusCases[] = {
  {"Success",            {0x90, 0x00},       2, true,  0x9000},
  {"Blocked",            {0x69, 0x83},       2, false, 0x6983},
  {"OnlyLastTwoCount",   {0x00, 0x90, 0x00}, 3, true,  0x9000},
  {"StatusInsideData",   {0x90, 0x00, 0x6A}, 3, false, 0x006A},
  {"Warning",            {0x63, 0xC1},       2, false, 0x63C1},
  {"MoreData",           {0x61, 0x10},       2, false, 0x6110},
  {"WrongLength",        {0x6C, 0x10},       2, false, 0x6C10},
  {"NineOhOne",          {0x90, 0x01},       2, false, 0x9001},
  {"DriverWroteNothing", {},               512, false, 0x0000},
  {"FullBuffer",         Ending(512, 0x90, 0x00), 512, true, 0x9000},
  // No status word inside the buffer: a failure, nothing read outside it.
  {"Length0",            {0x90, 0x00},       0, false, 0},
  {"Length1",            {0x90, 0x00},       1, false, 0},
  {"Length513",          Ending(512, 0x90, 0x00), 513, false, 0},
  {"LengthAllOnes",      {0x90, 0x00}, 0xFFFFFFFFu, false, 0},
  {"LengthHighBit",      {0x90, 0x00}, 0x80000002u, false, 0},
};
// clang-format on

class StatusWordTest : public ::testing::TestWithParam<StatusCase> {};

// For 90 00 6A with length 3 the last two bytes are 00 6A, so the word is 0x006A and the earlier
// 90 00 does not count. Lengths 0, 1 and 513 have no two final bytes inside the 512-byte buffer.
TEST_P(StatusWordTest, JudgedByTheLastTwoBytesInsideTheBuffer) {
  const qelt::CardResponse r = Response(GetParam().bytes, GetParam().length);
  EXPECT_EQ(qelt::IsCardStatusOk(r), GetParam().ok);
  EXPECT_EQ(qelt::CardStatusWord(r), GetParam().word);
}

// The names become part of the test names, so each must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Card, StatusWordTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto &tpi) { return std::string(tpi.param.name); });

// %d prints the length as signed, which is why 0xFFFFFFFF shows as -1 in the expected lines.
const char kHeader1[] = "mw_protocol 1 return %d bytes: ";
const char kHeader5[] = "mw_protocol 5 return %d bytes: ";

// Each group is two hex digits and a space, so with the terminator it fills the four chars
// exactly.
std::string Groups(const Bytes &bytes, size_t count) {
  std::string out;
  char group[4];
  for (size_t i = 0; i < count; ++i) {
    snprintf(group, sizeof group, "%02X ", bytes[i]);
    out += group;
  }
  return out;
}

// Starts 05, 2A, 4F and wraps at 256. Because 37 is odd, no value repeats within 256 bytes, so a
// skipped or swapped byte changes the expected line.
Bytes Counting(size_t n) {
  Bytes b;
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(i * 37 + 5));
  return b;
}

// The bytes are dumped only when length is below bound; otherwise the line is the header alone.
struct TraceCase {
  const char *name;
  const char *header;
  Bytes bytes;
  uint32_t length;
  uint32_t bound;
  std::string line;
};
std::ostream &operator<<(std::ostream &os, const TraceCase &c) { return os << c.name; }

// Both sides of each bound are covered: 99 is dumped and 100 is not, then 119 is dumped and 120 is
// not.
const TraceCase kTraceCases[] = {
    {"TwoByteAnswer", kHeader1, {0x90, 0x00}, 2, 100, "mw_protocol 1 return 2 bytes: 90 00 "},
    {"UppercaseHex",
     kHeader1,
     {0xAB, 0xCD, 0x0F, 0x6A, 0x82},
     5,
     100,
     "mw_protocol 1 return 5 bytes: AB CD 0F 6A 82 "},
    {"Length0HeaderOnly", kHeader1, {}, 0, 100, "mw_protocol 1 return 0 bytes: "},
    {"Length99Dumped", kHeader1, Counting(99), 99, 100,
     "mw_protocol 1 return 99 bytes: " + Groups(Counting(99), 99)},
    {"Length100AtTheBound", kHeader1, Counting(100), 100, 100, "mw_protocol 1 return 100 bytes: "},
    {"Length102UnderReadBound", kHeader5, Counting(102), 102, 120,
     "mw_protocol 5 return 102 bytes: " + Groups(Counting(102), 102)},
    {"Length119LongestLine", kHeader5, Counting(119), 119, 120,
     "mw_protocol 5 return 119 bytes: " + Groups(Counting(119), 119)},
    {"Length120AtTheBound", kHeader5, Counting(120), 120, 120, "mw_protocol 5 return 120 bytes: "},
    // The bound is compared unsigned: these are huge, not negative.
    {"LengthAllOnes", kHeader5, Counting(120), 0xFFFFFFFFu, 120, "mw_protocol 5 return -1 bytes: "},
    {"LengthHighBit", kHeader5, Counting(120), 0x80000000u, 120,
     "mw_protocol 5 return -2147483648 bytes: "},
};

class TraceLineTest : public ::testing::TestWithParam<TraceCase> {};

TEST_P(TraceLineTest, HeaderThenEachByteUnderTheBound) {
  const TraceCase &c = GetParam();
  char line[qelt::TRACE_LINE_CAPACITY];
  // A longer earlier line must leave nothing behind.
  memset(line, 'x', sizeof line);
  // Keeps the string below inside the array even if the formatter wrote no terminator.
  line[sizeof line - 1] = '\0';
  qelt::FormatTraceLine(line, c.header, Response(c.bytes, c.length), c.bound);
  EXPECT_EQ(std::string(line), c.line);
}

INSTANTIATE_TEST_SUITE_P(Card, TraceLineTest, ::testing::ValuesIn(kTraceCases),
                         [](const auto &tpi) { return std::string(tpi.param.name); });

// The header with 119 filled in takes 32 characters and the dump 119 * 3 = 357, together 389. The
// line buffer therefore needs at least 390 with the terminator.
TEST(TraceLineLengthTest, LongestLineIs389Characters) {
  char line[qelt::TRACE_LINE_CAPACITY];
  qelt::FormatTraceLine(line, kHeader5, Response(Counting(119)), 120);
  EXPECT_EQ(strlen(line), 389u);
}

// The lines the library writes, caught through the seam.
std::vector<std::string> g_lines;
// Copies the text, so the library may reuse its line buffer after the call.
void Capture(const char *text) { g_lines.push_back(text); }

class TraceSeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    g_lines.clear();
    qelt::SetTraceSinkForTesting(Capture);
    // Binds a family-M key by writing the record directly, in field order: card handle, reader
    // handle, last status, key type.
    qelt::KeyState = {0x4D01, 0x51, 0, KEY_TYPE_MCARD};
  }
  // The sink and the key record are process-wide, so both are put back or later tests would
  // inherit them.
  void TearDown() override {
    qelt::SetTraceSinkForTesting(nullptr);
    qelt::ResetKeyState();
  }
};

void QueueAnswer(Bytes bytes) {
  fake::Response r;
  r.bytes = std::move(bytes);
  fake::QueueResponse(std::move(r));
}

// Four exchanges run, though their labels skip 2. The last answer is 100 data bytes plus 90 00,
// and 102 is under that exchange's bound of 120, so it is dumped in full.
TEST_F(TraceSeamTest, ContainerReadWritesOneLinePerExchange) {
  for (int i = 0; i < 3; ++i) QueueAnswer({0x90, 0x00});
  Bytes read = Counting(100);
  read.push_back(0x90);
  read.push_back(0x00);
  QueueAnswer(read);
  uint8_t name[37];
  ASSERT_EQ(QELT_GetContainerName(name), 1);
  EXPECT_EQ(g_lines, (std::vector<std::string>{
                         "mw_protocol 1 return 2 bytes: 90 00 ",
                         "mw_protocol 3 return 2 bytes: 90 00 ",
                         "mw_protocol 4 return 2 bytes: 90 00 ",
                         "mw_protocol 5 return 102 bytes: " + Groups(read, 102),
                     }));
}

// The second answer ends in 6A 6A, which is not 90 00, so the read stops there and no line for
// exchange 4 appears.
TEST_F(TraceSeamTest, FailedExchangeEndsWithItsErrorLine) {
  QueueAnswer({0x90, 0x00});
  QueueAnswer(Bytes(100, 0x6A));  // a 100-byte answer: header alone
  uint8_t name[37];
  ASSERT_EQ(QELT_GetContainerName(name), 0);
  EXPECT_EQ(g_lines, (std::vector<std::string>{
                         "mw_protocol 1 return 2 bytes: 90 00 ",
                         "mw_protocol 3 return 100 bytes: ",
                         "Error: mw_protocol 3",
                     }));
}

TEST_F(TraceSeamTest, FirstExchangeFailureGivesTwoLines) {
  QueueAnswer({0x6A, 0x82});
  uint8_t name[37];
  ASSERT_EQ(QELT_GetContainerName(name), 0);
  EXPECT_EQ(g_lines, (std::vector<std::string>{"mw_protocol 1 return 2 bytes: 6A 82 ",
                                               "Error: mw_protocol 1"}));
}

// The count of 3 shows that the commands did reach the driver, so the empty trace is not just the
// result of nothing having run.
TEST_F(TraceSeamTest, PinCommandsWriteNoLines) {
  const uint8_t pin[] = {'1', '2', '3', '4'};
  QueueAnswer({0x63, 0xC1});
  QELT_SCardVerifyUserPin(pin, 4);
  QELT_SCardChangeUserPin(pin, 4, pin, 4);
  // A failed install makes the library read the retry counter, which is an exchange of its own.
  fake::Returns("MCardInstallUserPin", 0);
  QELT_SCardInstallUserPin(0, 0, 0, 0);
  EXPECT_EQ(fake::CountOf("mw_protocol"), 3u);
  EXPECT_TRUE(g_lines.empty());
}

// Nibbles above 9 lose 9, so every encoded byte is packed BCD and BCD bytes
// pass unchanged.
TEST(FoldPinNibblesTest, EveryByteBecomesPackedBcd) {
  // v is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int v = 0; v < 256; ++v) {
    uint8_t b = static_cast<uint8_t>(v);
    qelt::FoldPinNibbles(&b, 1);
    const int high = v >> 4, low = v & 0x0F;
    EXPECT_EQ(b >> 4, high > 9 ? high - 9 : high) << v;
    EXPECT_EQ(b & 0x0F, low > 9 ? low - 9 : low) << v;
  }
}

// A count of 0 changes nothing, and a count of 5 stops before 0x4A, which would otherwise become
// 0x41. In 0xC5 only the high nibble folds: 12 - 9 = 3 gives 0x35.
TEST(FoldPinNibblesTest, FoldsInPlaceOverTheCountOnly) {
  uint8_t bytes[] = {0x0A, 0x9F, 0xA0, 0xC5, 0xFF, 0x4A};
  qelt::FoldPinNibbles(bytes, 0);
  EXPECT_EQ(Bytes(bytes, bytes + 6), (Bytes{0x0A, 0x9F, 0xA0, 0xC5, 0xFF, 0x4A}));
  qelt::FoldPinNibbles(bytes, 5);
  EXPECT_EQ(Bytes(bytes, bytes + 6), (Bytes{0x01, 0x96, 0x10, 0x35, 0x66, 0x4A}));
}

// The low byte of 0x305 is 5, so five bytes are copied; using the whole length would read far past
// the 7-byte array. 'J' is 0x4A and folds to 0x41, 'A', while '3' is 0x33 and stays.
TEST(EncodePinCopyTest, CopiesTheLowByteOfTheLengthEncoded) {
  const uint8_t pin[] = {'J', 'z', '3', 0xFF, 'o', '9', 'K'};
  uint8_t *copy = qelt::EncodePinCopy(pin, 0x305);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Bytes(copy, copy + 5), (Bytes{'A', 'q', '3', 0x66, 'f'}));
  // The caller's PIN must stay as it was, since only the copy is encoded.
  EXPECT_EQ(Bytes(pin, pin + 7), (Bytes{'J', 'z', '3', 0xFF, 'o', '9', 'K'}));
  // The copy belongs to the caller and is released with free, not delete.
  free(copy);
}

}  // namespace
