// Reading the container name from a family-M card: four exchanges, the name
// from record bytes 2 to 38, and nothing written or sent on any failure.
#include <ostream>
#include <string>
#include <vector>

#include "CardFixture.h"

namespace {

using card::Bytes;

constexpr size_t kNameLength = QELT_CONTAINER_NAME_LENGTH;
// Record bytes 2 to 38 run from 0x22 to 0x46, so this filler can be mistaken neither for a name
// byte nor for zero padding.
constexpr uint8_t kUntouched = 0xEE;

// Record bytes that are not zero over the first 200 positions.
Bytes Record(size_t n) {
  Bytes b;
  // Each byte tells its own position, so a name copied from the wrong offset shows at once. The
  // value wraps to zero at position 224, well past the name.
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(0x20 + i));
  return b;
}

// Takes the data by value, so the caller's record stays free of the status word and can still be
// used for the expected name.
Bytes WithStatus(Bytes data, uint8_t sw1 = 0x90, uint8_t sw2 = 0x00) {
  data.push_back(sw1);
  data.push_back(sw2);
  return data;
}

class ContainerNameTest : public card::CardTest {
 protected:
  void SetUp() override {
    card::CardTest::SetUp();
    BindM();
    // A status from an earlier PIN command, which the read must not touch.
    card::Answer({0x63, 0xC5});
    // The card's refusal gives 0 and leaves a count of 5, from the low digit of C5. The tests
    // below look for that 5 after the read.
    ASSERT_EQ(QELT_SCardVerifyUserPin(reinterpret_cast<const uint8_t *>("1234"), 4), 0);
    // Drops the verify exchange from the log, so that the call counts in the tests start with the
    // container read.
    fake::ClearCalls();
    // Three bytes more than the name needs, to catch a write past its end.
    name_.assign(kNameLength + 3, kUntouched);
  }

  void AnswerSelects() {
    for (int i = 0; i < 3; ++i) card::Answer({0x90, 0x00});
  }

  std::vector<uint8_t> name_;
};

TEST_F(ContainerNameTest, FullAnswerGivesRecordBytesTwoToThirtyEight) {
  AnswerSelects();
  const Bytes record = Record(100);
  card::Answer(WithStatus(record));
  EXPECT_EQ(QELT_GetContainerName(name_.data()), 1);
  // The end iterator is exclusive: positions 2 to 38 make 37 bytes.
  EXPECT_EQ(Bytes(name_.begin(), name_.begin() + kNameLength),
            Bytes(record.begin() + 2, record.begin() + 39));
  EXPECT_EQ(Bytes(name_.begin() + kNameLength, name_.end()), Bytes(3, kUntouched))
      << "written past the 37 bytes";
  EXPECT_EQ(fake::CountOf("mw_protocol"), 4u);
  EXPECT_EQ(fake::Calls().size(), 4u) << "nothing but the four exchanges";
  ExpectCleanExchanges();
  ExpectLibraryStateDuringCalls();
  EXPECT_EQ(card::PinTimes(), 5);
  // Asked a second time to show that reading the count does not use it up.
  EXPECT_EQ(card::PinTimes(), 5);
}

// A short read: the record bytes that came, then zeros; the status word
// never becomes part of the name.
class ShortReadTest : public ContainerNameTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ShortReadTest, NameHoldsOnlyRecordBytesThenZeros) {
  const size_t recordLength = GetParam();
  AnswerSelects();
  const Bytes record = Record(recordLength);
  card::Answer(WithStatus(record));
  ASSERT_EQ(QELT_GetContainerName(name_.data()), 1);
  Bytes expected(kNameLength, 0);
  // With a 10-byte record, expected[0] to expected[7] hold 0x22 to 0x29 and the other 29 bytes
  // stay zero. Records of 0, 1 or 2 bytes give a name of zeros, which still counts as success. The
  // buffer started as 0xEE, so those zeros must have been written by the call.
  for (size_t i = 0; i < kNameLength && 2 + i < recordLength; ++i) expected[i] = record[2 + i];
  EXPECT_EQ(Bytes(name_.begin(), name_.begin() + kNameLength), expected);
  EXPECT_EQ(name_[kNameLength], kUntouched);
  EXPECT_EQ(card::PinTimes(), 5);
}

// 38 leaves the last name byte zero and 39 is the first length that fills the name. 510 plus the
// status word makes 512 bytes, the longest answer accepted here; the failure table has 513.
INSTANTIATE_TEST_SUITE_P(Card, ShortReadTest,
                         ::testing::Values(0, 1, 2, 3, 10, 38, 39, 40, 99, 100, 510),
                         [](const auto &tpi) { return "Record" + std::to_string(tpi.param); });

// A failure at any exchange: result 0, nothing sent after it, name and
// status untouched.
struct FailureCase {
  const char *name;
  // Counted from 0: the selects of 3F00, 1003 and 000A, then the read.
  size_t failingExchange;  // 0 to 3
  fake::Response answer;
};
std::ostream &operator<<(std::ostream &os, const FailureCase &c) { return os << c.name; }

// Leaves the other fields of the response at their defaults. Cases that need a reported length
// different from the bytes written use card::Reported instead.
fake::Response Plain(Bytes bytes) {
  fake::Response r;
  r.bytes = std::move(bytes);
  return r;
}

// clang-format off
const FailureCase kFailures[] = {
  {"SelectMfNotFound",        0, Plain({0x6A, 0x82})},
  {"SelectMfWarning",         0, Plain({0x62, 0x83})},
  {"SelectMfLength1",         0, card::Reported({0x90, 0x00}, 1)},
  {"Select1003Refused",       1, Plain({0x69, 0x82})},
  {"Select1003StatusInData",  1, Plain({0x90, 0x00, 0x6A})},
  {"Select000ANotFound",      2, Plain({0x6A, 0x82})},
  {"Select000AWritesNothing", 2, card::WritesNothing()},
  {"ReadWrongLength",         3, Plain(WithStatus(Record(100), 0x6C, 0x64))},
  {"ReadMoreData",            3, Plain(WithStatus(Record(100), 0x61, 0x10))},
  {"ReadLength0",             3, card::Reported(WithStatus(Record(100)), 0)},
  {"ReadLength513",           3, card::Reported(WithStatus(Record(510)), 513)},
  {"ReadLengthAllOnes",       3, card::Reported(WithStatus(Record(100)), 0xFFFFFFFFu)},
  {"ReadWritesNothing",       3, card::WritesNothing()},
};
// clang-format on

class ContainerFailureTest : public ContainerNameTest,
                             public ::testing::WithParamInterface<FailureCase> {};

// The status is taken from the end of the answer: 90 00 6A fails because its last two bytes are 00
// 6A. Nothing but 90 00 passes, so a read ending in 61 10 fails although 100 record bytes came
// with it.
TEST_P(ContainerFailureTest, StopsAtTheFailingExchangeAndWritesNothing) {
  const FailureCase &c = GetParam();
  for (size_t i = 0; i < c.failingExchange; ++i) card::Answer({0x90, 0x00});
  fake::QueueResponse(c.answer);
  // Successes are queued behind the failure too, so a library that carried on would get good
  // answers and be caught by the checks below.
  for (size_t i = c.failingExchange + 1; i < 4; ++i) card::Answer({0x90, 0x00});

  EXPECT_EQ(QELT_GetContainerName(name_.data()), 0);
  EXPECT_EQ(name_, Bytes(kNameLength + 3, kUntouched));
  EXPECT_EQ(fake::CountOf("mw_protocol"), c.failingExchange + 1);
  // Together with the count above, this rules out calls to other backend functions: a failure at
  // exchange 2 must leave exactly three calls, all to mw_protocol.
  EXPECT_EQ(fake::Calls().size(), c.failingExchange + 1);
  ExpectCleanExchanges();
  EXPECT_EQ(card::PinTimes(), 5) << "the read must leave the last status alone";
}

INSTANTIATE_TEST_SUITE_P(Card, ContainerFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto &tpi) { return std::string(tpi.param.name); });

// SetUp has bound a family-M card, so the 0 comes from the null pointer and not from a missing
// key.
TEST_F(ContainerNameTest, NullNameGivesZeroAndSendsNothing) {
  EXPECT_EQ(QELT_GetContainerName(nullptr), 0);
  EXPECT_TRUE(fake::Calls().empty());
}

// Derives from the plain fixture because ContainerNameTest would bind a family-M card in SetUp.
class ContainerOtherKeyTest : public card::CardTest,
                              public ::testing::WithParamInterface<int32_t> {};

TEST_P(ContainerOtherKeyTest, OnlyFamilyMHasAContainerName) {
  // For KEY_TYPE_NONE nothing is bound, which covers a call made before any key is found.
  if (GetParam() != KEY_TYPE_NONE) Bind(GetParam());
  Bytes name(kNameLength, kUntouched);
  EXPECT_EQ(QELT_GetContainerName(name.data()), 0);
  EXPECT_EQ(name, Bytes(kNameLength, kUntouched));
  EXPECT_TRUE(fake::Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Card, ContainerOtherKeyTest,
                         ::testing::Values(KEY_TYPE_NONE, KEY_TYPE_SCARD, KEY_TYPE_ZCARD,
                                           KEY_TYPE_HCARD));

}  // namespace
