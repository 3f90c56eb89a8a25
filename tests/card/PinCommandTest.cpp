// The PIN length rule and the argument checks of the family-M verify and
// change commands, and the untouched forwarding to families S, Z and H.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "CardFixture.h"

namespace {

using card::Bytes;
using card::kNoCount;

// More readable bytes than any accepted length uses.
const uint8_t kPin[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
// The reverse of kPin, so swapped PINs show in the bytes sent. Both hold digits alone, which the
// family-M encoding leaves unchanged, so the expected commands can be built from the plain bytes.
const uint8_t kNewPin[8] = {'8', '7', '6', '5', '4', '3', '2', '1'};

constexpr uint32_t kBadLength = QELT_ERROR_BAD_PIN_LENGTH;
constexpr uint32_t kInvalidParameter = QELT_ERROR_INVALID_PARAMETER;

// The call returns 0 for each refusal, so the last-error code is what tells a bad length from a
// null pointer.
struct RefusalCase {
  const char *name;
  std::function<int32_t()> call;
  uint32_t error;
};
std::ostream &operator<<(std::ostream &os, const RefusalCase &c) { return os << c.name; }

int32_t Verify(const uint8_t *pin, uint32_t n) { return QELT_SCardVerifyUserPin(pin, n); }
int32_t Change(const uint8_t *o, uint32_t m, const uint8_t *n, uint32_t k) {
  return QELT_SCardChangeUserPin(o, m, n, k);
}

// clang-format off
const RefusalCase kRefusals[] = {
  {"VerifyLength0",         [] { return Verify(kPin, 0); }, kBadLength},
  {"VerifyLength1",         [] { return Verify(kPin, 1); }, kBadLength},
  {"VerifyLength7",         [] { return Verify(kPin, 7); }, kBadLength},
  {"VerifyLengthFF",        [] { return Verify(kPin, 0xFF); }, kBadLength},
  // Only the low 8 bits count: 0x100 is 0, 0x107 is 7.
  {"VerifyLength100",       [] { return Verify(kPin, 0x100); }, kBadLength},
  {"VerifyLength107",       [] { return Verify(kPin, 0x107); }, kBadLength},
  {"ChangeCurrentTooShort", [] { return Change(kPin, 1, kNewPin, 4); }, kBadLength},
  {"ChangeNewTooLong",      [] { return Change(kPin, 4, kNewPin, 7); }, kBadLength},
  {"ChangeBothBad",         [] { return Change(kPin, 7, kNewPin, 1); }, kBadLength},
  {"ChangeCurrentLength0",  [] { return Change(kPin, 0x200, kNewPin, 6); }, kBadLength},
  // A null PIN with a length that passes is refused before any copy.
  {"VerifyNullPin",         [] { return Verify(nullptr, 4); }, kInvalidParameter},
  {"ChangeNullCurrent",     [] { return Change(nullptr, 4, kNewPin, 4); }, kInvalidParameter},
  {"ChangeNullNew",         [] { return Change(kPin, 4, nullptr, 4); }, kInvalidParameter},
  {"ChangeBothNull",        [] { return Change(nullptr, 2, nullptr, 6); }, kInvalidParameter},
  // The length check still comes first.
  {"VerifyNullPinBadLength", [] { return Verify(nullptr, 1); }, kBadLength},
  {"ChangeNullCurrentBadNewLength", [] { return Change(nullptr, 4, kNewPin, 7); }, kBadLength},
  {"ChangeNullNewBadCurrentLength", [] { return Change(kPin, 0, nullptr, 4); }, kBadLength},
};
// clang-format on

class PinRefusalTest : public card::CardTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PinRefusalTest, ReturnsZeroWithTheErrorSendsNothingAndClearsTheStatus) {
  BindM();
  // An earlier refusal by the card left a count; the refused call clears it.
  card::Answer({0x63, 0xC2});
  // These two checks make sure there is a count of 2 to lose. Without it, kNoCount at the end
  // would prove nothing about clearing.
  ASSERT_EQ(QELT_SCardVerifyUserPin(kPin, 4), 0);
  ASSERT_EQ(card::PinTimes(), 2);
  fake::ClearCalls();

  // Resets the code, so that the value checked next was set by the refused call and not by the
  // verify above.
  SetLastError(0);
  EXPECT_EQ(GetParam().call(), 0);
  EXPECT_EQ(GetLastError(), GetParam().error);
  // The message is evaluated on failure alone, so front() is not reached while the list is empty.
  EXPECT_TRUE(fake::Calls().empty()) << fake::Calls().front().function;
  EXPECT_EQ(card::PinTimes(), kNoCount);
}

INSTANTIATE_TEST_SUITE_P(Card, PinRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto &tpi) { return std::string(tpi.param.name); });

// Lengths whose low 8 bits lie in 2..6 are taken as those bits.
struct AcceptedCase {
  const char *name;
  std::function<int32_t()> call;
  // The full expected command, with Lc worked out from the low bytes of the lengths. For a change,
  // Lc counts both PINs and the separator: lengths 0x104 and 0x306 are taken as 4 and 6, giving 4
  // + 1 + 6 = 0x0B.
  Bytes sent;
};
std::ostream &operator<<(std::ostream &os, const AcceptedCase &c) { return os << c.name; }

Bytes Prefix(const uint8_t *pin, size_t n) { return Bytes(pin, pin + n); }

const AcceptedCase kAccepted[] = {
    {"VerifyLength2", [] { return Verify(kPin, 2); },
     card::Concat({{0x00, 0x20, 0x00, 0x01, 0x02}, Prefix(kPin, 2)})},
    {"VerifyLength6", [] { return Verify(kPin, 6); },
     card::Concat({{0x00, 0x20, 0x00, 0x01, 0x06}, Prefix(kPin, 6)})},
    {"VerifyLength104IsFour", [] { return Verify(kPin, 0x104); },
     card::Concat({{0x00, 0x20, 0x00, 0x01, 0x04}, Prefix(kPin, 4)})},
    {"VerifyLengthHighBitsSet", [] { return Verify(kPin, 0xFFFFFF03u); },
     card::Concat({{0x00, 0x20, 0x00, 0x01, 0x03}, Prefix(kPin, 3)})},
    {"ChangeLengths104And306", [] { return Change(kPin, 0x104, kNewPin, 0x306); },
     card::Concat({{0x80, 0x5E, 0x01, 0x01, 0x0B}, Prefix(kPin, 4), {0xFF}, Prefix(kNewPin, 6)})},
    {"ChangeTwoAndTwo", [] { return Change(kPin, 2, kNewPin, 2); },
     card::Concat({{0x80, 0x5E, 0x01, 0x01, 0x05}, Prefix(kPin, 2), {0xFF}, Prefix(kNewPin, 2)})},
};

class PinLengthAcceptedTest : public card::CardTest,
                              public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(PinLengthAcceptedTest, SendsTheLowByteAsLcAndThatManyPinBytes) {
  BindM();
  // A nonzero marker, so that the library clearing the code to 0 would be noticed as well as
  // setting an error.
  SetLastError(0x77);
  // No answer is queued, so the fake's default one is used, and it has to count as success.
  EXPECT_EQ(GetParam().call(), 1);
  EXPECT_EQ(GetLastError(), 0x77u) << "an accepted command must set no last-error code";
  EXPECT_EQ(card::SentCommands(), std::vector<Bytes>{GetParam().sent});
  // One exchange and nothing more: an accepted command is not followed by a retry read.
  EXPECT_EQ(fake::CallNames(), std::vector<std::string>{"mw_protocol"});
  ExpectCleanExchanges();
}

INSTANTIATE_TEST_SUITE_P(Card, PinLengthAcceptedTest, ::testing::ValuesIn(kAccepted),
                         [](const auto &tpi) { return std::string(tpi.param.name); });

// Families S, Z and H get the PIN arguments exactly as given: no length
// rule, no copy, no encoding, and their result comes back unchanged.
struct ForwardCase {
  int32_t keyType;
  // The three names are those under which the fakes record their calls. The verify name also
  // becomes the test's name, so it must be unique in the table and made of letters, digits and
  // underscores.
  const char *install;
  const char *verify;
  const char *change;
};
std::ostream &operator<<(std::ostream &os, const ForwardCase &c) { return os << c.verify; }

const ForwardCase kForwards[] = {
    {KEY_TYPE_SCARD, "SCardInstallUserPin", "SCardVerifyUserPin", "SCardChangeUserPin"},
    {KEY_TYPE_ZCARD, "ZCardInstallUserPin", "ZCardVerifyUserPin", "ZCardChangeUserPin"},
    {KEY_TYPE_HCARD, "HCardCert_Ordinal_3", "HCardCert_Ordinal_4", "HCardCert_Ordinal_5"},
};

class PinForwardTest : public card::CardTest, public ::testing::WithParamInterface<ForwardCase> {};

constexpr intptr_t kCardHandleSlot = card::kCardHandle;

// Arguments are compared as addresses, so a copy of the PIN with the same bytes would still fail.
intptr_t Addr(const void *p) { return reinterpret_cast<intptr_t>(p); }

TEST_P(PinForwardTest, PassesPointersAndWholeLengthsUnchecked) {
  const ForwardCase &c = GetParam();
  Bind(c.keyType);
  // Results chosen to show any change on the way back: turning them into 0 or 1 would alter each
  // of them, and cutting 0x10001 to 16 bits would give 1.
  fake::Returns(c.verify, 0x7F3);
  fake::Returns(c.change, -2);
  fake::Returns(c.install, 0x10001);
  // Family M would cut 0x104 to 4 and refuse the other four lengths. Here each must arrive whole.
  const uint32_t kLengths[] = {0x104, 1, 7, 0, 0xFFFFFFFFu};
  for (uint32_t n : kLengths) {
    SCOPED_TRACE(n);
    fake::ClearCalls();
    EXPECT_EQ(QELT_SCardVerifyUserPin(kPin, n), 0x7F3);
    // The second length differs from the first, so swapped lengths show. The sum is unsigned
    // 32-bit and wraps for the last entry: 0x10000 + 0xFFFFFFFF gives 0xFFFF, and the expected
    // value below wraps in the same way.
    EXPECT_EQ(QELT_SCardChangeUserPin(kPin, n, kNewPin, 0x10000 + n), -2);
    // Stops here on a wrong count, because the checks below index both calls.
    ASSERT_EQ(fake::Calls().size(), 2u);
    EXPECT_EQ(fake::Calls()[0].function, c.verify);
    EXPECT_EQ(fake::Calls()[0].args, (std::vector<intptr_t>{Addr(kPin), static_cast<intptr_t>(n)}));
    EXPECT_EQ(fake::Calls()[1].function, c.change);
    EXPECT_EQ(fake::Calls()[1].args,
              (std::vector<intptr_t>{Addr(kPin), static_cast<intptr_t>(n), Addr(kNewPin),
                                     static_cast<intptr_t>(0x10000 + n)}));
  }
  fake::ClearCalls();
  // Family M refuses a null PIN with this length. Here the null is passed on and recorded as 0.
  EXPECT_EQ(QELT_SCardVerifyUserPin(nullptr, 4), 0x7F3);
  EXPECT_EQ(QELT_SCardInstallUserPin(-1, 0, 0x7FFFFFFF, 9), 0x10001);
  EXPECT_EQ(fake::Calls().at(0).args, (std::vector<intptr_t>{0, 4}));
  EXPECT_EQ(fake::Calls().at(1).args, (std::vector<intptr_t>{-1, 0, 0x7FFFFFFF, 9}));
  // None of these calls may reach the driver directly, since the exchange belongs to the family's
  // own backend.
  EXPECT_EQ(fake::CountOf("mw_protocol"), 0u);
  ExpectLibraryStateDuringCalls();
}

INSTANTIATE_TEST_SUITE_P(Card, PinForwardTest, ::testing::ValuesIn(kForwards),
                         [](const auto &tpi) { return std::string(tpi.param.verify); });

class MInstallTest : public card::CardTest {};

TEST_F(MInstallTest, ForwardsWithTheCardHandleFirstAndSendsNothingOnSuccess) {
  BindM();
  // Any nonzero result would do as a success; 0x31 also shows that it is returned as it is and not
  // reduced to 1.
  fake::Returns("MCardInstallUserPin", 0x31);
  EXPECT_EQ(QELT_SCardInstallUserPin(-1, 0, 0x7FFFFFFF, 9), 0x31);
  EXPECT_EQ(fake::CallNames(), std::vector<std::string>{"MCardInstallUserPin"});
  // The handle is added by the library in front of the caller's four arguments, which keep their
  // order and values, negative ones included.
  EXPECT_EQ(fake::Calls()[0].args, (std::vector<intptr_t>{kCardHandleSlot, -1, 0, 0x7FFFFFFF, 9}));

  // A failure is followed by the retry read, and only by it.
  fake::ClearCalls();
  fake::Returns("MCardInstallUserPin", 0);
  // The retry read gets a status other than success, and the install must still return the
  // backend's 0. In ISO 7816 a 61 status announces more data; the exact call list below shows that
  // no further command is sent to fetch it.
  card::Answer({0x61, 0x10});
  EXPECT_EQ(QELT_SCardInstallUserPin(1, 2, 3, 4), 0);
  EXPECT_EQ(fake::CallNames(), (std::vector<std::string>{"MCardInstallUserPin", "mw_protocol"}));
  ExpectLibraryStateDuringCalls();
}

}  // namespace
