// pcsc_wait_card present|absent SECONDS: waits until the first PC/SC reader
// holds a card (or holds none); exit 0 when it does in time, 1 otherwise.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <thread>

#include "PcscReaders.h"

int main(int argc, char **argv) {
  if (argc != 3 || (strcmp(argv[1], "present") != 0 && strcmp(argv[1], "absent") != 0)) {
    fprintf(stderr, "usage: pcsc_wait_card present|absent SECONDS\n");
    return 2;
  }
  const bool wanted = strcmp(argv[1], "present") == 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(atoi(argv[2]));
  qsim::PcscListing listing;
  do {
    listing = qsim::ListPcscReaders();
    if (listing.ok && !listing.readers.empty() && listing.readers[0].cardPresent == wanted) {
      printf("%s: card %s\n", listing.readers[0].name.c_str(), wanted ? "present" : "absent");
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  fprintf(stderr, "pcsc_wait_card: no card %s in time: %s\n", argv[1],
          listing.ok ? (listing.readers.empty() ? "no reader" : listing.readers[0].name.c_str())
                     : listing.error.c_str());
  return 1;
}
