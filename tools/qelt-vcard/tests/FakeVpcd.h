// A stand-in for vpcd on a loopback port of the system's choosing: it
// listens, accepts the card's connection and talks to it, with deadlines.
#ifndef QELT_TESTS_FAKEVPCD_H
#define QELT_TESTS_FAKEVPCD_H

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <vector>

namespace qvcard {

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
    getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~FakeVpcd() {
    Drop();
    close(listener_);
  }
  // The card's connection, or false after the deadline.
  bool Accept(int timeoutMs = 5000) {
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
  void Send(const std::vector<uint8_t> &message) {
    uint8_t length[2] = {static_cast<uint8_t>(message.size() >> 8),
                         static_cast<uint8_t>(message.size())};
    ASSERT_EQ(send(card_, length, 2, MSG_NOSIGNAL), 2);
    ASSERT_EQ(send(card_, message.data(), message.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(message.size()));
  }
  // As Send, but false instead of a failure when the card has already
  // closed its end.
  bool TrySend(const std::vector<uint8_t> &message) {
    uint8_t length[2] = {static_cast<uint8_t>(message.size() >> 8),
                         static_cast<uint8_t>(message.size())};
    return send(card_, length, 2, MSG_NOSIGNAL) == 2 &&
           send(card_, message.data(), message.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(message.size());
  }
  // Sends message after message without blocking until the card takes no
  // more; how many bytes went out. A frame cut short is finished by the
  // next call, which must pass the same message.
  size_t SendUntilFull(const std::vector<uint8_t> &message) {
    std::vector<uint8_t> frame = {static_cast<uint8_t>(message.size() >> 8),
                                  static_cast<uint8_t>(message.size())};
    frame.insert(frame.end(), message.begin(), message.end());
    size_t total = 0;
    for (;;) {
      ssize_t n =
          send(card_, frame.data() + fillAt_, frame.size() - fillAt_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) return total;
      total += static_cast<size_t>(n);
      fillAt_ = (fillAt_ + static_cast<size_t>(n)) % frame.size();
    }
  }
  void SendRaw(const std::vector<uint8_t> &bytes) {
    ASSERT_EQ(send(card_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // One framed reply, or nothing after the deadline.
  std::optional<std::vector<uint8_t>> Receive(int timeoutMs = 5000) {
    uint8_t header[2];
    if (!ReadExactly(header, 2, timeoutMs)) return std::nullopt;
    std::vector<uint8_t> body(static_cast<size_t>(header[0] << 8 | header[1]));
    if (!ReadExactly(body.data(), body.size(), timeoutMs)) return std::nullopt;
    return body;
  }
  // True when the card closed its end.
  bool ClosedByCard(int timeoutMs = 5000) {
    pollfd fd{card_, POLLIN, 0};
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
  size_t fillAt_ = 0;
};

}  // namespace qvcard

#endif
