// The card's connection loop against a stand-in for vpcd on a loopback
// port of the system's choosing.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeVpcd.h"
#include "VpcdClient.h"

namespace qvcard {
namespace {

using Bytes = std::vector<uint8_t>;

class CountingCard : public VpcdCard {
 public:
  void PowerOff() override { ++powerOffs; }
  void PowerOn() override { ++powerOns; }
  void Reset() override { ++resets; }
  Bytes Atr() override { return {0x3B, 0x02, 0x14, 0x50}; }
  Bytes Transmit(const uint8_t *apdu, size_t length) override {
    Bytes response(apdu, apdu + length);
    response.push_back(0x90);
    response.push_back(0x00);
    return response;
  }
  std::atomic<int> powerOffs{0}, powerOns{0}, resets{0};
};

class VpcdClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alarm(30);
    ASSERT_EQ(pipe(stop_), 0);
    options_.port = vpcd_.port;
    options_.retryMilliseconds = 20;
  }
  void Start() {
    client_ = std::thread([this] { result_ = RunVpcdClient(card_, options_, stop_[0]); });
  }
  void TearDown() override {
    if (client_.joinable()) {
      ASSERT_EQ(write(stop_[1], "x", 1), 1);
      client_.join();
      EXPECT_EQ(result_, 0);
    }
    close(stop_[0]);
    close(stop_[1]);
    alarm(0);
  }
  FakeVpcd vpcd_;
  CountingCard card_;
  VpcdClientOptions options_;
  int stop_[2] = {-1, -1};
  std::thread client_;
  std::atomic<int> result_{-1};
};

TEST_F(VpcdClientTest, AnswersTheAtrAndCommandsInFraming) {
  Start();
  ASSERT_TRUE(vpcd_.Accept());
  vpcd_.Send({0x01});
  vpcd_.Send({0x04});
  EXPECT_EQ(vpcd_.Receive(), (Bytes{0x3B, 0x02, 0x14, 0x50}));
  vpcd_.Send({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00});
  EXPECT_EQ(vpcd_.Receive(), (Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00, 0x90, 0x00}));
  // Two messages in one write, each answered in turn.
  vpcd_.SendRaw({0x00, 0x01, 0x02, 0x00, 0x02, 0x80, 0xCA});
  EXPECT_EQ(vpcd_.Receive(), (Bytes{0x80, 0xCA, 0x90, 0x00}));
  EXPECT_EQ(card_.powerOns, 1);
  EXPECT_EQ(card_.resets, 1);
}

TEST_F(VpcdClientTest, ConnectsAgainWhenVpcdGoesAway) {
  Start();
  ASSERT_TRUE(vpcd_.Accept());
  vpcd_.Drop();
  ASSERT_TRUE(vpcd_.Accept());
  vpcd_.Send({0x04});
  EXPECT_TRUE(vpcd_.Receive());
  EXPECT_GE(card_.powerOffs, 1);
}

TEST_F(VpcdClientTest, DropsAMalformedStreamAndConnectsAgain) {
  Start();
  ASSERT_TRUE(vpcd_.Accept());
  vpcd_.SendRaw({0x00, 0x00});
  EXPECT_TRUE(vpcd_.ClosedByCard());
  ASSERT_TRUE(vpcd_.Accept());
}

TEST_F(VpcdClientTest, StaysOutWhileTheKeyIsNotPluggedAndLeavesWhenUnplugged) {
  std::atomic<bool> plugged{false};
  options_.cardInserted = [&] { return plugged.load(); };
  options_.stillInserted = [&] { return plugged.load(); };
  Start();
  EXPECT_FALSE(vpcd_.Accept(200));
  plugged = true;
  ASSERT_TRUE(vpcd_.Accept());
  vpcd_.Send({0x04});
  EXPECT_TRUE(vpcd_.Receive());
  // Seen at the latest after the next message, which may still be answered;
  // a card that noticed first has closed before the message goes out.
  plugged = false;
  if (vpcd_.TrySend({0x04})) {
    EXPECT_TRUE(vpcd_.DrainedUntilClosed());
  }
}

// vpcd stuck: it neither reads the answers nor closes.
TEST_F(VpcdClientTest, StopsWhileVpcdReadsNoAnswer) {
  Start();
  ASSERT_TRUE(vpcd_.Accept());
  vpcd_.Send({0x01});
  const Bytes command(0x8000, 0x00);
  // Full both ways: the card's answers are stuck, and so is the card.
  int quietRounds = 0;
  while (quietRounds < 3) {
    quietRounds = vpcd_.SendUntilFull(command) == 0 ? quietRounds + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(write(stop_[1], "x", 1), 1);
  client_.join();  // the deadline of SetUp catches a client that never returns
  EXPECT_EQ(result_, 0);
}

TEST_F(VpcdClientTest, WaitsBeforeConnectingAgainAfterAShortSession) {
  options_.retryMilliseconds = 100;
  Start();
  ASSERT_TRUE(vpcd_.Accept());
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    vpcd_.Drop();
    ASSERT_TRUE(vpcd_.Accept());
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
}

TEST_F(VpcdClientTest, StopsWhileWaitingForVpcd) {
  options_.port = 1;  // nothing listens there
  Start();
  ASSERT_EQ(write(stop_[1], "x", 1), 1);
  client_.join();
  EXPECT_EQ(result_, 0);
}

}  // namespace
}  // namespace qvcard
