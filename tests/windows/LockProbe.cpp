// Takes the platform layer's file lock (the key bay's), for the tests that
// one process holding it makes another wait, on one system or across Linux
// and Windows:
//   lock_probe hold FILE   locks, prints "held", keeps the lock until its
//                          standard input ends
//   lock_probe take FILE [WAIT_MS]
//                          prints "trying", locks, prints "got"; with
//                          WAIT_MS, gives up after so long instead of the
//                          default bound
// hold-shared and take-shared take the shared lock instead.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <exception>
#include <string>

#include "PlatformFiles.h"

int main(int argc, char **argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  const bool shared = mode == "hold-shared" || mode == "take-shared";
  if (argc < 3 || argc > 4 || (mode != "hold" && mode != "take" && !shared)) {
    fprintf(stderr, "usage: lock_probe hold|take|hold-shared|take-shared FILE [WAIT_MS]\n");
    return 2;
  }
  const int wait = argc == 4 ? atoi(argv[3]) : qplat::kLockWaitMilliseconds;
  try {
    const bool hold = mode == "hold" || mode == "hold-shared";
    if (!hold) {
      printf("trying\n");
      fflush(stdout);
    }
    qplat::FileLock lock(argv[2], wait, std::string("lock_probe: waiting for ") + argv[2], shared);
    printf(hold ? "held\n" : "got\n");
    fflush(stdout);
    if (hold) {
      while (getchar() != EOF) {
      }
    }
  } catch (const std::exception &e) {
    fprintf(stderr, "lock_probe: %s\n", e.what());
    return 1;
  }
  return 0;
}
