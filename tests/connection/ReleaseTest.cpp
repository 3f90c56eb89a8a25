// Release: each family's exit, the handles cleared, the key type kept.
#include <ostream>
#include <string>
#include <vector>

#include "FakeFixture.h"

namespace {

using Names = std::vector<std::string>;

// Binds a family, releases it and checks which exit functions ran and what still works afterwards.
// Family M closes the card and then the reader, each with its own handle, and always reports 1
// here. Families S, Z and H call one exit function and return its result unchanged. The key type
// survives release, so later operations are still routed by it.
class ReleaseTest : public FakeFixture {};

TEST_F(ReleaseTest, UnboundReleaseCallsNothing) {
  EXPECT_EQ(QELT_GetKeyType(), KEY_TYPE_NONE);
  EXPECT_EQ(QELT_ExitSCard(), 0);
  EXPECT_TRUE(fake::Calls().empty());
}

TEST_F(ReleaseTest, FamilyMClosesCardThenReaderOnceAndKeepsTheKeyType) {
  // The second argument is the card handle and the third the reader handle; distinct values reveal
  // a mix-up between the two closes.
  Bind(KEY_TYPE_MCARD, 0x4D07, 0x5107);
  fake::Returns("ExitMCard", 0);  // ignored
  EXPECT_EQ(QELT_ExitSCard(), 1);
  EXPECT_EQ(fake::CallNames(), (Names{"ExitMCard", "mw_close"}));
  EXPECT_EQ(fake::CallsOf("ExitMCard")[0].args, (std::vector<intptr_t>{0x4D07}));
  EXPECT_EQ(fake::CallsOf("mw_close")[0].args, (std::vector<intptr_t>{0x5107}));

  EXPECT_EQ(QELT_ExitSCard(), 1);
  EXPECT_EQ(fake::Calls().size(), 2u) << "a second release calls nothing";
  EXPECT_EQ(QELT_GetKeyType(), KEY_TYPE_MCARD);

  // Released: family-M operations find no card handle and call nothing.
  fake::ClearCalls();
  uint8_t name[37];
  const uint8_t pin[] = {'1', '2', '3', '4'};
  EXPECT_EQ(QELT_SCardSignDigest(1, 2, 3, 4, 5), 0);
  EXPECT_EQ(QELT_SCardVerifyUserPin(pin, 4), 0);
  // The key type still says family M, so it is the cleared card handle that stops these calls.
  EXPECT_EQ(QELT_SCardInstallUserPin(1, 2, 3, 4), 0);
  EXPECT_EQ(QELT_GetContainerName(name), 0);
  EXPECT_TRUE(fake::Calls().empty());
}

struct ExitCase {
  int32_t keyType;
  const char *exit;
};
std::ostream &operator<<(std::ostream &os, const ExitCase &c) { return os << c.exit; }

class FamilyExitTest : public FakeFixture, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(FamilyExitTest, ReturnsTheExitResultBitForBitEveryTime) {
  const ExitCase c = GetParam();
  Bind(c.keyType);
  // Zero and -1 are included because a failed exit must neither be turned into 1 nor prevent the
  // next release from calling the backend again.
  for (int64_t result : {1, 0, 2, -1, 0x7FFFFFFF}) {
    fake::ClearCalls();
    fake::Returns(c.exit, result);
    EXPECT_EQ(QELT_ExitSCard(), static_cast<int32_t>(result));
    EXPECT_EQ(fake::CallNames(), (Names{c.exit}));
    EXPECT_TRUE(fake::Calls()[0].args.empty());
    EXPECT_EQ(QELT_GetKeyType(), c.keyType);
  }
  // Still routed to the family after release: its backend decides.
  fake::ClearCalls();
  QELT_SCardGetRandom(16, 0);
  EXPECT_EQ(fake::Calls().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyExitTest,
                         ::testing::Values(ExitCase{KEY_TYPE_SCARD, "ExitSCard"},
                                           ExitCase{KEY_TYPE_ZCARD, "ExitZCard"},
                                           ExitCase{KEY_TYPE_HCARD, "HCardCert_Ordinal_2"}),
                         [](const ::testing::TestParamInfo<ExitCase> &p) {
                           // The key type indexes the string, so 2 gives "S"; the question mark
                           // fills position 0, which no case uses.
                           return std::string(1, "?MSZH"[p.param.keyType]);
                         });

}  // namespace
