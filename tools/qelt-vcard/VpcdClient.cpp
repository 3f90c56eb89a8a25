/*
 * Keeps a card connected to vpcd on the loopback port until a stop is requested. RunVpcdClient
 * waits for a card, connects, and hands the socket to Serve, which decodes the incoming bytes into
 * messages, has VpcdServe answer them from the card and sends the framed replies. When Serve
 * returns, the socket is closed and the card powered off before another attempt. stopFd is polled
 * but never read here, so once it is readable, later checks see the request too.
 */
#include "VpcdClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "BackendCodes.h"

namespace qvcard {
namespace {

// kGone covers a lost connection, a malformed message and an unplugged key, after which
// RunVpcdClient tries again; kStop ends it.
enum class Outcome { kGone, kStop };

// Sessions shorter than this are followed by the retry delay.
constexpr std::chrono::seconds kQuickSession(1);

// A timeout of 0 just looks; a positive one doubles as the delay between attempts, cut short by a
// stop.
bool StopRequested(int stopFd, int timeoutMs) {
  pollfd fd{stopFd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&fd, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

// Returns -1 when no socket can be made, which ends the client, and -2 when vpcd cannot be
// reached, which is retried.
int ConnectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    close(fd);
    return -2;
  }
  int one = 1;
  // vpcd sends the length and the payload in two writes: without these every
  // exchange waits for a delayed acknowledgement.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// explicit_bzero is used because a compiler may drop a plain memset on memory that is not read
// again.
void Wipe(std::vector<uint8_t> *bytes) {
  if (!bytes->empty()) explicit_bzero(bytes->data(), bytes->size());
}

enum class Sent { kAll, kFailed, kStopped };

// The whole frame in one send; only a short write makes a second. A peer
// that stops reading must not keep a stop request waiting.
Sent SendAll(int fd, const std::vector<uint8_t> &frame, int stopFd) {
  size_t sent = 0;
  while (sent < frame.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE. MSG_DONTWAIT makes a
    // full buffer return EAGAIN, so the waiting happens in the poll below, which also watches
    // stopFd.
    ssize_t n = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return Sent::kFailed;
    }
    if (errno == EINTR) {
      if (StopRequested(stopFd, 0)) return Sent::kStopped;
      continue;
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return Sent::kFailed;
    if ((fds[1].revents & POLLIN) != 0) return Sent::kStopped;
  }
  return Sent::kAll;
}

Outcome Serve(int fd, VpcdCard &card, const VpcdClientOptions &options, int stopFd) {
  // Lives as long as the connection, since a message may be spread over several reads.
  VpcdDecoder decoder;
  std::vector<std::vector<uint8_t>> messages;
  uint8_t buffer[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int rc = poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Outcome::kGone;
    }
    if ((fds[1].revents & POLLIN) != 0) return Outcome::kStop;
    if (fds[0].revents == 0) continue;
    int one = 1;
    // Linux clears quick-ack mode after a while; set it before every read.
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Outcome::kGone;
    messages.clear();
    const bool wellFormed = decoder.Feed(buffer, static_cast<size_t>(n), &messages);
    // Commands carry PINs, answers may carry plaintext: neither outlives
    // its exchange here.
    explicit_bzero(buffer, static_cast<size_t>(n));
    if (!wellFormed) {
      for (auto &message : messages) Wipe(&message);
      options.log("vpcd sent a malformed message; reconnecting");
      return Outcome::kGone;
    }
    for (auto &message : messages) {
      std::optional<std::vector<uint8_t>> reply = VpcdServe(card, message);
      Wipe(&message);
      Sent sent = Sent::kAll;
      if (reply) {
        // A reply that cannot be framed is replaced by a two-byte status, so vpcd still gets an
        // answer.
        std::optional<std::vector<uint8_t>> frame = VpcdFrame(reply->data(), reply->size());
        if (!frame) {
          static const uint8_t kNoDiagnosis[] = {qelt::HighByte(qelt::SW_NO_DIAGNOSIS),
                                                 qelt::LowByte(qelt::SW_NO_DIAGNOSIS)};
          frame = VpcdFrame(kNoDiagnosis, sizeof kNoDiagnosis);
        }
        sent = SendAll(fd, *frame, stopFd);
        Wipe(&*reply);
        Wipe(&*frame);
      }
      if (sent != Sent::kAll) {
        // Messages not yet served are wiped too; wiping the earlier ones again does no harm.
        for (auto &rest : messages) Wipe(&rest);
        return sent == Sent::kStopped ? Outcome::kStop : Outcome::kGone;
      }
      // Asked after each message because serving one can be what notices the pulled key, as in
      // BayCard's Transmit and Atr. The reply has gone out by then.
      if (!options.stillInserted()) {
        for (auto &rest : messages) Wipe(&rest);
        options.log("the key was unplugged");
        return Outcome::kGone;
      }
    }
  }
}

}  // namespace

int RunVpcdClient(VpcdCard &card, const VpcdClientOptions &options, int stopFd) {
  const std::string where = "127.0.0.1:" + std::to_string(options.port);
  bool waitingLogged = false;
  while (!StopRequested(stopFd, 0)) {
    // Without a card, fd stays -2 and takes the same wait as a failed connection.
    int fd = -2;
    if (options.cardInserted()) {
      fd = ConnectLoopback(options.port);
      if (fd == -1) {
        options.log(("cannot create a socket: " + std::string(strerror(errno))).c_str());
        return 1;
      }
    }
    if (fd < 0) {
      // Logged once per wait, not at each retry; a successful connection rearms it.
      if (!waitingLogged) {
        options.log(("waiting for vpcd on " + where).c_str());
        waitingLogged = true;
      }
      if (StopRequested(stopFd, options.retryMilliseconds)) break;
      continue;
    }
    waitingLogged = false;
    options.log(("connected to vpcd on " + where).c_str());
    const auto started = std::chrono::steady_clock::now();
    Outcome outcome = Serve(fd, card, options, stopFd);
    close(fd);
    card.PowerOff();
    if (outcome == Outcome::kStop) break;
    options.log("vpcd went away");
    // A peer that accepts and closes at once would otherwise get a
    // connection after another as fast as they can be made.
    if (std::chrono::steady_clock::now() - started < kQuickSession &&
        StopRequested(stopFd, options.retryMilliseconds)) {
      break;
    }
  }
  return 0;
}

}  // namespace qvcard
