// What a PIN command leaves behind, observed as the retry count the caller
// gets from QELT_GetPinTimes.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "CardFixture.h"

namespace {

using card::Bytes;
using card::kNoCount;

// Checks what each PIN command returns and which retry count it leaves behind. A row of the status
// table binds a key family, scripts a backend result or a card answer, runs one command and then
// asks for the count. Family M verify and change take their outcome from the card's last two
// bytes; the other families take theirs from the backend's result and last-error code. The
// lifetime tests then follow a count of 2 through other calls, release, a new detection and a
// later success. The last test runs the same commands with no key bound.
enum class Op { Install, Verify, Change };

// Four ASCII digits without a terminator, so every call passes the length 4 beside it. The change
// command gets the same bytes as both of its PINs.
const uint8_t kPin[] = {'1', '2', '3', '4'};

// Runs one command with fixed arguments. The tests here compare only results, counts, calls and
// last-error codes, so the install arguments 1 to 4 carry no meaning for them.
int32_t RunPinCommand(Op op) {
  switch (op) {
    case Op::Install:
      return QELT_SCardInstallUserPin(1, 2, 3, 4);
    case Op::Verify:
      return QELT_SCardVerifyUserPin(kPin, 4);
    case Op::Change:
      return QELT_SCardChangeUserPin(kPin, 4, kPin, 4);
  }
  // Reached only by a value outside the enumeration, since each enumerator returns from the
  // switch.
  return -1;
}

// Looks up which fake function must be scripted for a family and command. Null means there is
// none: family M verify and change go straight to the card through mw_protocol, and the caller
// then skips the backend setup.
const char *BackendOf(int32_t keyType, Op op) {
  static const char *const kNames[5][3] = {
      {nullptr, nullptr, nullptr},
      {"MCardInstallUserPin", nullptr, nullptr},
      {"SCardInstallUserPin", "SCardVerifyUserPin", "SCardChangeUserPin"},
      {"ZCardInstallUserPin", "ZCardVerifyUserPin", "ZCardChangeUserPin"},
      {"HCardCert_Ordinal_3", "HCardCert_Ordinal_4", "HCardCert_Ordinal_5"},
  };
  // The key type picks the row, so it must lie in 0 to 4, and the enumerator's value picks the
  // column. Reordering Op means reordering the columns too: ZCARD (3) with Verify (1) gives
  // ZCardVerifyUserPin.
  return kNames[keyType][static_cast<int>(op)];
}

// Builds an answer of exactly total bytes that ends in the given status word. Ending(40, 0x90,
// 0x05) is 38 filler bytes and then 90 05. The total must be at least 2, because the unsigned
// subtraction would wrap below that.
Bytes Ending(size_t total, uint8_t sw1, uint8_t sw2) {
  Bytes b(total - 2, 0x11);
  b.push_back(sw1);
  b.push_back(sw2);
  return b;
}

// Sets only the bytes and leaves the other response fields at their defaults. Rows whose reported
// length differs from the bytes use card::Reported instead.
fake::Response Plain(Bytes bytes) {
  fake::Response r;
  r.bytes = std::move(bytes);
  return r;
}

// One row of the table. For family M verify and change the backend and lastError columns have no
// effect, as no backend is scripted. Family M install uses both sources: the backend decides the
// result, and after a failure the card's answer supplies the count.
struct StatusCase {
  const char *name;
  int32_t keyType;
  Op op;
  fake::Response answer;  // the card's answer, for family M
  int64_t backend;        // the backend's result (install, and S, Z, H)
  uint32_t lastError;     // what the backend leaves as last-error
  // The value the PIN command must return. Where a backend is involved it equals the backend's own
  // value, so 7 stays 7 and -1 stays -1.
  int32_t result;
  int tries;    // what QELT_GetPinTimes reports afterwards
  size_t sent;  // commands sent to the card
};
// GoogleTest prints a parameter through this operator, so a failing case shows its name and not a
// dump of the structure's bytes.
std::ostream &operator<<(std::ostream &os, const StatusCase &c) { return os << c.name; }

constexpr int32_t M = KEY_TYPE_MCARD;
constexpr int32_t S = KEY_TYPE_SCARD;
constexpr int32_t Z = KEY_TYPE_ZCARD;
constexpr int32_t H = KEY_TYPE_HCARD;

// clang-format off
const StatusCase kStatusCases[] = {
  // Family M verify and change: the card's status word.
  {"MVerifyAccepted",            M, Op::Verify,  Plain({0x90, 0x00}),       0, 0, 1, kNoCount, 1},
  {"MVerifyOnlyLastTwoBytesCount", M, Op::Verify, Plain({0x00, 0x90, 0x00}), 0, 0, 1, kNoCount, 1},
  {"MVerifyFullBufferAccepted",  M, Op::Verify,  Plain(Ending(512, 0x90, 0x00)), 0, 0, 1, kNoCount, 1},
  {"MVerify63C3",                M, Op::Verify,  Plain({0x63, 0xC3}),       0, 0, 0, 3, 1},
  {"MChange63CF",                M, Op::Change,  Plain({0x63, 0xCF}),       0, 0, 0, 15, 1},
  {"MVerify6300",                M, Op::Verify,  Plain({0x63, 0x00}),       0, 0, 0, 0, 1},
  {"MVerify6983Blocked",         M, Op::Verify,  Plain({0x69, 0x83}),       0, 0, 0, 0, 1},
  {"MChange6983Blocked",         M, Op::Change,  Plain({0x69, 0x83}),       0, 0, 0, 0, 1},
  {"MVerify9001",                M, Op::Verify,  Plain({0x90, 0x01}),       0, 0, 0, 1, 1},
  {"MChange9005",                M, Op::Change,  Plain(Ending(40, 0x90, 0x05)), 0, 0, 0, 5, 1},
  {"MVerify6A82NoCount",         M, Op::Verify,  Plain({0x6A, 0x82}),       0, 0, 0, kNoCount, 1},
  // 61xx and 6Cxx get no follow-up command.
  {"MVerify6110NoFollowUp",      M, Op::Verify,  Plain({0x61, 0x10}),       0, 0, 0, kNoCount, 1},
  {"MChange6C10NoFollowUp",      M, Op::Change,  Plain({0x6C, 0x10}),       0, 0, 0, kNoCount, 1},
  {"MVerifyStatusInsideData",    M, Op::Verify,  Plain({0x90, 0x00, 0x90}), 0, 0, 0, kNoCount, 1},
  // Lengths that leave no status word inside the buffer: a plain failure.
  {"MVerifyLength0",             M, Op::Verify,  card::Reported({0x63, 0xC2}, 0), 0, 0, 0, kNoCount, 1},
  {"MVerifyLength1",             M, Op::Verify,  card::Reported({0x90, 0x00}, 1), 0, 0, 0, kNoCount, 1},
  {"MVerifyLength513",           M, Op::Verify,  card::Reported(Ending(512, 0x63, 0xC2), 513), 0, 0, 0, kNoCount, 1},
  {"MChangeLengthAllOnes",       M, Op::Change,  card::Reported({0x63, 0xC2}, 0xFFFFFFFFu), 0, 0, 0, kNoCount, 1},
  {"MVerifyDriverWritesNothing", M, Op::Verify,  card::WritesNothing(),     0, 0, 0, kNoCount, 1},
  // Family M install: the backend, then on failure the retry read.
  {"MInstallSucceeds",           M, Op::Install, Plain({0x63, 0xC1}),       5, 0, 5, kNoCount, 0},
  {"MInstallRetryCounter33",     M, Op::Install, Plain({0x33, 0x90, 0x00}), 0, 0, 0, 3, 1},
  {"MInstallRetryCounter00",     M, Op::Install, Plain({0x00, 0x90, 0x00}), 0, 0, 0, 0, 1},
  {"MInstallRetryCounter05Long", M, Op::Install, Plain({0x05, 0x90, 0x77, 0x90, 0x00}), 0, 0, 0, 5, 1},
  // 90 00 alone reads as the word 0x0090: no count.
  {"MInstallRetryStatusOnly",    M, Op::Install, Plain({0x90, 0x00}),       0, 0, 0, kNoCount, 1},
  {"MInstallRetryRefused",       M, Op::Install, Plain({0x6D, 0x00}),       0, 0, 0, kNoCount, 1},
  {"MInstallRetryLength513",     M, Op::Install, card::Reported(Ending(512, 0x90, 0x00), 513), 0, 0, 0, kNoCount, 1},
  // The family-M backend's last-error code is not a status word.
  {"MInstallIgnoresLastError",   M, Op::Install, Plain({0x6D, 0x00}),       0, 0x63C1, 0, kNoCount, 1},
  // Families S, Z and H: the low 16 bits of the backend's last-error code.
  {"SVerify63C1",                S, Op::Verify,  {}, 0, 0x63C1, 0, 1, 0},
  {"SInstall6983",               S, Op::Install, {}, 0, 0x6983, 0, 0, 0},
  {"SChangeOtherCode",           S, Op::Change,  {}, 0, 0x1234, 0, kNoCount, 0},
  {"SVerifyHighBitsOnly",        S, Op::Verify,  {}, 0, 0x69830000u, 0, kNoCount, 0},
  {"ZChange6983",                Z, Op::Change,  {}, 0, 0x6983, 0, 0, 0},
  {"ZVerify9005NotFamilyM",      Z, Op::Verify,  {}, 0, 0x9005, 0, kNoCount, 0},
  {"ZInstallSuccessLeavesNone",  Z, Op::Install, {}, 7, 0x63C1, 7, kNoCount, 0},
  {"HInstallHighBitsDropped",    H, Op::Install, {}, 0, 0xABCD63C2u, 0, 2, 0},
  {"HVerify63CF",                H, Op::Verify,  {}, 0, 0x63CF, 0, 15, 0},
  {"HChange6983",                H, Op::Change,  {}, 0, 0x6983, 0, 0, 0},
  {"HVerifyNegativeResultPasses", H, Op::Verify, {}, -1, 0x63C1, -1, kNoCount, 0},
  {"SInstall9000NotFamilyM",     S, Op::Install, {}, 0, 0x9000, 0, kNoCount, 0},
};
// clang-format on

class PinStatusTest : public card::CardTest, public ::testing::WithParamInterface<StatusCase> {};

// Binds the family, scripts the outcome, runs the command once, and then compares everything it
// left behind.
TEST_P(PinStatusTest, LeavesTheRetryCountThatTheAnswerCarries) {
  const StatusCase &c = GetParam();
  if (c.keyType == M) {
    BindM();
  } else {
    Bind(c.keyType);
  }
  if (const char *backend = BackendOf(c.keyType, c.op)) {
    fake::SetDefault(backend, fake::Outcome{c.backend, true, c.lastError});
  }
  // Queued for every row, even where no command may be sent. In MInstallSucceeds the answer 63 C1
  // would give a count of 1 if the retry read ran, so kNoCount and zero commands show that it did
  // not.
  fake::QueueResponse(c.answer);
  // Starts from a known code, so the comparison at the end can't pass on a leftover from binding.
  SetLastError(0);

  EXPECT_EQ(RunPinCommand(c.op), c.result);
  EXPECT_EQ(card::PinTimes(), c.tries);
  // The query only reads the stored status; it must not use it up.
  EXPECT_EQ(card::PinTimes(), c.tries) << "asking again changed the answer";
  // Counted after both queries, so a query that itself sent a command to the card would fail here
  // as well.
  EXPECT_EQ(fake::CountOf("mw_protocol"), c.sent);
  ExpectCleanExchanges();
  // Family M verify and change have no scripted backend, so their lastError column is nothing to
  // compare with.
  if (c.keyType != M) {
    EXPECT_EQ(GetLastError(), c.lastError) << "the backend's last-error code must reach the caller";
  }
}

// The row name becomes part of the test name, so it must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Card, PinStatusTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto &tpi) { return std::string(tpi.param.name); });

// A failure that leaves a count, and a success, on each family.
struct FamilyScript {
  int32_t keyType;
  // Verification must then return 0, as FailVerify expects.
  std::function<void()> fail;  // leaves 2 tries
  std::function<void()> succeed;
};
std::ostream &operator<<(std::ostream &os, const FamilyScript &f) { return os << f.keyType; }

// The low four bits of 0x63C2 are the count, 2, which matches the 63 C2 that family M gets from
// the card.
void BackendFails(const char *name) { fake::SetDefault(name, fake::Outcome{0, true, 0x63C2}); }
void BackendSucceeds(const char *name) { fake::SetDefault(name, fake::Outcome{1, true, 0}); }

// clang-format off
const FamilyScript kFamilies[] = {
  {M, [] { card::Answer({0x63, 0xC2}); },       [] { card::Answer({0x90, 0x00}); }},
  {S, [] { BackendFails("SCardVerifyUserPin"); }, [] { BackendSucceeds("SCardVerifyUserPin"); }},
  {Z, [] { BackendFails("ZCardVerifyUserPin"); }, [] { BackendSucceeds("ZCardVerifyUserPin"); }},
  {H, [] { BackendFails("HCardCert_Ordinal_4"); }, [] { BackendSucceeds("HCardCert_Ordinal_4"); }},
};
// clang-format on

class PinStatusLifetimeTest : public card::CardTest,
                              public ::testing::WithParamInterface<FamilyScript> {
 protected:
  void BindFamily() {
    if (GetParam().keyType == M) {
      BindM();
    } else {
      Bind(GetParam().keyType);
    }
  }
  // Brings any family to the same starting point, a stored count of 2. The family must be bound
  // already. A fatal assertion leaves only this helper, not the test that called it.
  void FailVerify() {
    GetParam().fail();
    EXPECT_EQ(QELT_SCardVerifyUserPin(kPin, 4), 0);
    ASSERT_EQ(card::PinTimes(), 2);
  }
};

TEST_P(PinStatusLifetimeTest, KeptByOtherCallsAndReleaseClearedByTheNextPinCommand) {
  BindFamily();
  FailVerify();
  uint8_t name[37];
  // For family M this sends commands to the card, so it shows that an ordinary exchange doesn't
  // overwrite the PIN status.
  QELT_GetContainerName(name);
  QELT_SCardSetCertNo(1);
  EXPECT_EQ(card::PinTimes(), 2) << "an export other than a PIN command changed the status";
  // Family M reports a fixed 1, while the others pass on the result of their exit function, which
  // is not scripted here.
  EXPECT_EQ(QELT_ExitSCard(), GetParam().keyType == M ? 1 : 0);
  EXPECT_EQ(card::PinTimes(), 2) << "release must keep the status";

  BindFamily();  // a fresh detection after a release
  EXPECT_EQ(card::PinTimes(), kNoCount) << "detection must clear the status";

  // The new binding has already cleared the count, so it is set to 2 again; otherwise the success
  // below would have nothing to clear.
  FailVerify();
  GetParam().succeed();
  EXPECT_NE(QELT_SCardVerifyUserPin(kPin, 4), 0);
  EXPECT_EQ(card::PinTimes(), kNoCount) << "a success must clear the status";
}

TEST_P(PinStatusLifetimeTest, FailedDetectionClearsTheStatus) {
  BindFamily();
  FailVerify();
  // Drops the scripts that made the family bind, so the next detection finds no key. For
  // Mw_GetDevState a result of 1 means failure.
  fake::Reset();
  fake::Returns("Mw_GetDevState", 1);
  EXPECT_EQ(QELT_InitSCard(), 0);
  EXPECT_EQ(card::PinTimes(), kNoCount);
}

TEST_P(PinStatusLifetimeTest, NullTriesPointerGivesZeroAndCallsNothing) {
  BindFamily();
  FailVerify();
  // Forgets the calls made by binding and verifying, so the empty list below speaks for the null
  // query alone.
  fake::ClearCalls();
  EXPECT_EQ(QELT_GetPinTimes(nullptr), 0);
  EXPECT_TRUE(fake::Calls().empty());
  EXPECT_EQ(card::PinTimes(), 2);
}

INSTANTIATE_TEST_SUITE_P(Card, PinStatusLifetimeTest, ::testing::ValuesIn(kFamilies),
                         [](const auto &tpi) {
                           return "KeyType" + std::to_string(tpi.param.keyType);
                         });

class NoKeyPinTest : public card::CardTest {};

TEST_F(NoKeyPinTest, PinCommandsReturnZeroSetNoErrorAndLeaveNoCount) {
  ASSERT_EQ(QELT_GetKeyType(), KEY_TYPE_NONE);
  for (Op op : {Op::Install, Op::Verify, Op::Change}) {
    // A marker set anew for each command: with no key bound, nothing may touch the last-error
    // code.
    SetLastError(0x5A5A);
    EXPECT_EQ(RunPinCommand(op), 0);
    EXPECT_EQ(GetLastError(), 0x5A5Au);
  }
  EXPECT_EQ(card::PinTimes(), kNoCount);
  EXPECT_TRUE(fake::Calls().empty());
}

}  // namespace
