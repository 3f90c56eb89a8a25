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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VpcdClient.h"

namespace qvcard {
namespace {

using Bytes = std::vector<uint8_t>;

// Answers each command with its own bytes plus 90 00, so a reply shows exactly what reached the
// card. The counters are atomic because the client's thread raises them while the test reads them.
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

// Plays vpcd: listens, accepts the card and talks to it.
class FakeVpcd {
 public:
  FakeVpcd() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    socklen_t length = sizeof address;
    // Binding to port 0 lets the system pick a free port, and only getsockname tells which one.
    // The fixture hands it to the client.
    getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~FakeVpcd() {
    Drop();
    close(listener_);
  }
  // The card's connection, or false after the deadline.
  bool Accept(int timeoutMs = 5000) {
    // Polling first turns a client that never connects into a false result, where a bare accept
    // would block.
    pollfd fd{listener_, POLLIN, 0};
    if (poll(&fd, 1, timeoutMs) != 1) return false;
    card_ = accept(listener_, nullptr, nullptr);
    return card_ >= 0;
  }
  void Drop() {
    if (card_ >= 0) close(card_);
    card_ = -1;
  }
  // As vpcd does it: the length and the payload in two writes.
  void Send(const Bytes &message) {
    // The length is two bytes, high byte first: a seven-byte command is preceded by 00 07.
    // MSG_NOSIGNAL makes a closed connection a failed send instead of a SIGPIPE that ends the
    // process.
    uint8_t length[2] = {static_cast<uint8_t>(message.size() >> 8),
                         static_cast<uint8_t>(message.size())};
    ASSERT_EQ(send(card_, length, 2, MSG_NOSIGNAL), 2);
    ASSERT_EQ(send(card_, message.data(), message.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(message.size()));
  }
  void SendRaw(const Bytes &bytes) {
    ASSERT_EQ(send(card_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // One framed reply, or nothing after the deadline.
  std::optional<Bytes> Receive(int timeoutMs = 5000) {
    uint8_t header[2];
    if (!ReadExactly(header, 2, timeoutMs)) return std::nullopt;
    // Rebuilds the length from the same order, so a header of 00 04 leads to a four-byte body. A
    // length of 0 gives an empty reply without another read.
    Bytes body((header[0] << 8) | header[1]);
    if (!ReadExactly(body.data(), body.size(), timeoutMs)) return std::nullopt;
    return body;
  }
  // True when the card closed its end.
  bool ClosedByCard(int timeoutMs = 5000) {
    pollfd fd{card_, POLLIN, 0};
    // The end of the stream also makes the socket readable, and recv then returns 0. A byte still
    // waiting gives false, so this suits only a card that has nothing left to say.
    if (poll(&fd, 1, timeoutMs) != 1) return false;
    uint8_t byte;
    return recv(card_, &byte, 1, 0) == 0;
  }
  // True when the card closes its end, whatever it sends before.
  bool DrainedUntilClosed(int timeoutMs = 5000) {
    for (;;) {
      pollfd fd{card_, POLLIN, 0};
      if (poll(&fd, 1, timeoutMs) != 1) return false;
      uint8_t bytes[64];
      ssize_t n = recv(card_, bytes, sizeof bytes, 0);
      // Closing with our message unread makes a reset, not an end of stream.
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
    }
  }
  uint16_t port = 0;

 private:
  bool ReadExactly(uint8_t *into, size_t length, int timeoutMs) {
    size_t have = 0;
    // TCP may deliver a frame in pieces, so reading goes on until the full length is there. The
    // timeout applies to each wait, not to the whole frame.
    while (have < length) {
      pollfd fd{card_, POLLIN, 0};
      if (poll(&fd, 1, timeoutMs) != 1) return false;
      ssize_t n = recv(card_, into + have, length - have, 0);
      if (n <= 0) return false;
      have += static_cast<size_t>(n);
    }
    return true;
  }
  int listener_ = -1;
  int card_ = -1;
};

class VpcdClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alarm(30);
    // The stop signal for the client: a byte written to stop_[1] makes stop_[0] readable, and the
    // client has to return 0 for it.
    ASSERT_EQ(pipe(stop_), 0);
    options_.port = vpcd_.port;
    options_.retryMilliseconds = 20;
  }
  // Kept apart from SetUp so that a test can change options_ before the client's thread starts
  // using them.
  void Start() {
    client_ = std::thread([this] { result_ = RunVpcdClient(card_, options_, stop_[0]); });
  }
  void TearDown() override {
    // Skips tests that never started the client or have joined it themselves. Otherwise the join
    // must happen here, as destroying a joinable std::thread terminates the process.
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
  // One-byte messages are controls. 01 powers the card on and gets no reply, so the first frame
  // received below must be the ATR that 04 asks for.
  vpcd_.Send({0x01});
  vpcd_.Send({0x04});
  EXPECT_EQ(vpcd_.Receive(), (Bytes{0x3B, 0x02, 0x14, 0x50}));
  vpcd_.Send({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00});
  EXPECT_EQ(vpcd_.Receive(), (Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00, 0x90, 0x00}));
  // Two messages in one write, each answered in turn.
  vpcd_.SendRaw({0x00, 0x01, 0x02, 0x00, 0x02, 0x80, 0xCA});
  // The write held the reset message 02, which has no reply, and the command 80 CA. Its echo is
  // thus the next frame, and by then the reset has been counted.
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
  // A length of zero announces a message without content, which the client must treat as a broken
  // stream.
  vpcd_.SendRaw({0x00, 0x00});
  EXPECT_TRUE(vpcd_.ClosedByCard());
  ASSERT_TRUE(vpcd_.Accept());
}

TEST_F(VpcdClientTest, StaysOutWhileTheKeyIsNotPluggedAndLeavesWhenUnplugged) {
  std::atomic<bool> plugged{false};
  options_.cardInserted = [&] { return plugged.load(); };
  options_.stillInserted = [&] { return plugged.load(); };
  Start();
  // 200 ms is ten times the retry interval of 20 ms, so a client that ignored cardInserted would
  // have connected by then.
  EXPECT_FALSE(vpcd_.Accept(200));
  plugged = true;
  ASSERT_TRUE(vpcd_.Accept());
  vpcd_.Send({0x04});
  EXPECT_TRUE(vpcd_.Receive());
  // Seen at the latest after the next message, which may still be answered.
  plugged = false;
  vpcd_.Send({0x04});
  EXPECT_TRUE(vpcd_.DrainedUntilClosed());
}

TEST_F(VpcdClientTest, StopsWhileWaitingForVpcd) {
  options_.port = 1;  // nothing listens there
  Start();
  ASSERT_EQ(write(stop_[1], "x", 1), 1);
  // Joining here makes TearDown skip its own stop byte and join.
  client_.join();
  EXPECT_EQ(result_, 0);
}

}  // namespace
}  // namespace qvcard
