// The card's side of the connection to vpcd, which listens on loopback:
// connect, answer every message, and connect again whenever vpcd goes away.
#ifndef QELT_VPCDCLIENT_H
#define QELT_VPCDCLIENT_H

#include <stdint.h>

#include <functional>

#include "VpcdFraming.h"

namespace qvcard {

constexpr uint16_t kVpcdDefaultPort = 35963;

struct VpcdClientOptions {
  uint16_t port = kVpcdDefaultPort;
  // Between attempts to connect, and after a session that ended within a
  // second.
  int retryMilliseconds = 250;
  // Asked before each attempt: false keeps the card out of the reader (the
  // key is not plugged), and the client only waits.
  std::function<bool()> cardInserted = [] { return true; };
  // Asked after each answered message: false pulls the card out.
  std::function<bool()> stillInserted = [] { return true; };
  std::function<void(const char *)> log = [](const char *) {};
};

// Serves card until stopFd (a pipe's read end, say) turns readable, then
// returns 0; 1 when no socket can be had at all.
int RunVpcdClient(VpcdCard &card, const VpcdClientOptions &options, int stopFd);

}  // namespace qvcard

#endif
