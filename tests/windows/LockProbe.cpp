// Takes the platform layer's file lock, for the test that one process
// holding it makes another wait:
//   lock_probe hold FILE   locks, prints "held", keeps the lock until its
//                          standard input ends
//   lock_probe take FILE   prints "trying", locks, prints "got"
#include <stdio.h>
#include <string.h>

#include <exception>

#include "PlatformFiles.h"

int main(int argc, char **argv) {
  if (argc != 3 || (strcmp(argv[1], "hold") != 0 && strcmp(argv[1], "take") != 0)) {
    fprintf(stderr, "usage: lock_probe hold|take FILE\n");
    return 2;
  }
  try {
    const bool hold = strcmp(argv[1], "hold") == 0;
    if (!hold) {
      printf("trying\n");
      fflush(stdout);
    }
    qplat::FileLock lock(argv[2]);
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
