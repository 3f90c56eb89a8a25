// The routed operations on every key type, as one table.
#include <ostream>
#include <string>
#include <vector>

#include "ExportTable.h"
#include "FakeFixture.h"

namespace {

// The top bit is set, so where intptr_t has 64 bits a handle that was sign-extended on its way to
// the backend would differ from the expected argument.
constexpr uint32_t kCardHandle = 0xFEEDC0DEu;

struct FamilyCase {
  int32_t keyType;
};
// Lets GoogleTest print the key type in failure messages.
std::ostream &operator<<(std::ostream &os, FamilyCase c) { return os << "key type " << c.keyType; }

class RoutingTest : public FakeFixture, public ::testing::WithParamInterface<FamilyCase> {
 protected:
  void SetUp() override {
    FakeFixture::SetUp();
    Bind(GetParam().keyType, kCardHandle);
  }
};

std::vector<intptr_t> ExpectedArgs(const exports::Routed &r, int32_t keyType) {
  std::vector<intptr_t> args(exports::kSlots, exports::kSlots + r.slots);
  // Only family M's backends take the card handle, and they take it first. An operation with two
  // slots is expected with three arguments there and with two on the other families.
  if (keyType == KEY_TYPE_MCARD) args.insert(args.begin(), static_cast<intptr_t>(kCardHandle));
  return args;
}

TEST_P(RoutingTest, EachExportCallsItsFamilysOperationWithTheSlotsUnchanged) {
  const int32_t keyType = GetParam().keyType;
  for (const exports::Routed &r : exports::kRouted) {
    SCOPED_TRACE(r.name);
    const char *backend = exports::BackendOf(r, keyType);
    // Covers success, failure and values that are neither 0 nor 1, so a wrapper that reduces the
    // result to a plain yes or no is caught. Calls are cleared for each value, which is what makes
    // the count of exactly one call meaningful.
    for (int64_t result : std::initializer_list<int64_t>{2, -1, 1, 0, INT32_MIN}) {
      fake::ClearCalls();
      if (backend != nullptr) fake::Returns(backend, result);
      const int32_t got = r.invoke(exports::kSlots);
      // The family has no such operation: the export must return 0 without calling a backend.
      if (backend == nullptr) {
        EXPECT_EQ(got, 0);
        EXPECT_TRUE(fake::Calls().empty()) << fake::Calls().front().function;
        continue;
      }
      ASSERT_EQ(fake::Calls().size(), 1u);
      EXPECT_EQ(fake::Calls()[0].function, backend);
      EXPECT_EQ(fake::Calls()[0].args, ExpectedArgs(r, keyType));
      if (keyType == KEY_TYPE_MCARD && r.negatesMCard) {
        // These M backends report success as 0, and the export turns that round: 0 becomes 1,
        // while 2, -1, 1 and INT32_MIN become 0.
        EXPECT_EQ(got, result == 0 ? 1 : 0) << "backend result " << result;
      } else {
        EXPECT_EQ(got, static_cast<int32_t>(result)) << "backend result " << result;
      }
    }
  }
  ExpectLibraryStateDuringCalls();
}

TEST_P(RoutingTest, BackendLastErrorReachesTheCaller) {
  const int32_t keyType = GetParam().keyType;
  uint32_t code = 0xE0001000u;
  for (const exports::Routed &r : exports::kRouted) {
    const char *backend = exports::BackendOf(r, keyType);
    if (backend == nullptr) continue;
    // Each export gets its own code, starting at 0xE0001001, and the last error is cleared before
    // the call. A value left over from the previous export therefore cannot pass.
    ++code;
    fake::SetDefault(backend, fake::Outcome{0, true, code});
    SetLastError(0);
    r.invoke(exports::kSlots);
    EXPECT_EQ(GetLastError(), code) << r.name;
  }
}

TEST_P(RoutingTest, WritesNoStateOfItsOwn) {
  // A count left by a failed PIN command survives every routed call.
  const int32_t keyType = GetParam().keyType;
  if (keyType == KEY_TYPE_MCARD) {
    // A status of 63 Cx means a wrong PIN with x tries left, here 2. Family M gets it as a card
    // response, the others as the backend's last error 0x63C2.
    fake::QueueResponse({0x63, 0xC2});
  } else {
    const char *verify = keyType == KEY_TYPE_SCARD   ? "SCardVerifyUserPin"
                         : keyType == KEY_TYPE_ZCARD ? "ZCardVerifyUserPin"
                                                     : "HCardCert_Ordinal_4";
    fake::Queue(verify, fake::Outcome{0, true, 0x63C2});
  }
  ASSERT_EQ(QELT_SCardVerifyUserPin(exports::kPin, 4), 0);
  for (const exports::Routed &r : exports::kRouted) r.invoke(exports::kSlots);
  uint8_t tries = 0xAA;
  EXPECT_EQ(QELT_GetPinTimes(&tries), 1);
  // Still the count from the failed PIN check, although every routed export has run since.
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(QELT_GetKeyType(), keyType);
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, RoutingTest,
                         ::testing::Values(FamilyCase{KEY_TYPE_MCARD}, FamilyCase{KEY_TYPE_SCARD},
                                           FamilyCase{KEY_TYPE_ZCARD}, FamilyCase{KEY_TYPE_HCARD}),
                         [](const ::testing::TestParamInfo<FamilyCase> &p) {
                           // The key type is the index into the string, so the types must stay
                           // within 0 to 4. A further family needs its letter added here, because
                           // test names have to be unique and printable.
                           return std::string(1, "?MSZH"[p.param.keyType]);
                         });

class UnroutedTest : public FakeFixture {
 protected:
  void ExpectEveryRoutedExportCallsNothing() {
    for (const exports::Routed &r : exports::kRouted) {
      fake::ClearCalls();
      EXPECT_EQ(r.invoke(exports::kSlots), 0) << r.name;
      EXPECT_TRUE(fake::Calls().empty()) << r.name;
    }
  }
};

TEST_F(UnroutedTest, NoKeyBound) { ExpectEveryRoutedExportCallsNothing(); }

TEST_F(UnroutedTest, FamilyMReleased) {
  Bind(KEY_TYPE_MCARD);
  // Every backend would succeed: still nothing may be called without a card handle.
  for (const exports::Routed &r : exports::kRouted) {
    // Operations that family M lacks have a null backend name and are skipped.
    if (r.mcard != nullptr) fake::Returns(r.mcard, 1);
  }
  ASSERT_EQ(QELT_ExitSCard(), 1);
  ExpectEveryRoutedExportCallsNothing();
}

}  // namespace
