// Detection: the probe order M, S, Z, H and each of its branches.
#include <ostream>
#include <string>
#include <vector>

#include "FakeFixture.h"

namespace {

using Names = std::vector<std::string>;

// Scripts the fake backends so that QELT_InitSCard takes a chosen path, then compares the calls,
// their arguments, the result and the key type. Detection stops at the first family that binds. A
// family that isn't found passes the probe on, but once a family M reader has opened, a later
// failure closes it and ends the whole detection. Tests that loop over cases reset the fakes at
// the start of each round, so scripts and recorded calls don't carry over.
class DetectionTest : public FakeFixture {};

TEST_F(DetectionTest, NoKeyAnywhereProbesEveryFamilyAndBindsNothing) {
  EXPECT_EQ(QELT_InitSCard(), 0);
  EXPECT_EQ(QELT_GetKeyType(), KEY_TYPE_NONE);
  EXPECT_EQ(fake::CallNames(),
            (Names{"Mw_GetDevState", "InitSCard", "ZCardGetDevState", "HCardCert_Ordinal_18"}));
  // Family S has no device-state query in this sequence; it is tried directly under one fixed
  // reader name.
  EXPECT_EQ(fake::CallsOf("InitSCard")[0].text, "USB1");
  // One device-state buffer serves the whole detection.
  const intptr_t buffer = fake::CallsOf("Mw_GetDevState")[0].args[0];
  // Without this check, the two comparisons below would also hold if every query got a null
  // buffer.
  EXPECT_NE(buffer, 0);
  EXPECT_EQ(fake::CallsOf("ZCardGetDevState")[0].args, (std::vector<intptr_t>{10, buffer}));
  EXPECT_EQ(fake::CallsOf("HCardCert_Ordinal_18")[0].args, (std::vector<intptr_t>{10, buffer}));
  ExpectLibraryStateDuringCalls();
}

// The state lists indexes 2 and 4, and the lower one must be opened. The handle 0x2004 lies just
// above the refusal codes 0x2001 to 0x2003, so it must count as a real card handle.
TEST_F(DetectionTest, FamilyMUsesTheLowestListedSlotAndStoresBothHandles) {
  fake::Returns("Mw_GetDevState", 0);
  fake::SetDeviceState("Mw_GetDevState", "0010100000");
  fake::SetReaderHandle(0xCAFE0001u);
  fake::Returns("InitMCard", 0x2004);  // not a refusal
  ASSERT_EQ(QELT_InitSCard(), 1);
  EXPECT_EQ(QELT_GetKeyType(), KEY_TYPE_MCARD);
  EXPECT_EQ(fake::CallNames(), (Names{"Mw_GetDevState", "mw_init", "mw_reset", "InitMCard"}));

  const fake::Call init = fake::CallsOf("mw_init")[0];
  // Family M takes the zero-based index itself, where families Z and H take a name numbered from
  // 1.
  EXPECT_EQ(init.args[0], 2);
  EXPECT_EQ(init.args[1], 1);
  const fake::Call reset = fake::CallsOf("mw_reset")[0];
  EXPECT_EQ(reset.args[0], 0xCAFE0001);
  EXPECT_EQ(reset.lengthIn, 32u);
  EXPECT_TRUE(reset.bufferZeroed);
  EXPECT_EQ(fake::CallsOf("InitMCard")[0].args[0], 0xCAFE0001);

  // The stored handles: the card handle leads every family-M operation, the
  // reader handle carries the card commands.
  fake::ClearCalls();
  QELT_SCardSetCertNo(3);
  EXPECT_EQ(fake::CallsOf("MCardSetCertNo")[0].args, (std::vector<intptr_t>{0x2004, 3}));
  uint8_t name[37];
  QELT_GetContainerName(name);
  EXPECT_EQ(fake::CallsOf("mw_protocol")[0].args[0], 0xCAFE0001);
}

// The backend's handle is stored but never returned: the caller sees 1 even for 0xFFFFFFFF.
TEST_F(DetectionTest, FamilyMSuccessReturnsOneWhateverHandleTheBackendGave) {
  for (uint32_t handle : {1u, 0x2004u, 0xFFFFFFFFu}) {
    fake::Reset();
    fake::Returns("Mw_GetDevState", 0);
    fake::SetDeviceState("Mw_GetDevState", "1000000000");
    fake::Returns("InitMCard", handle);
    EXPECT_EQ(QELT_InitSCard(), 1) << handle;
    fake::ClearCalls();
    // Used to make the stored handle visible, as it is the first argument passed to the backend.
    QELT_SCardWriteCert(0);
    ASSERT_EQ(fake::CountOf("MCardWriteCert"), 1u);
    // Compares the low 32 bits only, so it doesn't matter how 0xFFFFFFFF was widened to the
    // argument type.
    EXPECT_EQ(static_cast<uint32_t>(fake::CallsOf("MCardWriteCert")[0].args[0]), handle);
  }
}

TEST_F(DetectionTest, InitMCardRefusalsCloseTheReaderAndEndTheProbe) {
  for (uint32_t refusal : {0u, 0x2001u, 0x2002u, 0x2003u}) {
    fake::Reset();
    fake::Returns("Mw_GetDevState", 0);
    fake::SetDeviceState("Mw_GetDevState", "1000000000");
    fake::SetReaderHandle(0x77);
    fake::Returns("InitMCard", refusal);
    // If the probe went on after the refusal, this would bind family S and return 1, so the
    // expected 0 proves that it stopped.
    fake::Returns("InitSCard", 1);  // an S key beside it is not found by this call
    EXPECT_EQ(QELT_InitSCard(), 0) << refusal;
    EXPECT_EQ(QELT_GetKeyType(), KEY_TYPE_NONE);
    EXPECT_EQ(fake::CallNames(),
              (Names{"Mw_GetDevState", "mw_init", "mw_reset", "InitMCard", "mw_close"}));
    EXPECT_EQ(fake::CallsOf("mw_close")[0].args[0], 0x77);
  }
}

// A nonzero reset result is a failure. The card is then never opened, so InitMCard is missing from
// the calls and only the reader is closed.
TEST_F(DetectionTest, ResetFailureClosesTheReaderAndEndsTheProbe) {
  fake::Returns("Mw_GetDevState", 0);
  fake::SetDeviceState("Mw_GetDevState", "0100000000");
  fake::SetReaderHandle(0x99);
  fake::Returns("mw_reset", 0x8001);
  fake::Returns("InitSCard", 1);
  EXPECT_EQ(QELT_InitSCard(), 0);
  EXPECT_EQ(QELT_GetKeyType(), KEY_TYPE_NONE);
  EXPECT_EQ(fake::CallNames(), (Names{"Mw_GetDevState", "mw_init", "mw_reset", "mw_close"}));
  EXPECT_EQ(fake::CallsOf("mw_close")[0].args[0], 0x99);
}

// Unlike a failed reset or a refused card, a reader that doesn't open lets the probe go on to
// family S. The handle mw_init left behind is still closed first.
TEST_F(DetectionTest, ReaderThatDoesNotOpenIsClosedAndFamilySIsTried) {
  fake::Returns("Mw_GetDevState", 0);
  fake::SetDeviceState("Mw_GetDevState", "0110000000");
  fake::SetReaderHandle(0x1234);  // what mw_init left behind
  fake::Returns("mw_init", 5);
  fake::Returns("InitSCard", 1);
  EXPECT_EQ(QELT_InitSCard(), 1);
  EXPECT_EQ(QELT_GetKeyType(), KEY_TYPE_SCARD);
  EXPECT_EQ(fake::CallNames(), (Names{"Mw_GetDevState", "mw_init", "mw_close", "InitSCard"}));
  EXPECT_EQ(fake::CallsOf("mw_init")[0].args[0], 1);  // slot index 2 is never tried
  EXPECT_EQ(fake::CallsOf("mw_close")[0].args[0], 0x1234);
}

TEST_F(DetectionTest, DriverThatFailsOrListsNoSlotGoesOnToFamilyS) {
  struct Case {
    // For Mw_GetDevState 0 is success, the reverse of the queries of families Z and H, where 0 is
    // failure.
    int64_t status;
    const char *state;
  };
  // Bytes 8 and 9 are not slots.
  for (Case c : {Case{1, "1111111111"}, Case{0, "0000000000"}, Case{0, "00000000111"},
                 Case{0, "22222222\x31\x31"}}) {
    fake::Reset();
    fake::Returns("Mw_GetDevState", c.status);
    fake::SetDeviceState("Mw_GetDevState", c.state);
    fake::Returns("InitSCard", 1);
    EXPECT_EQ(QELT_InitSCard(), 1) << c.state;
    // No mw_init may appear: without a listed slot there is no reader to open, and none to close.
    EXPECT_EQ(fake::CallNames(), (Names{"Mw_GetDevState", "InitSCard"})) << c.state;
  }
}

// The value -1 binds too, so the test is for nonzero and not for a positive number. The caller
// gets 1 in each case.
TEST_F(DetectionTest, FamilySBindsWithAnyNonzeroResult) {
  for (int64_t result : {1, 7, -1}) {
    fake::Reset();
    fake::Returns("Mw_GetDevState", 1);
    fake::Returns("InitSCard", result);
    EXPECT_EQ(QELT_InitSCard(), 1) << result;
    EXPECT_EQ(QELT_GetKeyType(), KEY_TYPE_SCARD);
  }
}

// Families Z and H share one probe shape: device state, then the first
// listed slot only.
struct ListedFamily {
  const char *devState;
  // Takes a reader name such as "USB3"; any nonzero result binds the family.
  const char *connect;
  int32_t keyType;
};
std::ostream &operator<<(std::ostream &os, const ListedFamily &f) { return os << f.connect; }

class ListedFamilyTest : public FakeFixture, public ::testing::WithParamInterface<ListedFamily> {
 protected:
  void SetUp() override {
    FakeFixture::SetUp();
    // Nothing of the families probed before this one.
    if (GetParam().keyType == KEY_TYPE_HCARD) fake::Returns("ZCardGetDevState", 0);
  }
};

// Walks through all eight slots. For slot 2 the state is 0011000000, and the one connection must
// name USB3.
TEST_P(ListedFamilyTest, ConnectsToTheFirstListedSlotByName) {
  const ListedFamily f = GetParam();
  for (size_t slot = 0; slot < 8; ++slot) {
    std::string state(10, '0');
    state[slot] = '1';
    // The last slot, index 7, gets no neighbour, because byte 8 is no longer a slot.
    if (slot + 1 < 8) state[slot + 1] = '1';  // a later slot is never tried
    fake::Reset();
    fake::Returns(f.devState, 1);
    fake::SetDeviceState(f.devState, state);
    fake::Returns(f.connect, 3);
    ASSERT_EQ(QELT_InitSCard(), 1);
    EXPECT_EQ(QELT_GetKeyType(), f.keyType);
    const fake::Call query = fake::CallsOf(f.devState)[0];
    EXPECT_EQ(query.args[0], 10);
    // The buffer is shared by all the queries, and family H is third to get it, so it must be
    // cleared again before each query.
    EXPECT_TRUE(query.bufferZeroed);
    ASSERT_EQ(fake::CountOf(f.connect), 1u);
    EXPECT_EQ(fake::CallsOf(f.connect)[0].text, "USB" + std::to_string(slot + 1));
  }
}

// Both slots 0 and 1 are listed, yet the refusal of the first ends this family's turn.
TEST_P(ListedFamilyTest, RefusedFirstSlotIsNotFollowedByALaterOne) {
  const ListedFamily f = GetParam();
  fake::Returns(f.devState, 1);
  fake::SetDeviceState(f.devState, "1100000000");
  fake::Returns(f.connect, 0);
  EXPECT_EQ(QELT_InitSCard(), 0);
  EXPECT_EQ(fake::CountOf(f.connect), 1u);
  EXPECT_EQ(QELT_GetKeyType(), KEY_TYPE_NONE);
  // The last recorded call shows where the probe went: after Z comes the device-state query of H,
  // while after H there is no family left and its own connect stays last.
  if (f.keyType == KEY_TYPE_ZCARD) {
    // Family H comes next.
    EXPECT_EQ(fake::CallNames().back(), "HCardCert_Ordinal_18");
  } else {
    EXPECT_EQ(fake::CallNames().back(), "HCardCert_Ordinal_1");
  }
}

// With status 0 every slot is listed but the query failed; with status 1 only bytes 8 and 9 are
// set. Connecting would succeed, so a wrong attempt would show in both the result and the call
// count.
TEST_P(ListedFamilyTest, FailedOrEmptyDeviceStateConnectsNothing) {
  const ListedFamily f = GetParam();
  for (int64_t status : {0, 1}) {
    fake::Reset();
    // The reset has just run, so what SetUp scripted for family Z is set once more.
    if (f.keyType == KEY_TYPE_HCARD) fake::Returns("ZCardGetDevState", 0);
    fake::Returns(f.devState, status);
    fake::SetDeviceState(f.devState, status ? "0000000011" : "1111111111");
    fake::Returns(f.connect, 1);
    EXPECT_EQ(QELT_InitSCard(), 0);
    EXPECT_EQ(fake::CountOf(f.connect), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Families, ListedFamilyTest,
    ::testing::Values(ListedFamily{"ZCardGetDevState", "InitZCard", KEY_TYPE_ZCARD},
                      ListedFamily{"HCardCert_Ordinal_18", "HCardCert_Ordinal_1", KEY_TYPE_HCARD}),
    [](const ::testing::TestParamInfo<ListedFamily> &p) {
      return p.param.keyType == KEY_TYPE_ZCARD ? std::string("Z") : std::string("H");
    });

TEST_F(DetectionTest, EveryDetectionStartsFromAClearedState) {
  // A failed PIN command leaves a count for the retry query...
  Bind(KEY_TYPE_SCARD);
  fake::Queue("SCardVerifyUserPin", fake::Outcome{0, true, 0x63C2});
  const uint8_t pin[] = {'1', '2'};
  EXPECT_EQ(QELT_SCardVerifyUserPin(pin, 2), 0);
  uint8_t tries = 0;
  // Makes sure there is a count to forget; the query returns 1 while a count is stored and 0 when
  // there is none.
  ASSERT_EQ(QELT_GetPinTimes(&tries), 1);

  // ...and a second detection, failing or not, forgets it and closes nothing.
  fake::Returns("InitSCard", 0);
  EXPECT_EQ(QELT_InitSCard(), 0);
  EXPECT_EQ(QELT_GetKeyType(), KEY_TYPE_NONE);
  EXPECT_EQ(QELT_GetPinTimes(&tries), 0);
  // Detection only drops its own state. Closing belongs to QELT_ExitSCard, so even a rebind from
  // family M to S calls no exit function.
  EXPECT_EQ(fake::CountOf("ExitSCard"), 0u);

  Bind(KEY_TYPE_MCARD);
  Bind(KEY_TYPE_SCARD);
  EXPECT_EQ(fake::CountOf("ExitMCard") + fake::CountOf("mw_close"), 0u);
  // The old card handle is gone with the binding.
  QELT_SCardSetCertNo(1);
  EXPECT_EQ(fake::CountOf("MCardSetCertNo"), 0u);
  EXPECT_EQ(fake::CountOf("SCardSetCertNo"), 1u);
}

// Family H is probed last, so its code is the one that must still be readable after detection
// returns.
TEST_F(DetectionTest, LastErrorOfTheBackendsIsLeftAsTheyLeftIt) {
  fake::SetDefault("HCardCert_Ordinal_18", fake::Outcome{0, true, 0xE0000042u});
  SetLastError(0);
  EXPECT_EQ(QELT_InitSCard(), 0);
  EXPECT_EQ(GetLastError(), 0xE0000042u);
}

}  // namespace
