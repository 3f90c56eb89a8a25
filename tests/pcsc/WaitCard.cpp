// pcsc_wait_card present|absent SECONDS [READER]: waits until the PC/SC
// reader of that name (without one, the first reader) holds a card (or holds
// none); exit 0 when it does in time, 1 otherwise.
// pcsc_wait_card listening SOCKET: exit 0 when something accepts a
// connection on that Unix socket (a running or socket-activated pcscd), 1
// when nothing does (a socket left by a daemon that died).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "PcscReaders.h"

namespace {

int Listening(const char *path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof address.sun_path) {
    fprintf(stderr, "pcsc_wait_card: socket path too long: %s\n", path);
    return 2;
  }
  strcpy(address.sun_path, path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("pcsc_wait_card: socket");
    return 2;
  }
  const int rc = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
  close(fd);
  return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "listening") == 0) return Listening(argv[2]);
  if ((argc != 3 && argc != 4) ||
      (strcmp(argv[1], "present") != 0 && strcmp(argv[1], "absent") != 0)) {
    fprintf(stderr, "usage: pcsc_wait_card present|absent SECONDS [READER] | listening SOCKET\n");
    return 2;
  }
  const bool wanted = strcmp(argv[1], "present") == 0;
  const char *name = argc == 4 ? argv[3] : nullptr;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(atoi(argv[2]));
  mwusbd::PcscListing listing;
  const mwusbd::PcscReaderInfo *reader = nullptr;
  do {
    listing = mwusbd::ListPcscReaders();
    reader = nullptr;
    if (listing.ok) {
      for (const mwusbd::PcscReaderInfo &r : listing.readers) {
        if (name == nullptr || r.name == name) {
          reader = &r;
          break;
        }
      }
    }
    if (reader != nullptr && reader->cardPresent == wanted) {
      printf("%s: card %s\n", reader->name.c_str(), wanted ? "present" : "absent");
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  const std::string seen = !listing.ok         ? listing.error
                           : reader != nullptr ? reader->name
                           : name != nullptr   ? std::string("no reader ") + name
                                               : std::string("no reader");
  fprintf(stderr, "pcsc_wait_card: no card %s in time: %s\n", argv[1], seen.c_str());
  return 1;
}
