// The PC/SC reader set where no daemon answers: every call fails at once
// with a nonzero status, and nothing is written that should not be.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "PcscReaders.h"
#include "ReaderBackend.h"

namespace mwusbd {
namespace {

// The input lists "00 01" before "00 00" and ACME last, so the expected result matches neither the
// input order nor its reverse. 'A' (0x41) sorts before 'V' (0x56), and the two Virtual PCD names
// differ only in their final digit.
TEST(PcscSlotOrder, SortsTheReaderNamesByByteValue) {
  // The literal's own terminating null follows the last written \0, and together they form the
  // empty string that ends the list; sizeof counts both.
  const char list[] = "Virtual PCD 00 01\0Virtual PCD 00 00\0ACME Reader [CCID] 00 00\0";
  EXPECT_EQ(PcscSlotOrder(list, sizeof list),
            (std::vector<std::string>{"ACME Reader [CCID] 00 00", "Virtual PCD 00 00",
                                      "Virtual PCD 00 01"}));
}

TEST(PcscSlotOrder, StopsAtTheEndOfTheListOrOfTheBuffer) {
  // The empty string after B ends the list, so A is ignored although it lies within the given
  // size.
  const char listEnd[] = "B\0\0A\0";
  EXPECT_EQ(PcscSlotOrder(listEnd, sizeof listEnd), (std::vector<std::string>{"B"}));
  // "AX" reaches the end of the buffer without a null. It is dropped rather than read past the
  // fourth byte.
  const char unterminated[] = {'B', '\0', 'A', 'X'};
  EXPECT_EQ(PcscSlotOrder(unterminated, sizeof unterminated), (std::vector<std::string>{"B"}));
  const char duplicate[] = "R\0R\0";
  EXPECT_EQ(PcscSlotOrder(duplicate, sizeof duplicate), (std::vector<std::string>{"R"}));
  // A null list is accepted whatever size is claimed, here 10, and a list holding just its
  // terminator gives no names either.
  EXPECT_TRUE(PcscSlotOrder(nullptr, 10).empty());
  EXPECT_TRUE(PcscSlotOrder("", 1).empty());
}

// The client library reads its socket's name once, from the environment;
// the test's own name for it leads nowhere.
class NoDaemon : public ::testing::Test {
 protected:
  // The last argument 0 keeps a name already set in the environment. This has to run before the
  // first PC/SC call in the process, since a later change would not be seen.
  static void SetUpTestSuite() {
    setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/qelt-no-pcscd.comm", 0);
  }
  void SetUp() override {
    // Checked before each test, because a name kept from the environment could lead to a live
    // socket.
    ASSERT_EQ(access(getenv("PCSCLITE_CSOCK_NAME"), F_OK), -1);
    // A call that hangs ends the process, and so fails the test.
    alarm(20);
    readers_ = MakePcscReaders();
    started_ = std::chrono::steady_clock::now();
  }
  void TearDown() override {
    EXPECT_LT(std::chrono::steady_clock::now() - started_, std::chrono::seconds(5));
    alarm(0);
  }
  std::unique_ptr<ReaderBackend> readers_;
  std::chrono::steady_clock::time_point started_;
};

TEST_F(NoDaemon, DeviceStateFailsAndMarksNoSlot) {
  char state[10];
  // The filler shows that all ten bytes are written as '0' even when the call fails.
  memset(state, 'x', sizeof state);
  EXPECT_NE(readers_->GetDevState(state), 0);
  EXPECT_EQ(std::string(state, 10), "0000000000");
  EXPECT_NE(readers_->GetDevState(nullptr), 0);
}

TEST_F(NoDaemon, OpeningASlotFailsAndGivesNoHandle) {
  for (int32_t slot : {0, 7}) {
    // Starting from 77 proves that Init itself clears the handle on failure.
    uint32_t handle = 77;
    EXPECT_NE(readers_->Init(slot, 1, &handle), 0) << slot;
    EXPECT_EQ(handle, 0u) << slot;
  }
  for (int32_t slot : {-1, 8, 1000}) {
    uint32_t handle = 77;
    EXPECT_NE(readers_->Init(slot, 1, &handle), 0) << slot;
  }
  EXPECT_NE(readers_->Init(0, 1, nullptr), 0);
}

TEST_F(NoDaemon, UnknownHandlesAreRefused) {
  for (uint32_t handle : {0u, 1u, 0xFFFFFFFFu}) {
    uint8_t atr[32] = {0};
    uint32_t atrLength = sizeof atr;
    EXPECT_NE(readers_->Reset(handle, atr, &atrLength), 0) << handle;
    const uint8_t command[] = {0x80, 0xCA, 0x00, 0x00, 0x01};
    uint8_t response[512] = {0};
    uint32_t responseLength = sizeof response;
    // The length goes in as the buffer's capacity, 512, and must come back as 0, so a caller that
    // ignores the status finds no response bytes.
    EXPECT_NE(readers_->Protocol(handle, sizeof command, command, &responseLength, response), 0);
    EXPECT_EQ(responseLength, 0u) << handle;
    EXPECT_NE(readers_->Close(handle), 0) << handle;
  }
}

TEST_F(NoDaemon, ProtocolRefusesMissingBuffersWithoutTouchingThem) {
  const uint8_t command[] = {0x00, 0xA4, 0x00, 0x00};
  uint8_t response[4] = {0};
  // The length is set again before each call, since the one before has zeroed it. With a null
  // length pointer there is nothing to clear, so the last call can check the status alone.
  uint32_t responseLength = sizeof response;
  EXPECT_NE(readers_->Protocol(1, sizeof command, nullptr, &responseLength, response), 0);
  EXPECT_EQ(responseLength, 0u);
  responseLength = sizeof response;
  EXPECT_NE(readers_->Protocol(1, 0, command, &responseLength, response), 0);
  EXPECT_EQ(responseLength, 0u);
  responseLength = sizeof response;
  EXPECT_NE(readers_->Protocol(1, sizeof command, command, &responseLength, nullptr), 0);
  EXPECT_EQ(responseLength, 0u);
  EXPECT_NE(readers_->Protocol(1, sizeof command, command, nullptr, response), 0);
}

TEST_F(NoDaemon, ListingSaysWhyItFailed) {
  PcscListing listing = ListPcscReaders();
  EXPECT_FALSE(listing.ok);
  EXPECT_TRUE(listing.readers.empty());
  EXPECT_NE(listing.error.find("PC/SC"), std::string::npos) << listing.error;
}

}  // namespace
}  // namespace mwusbd
