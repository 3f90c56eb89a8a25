// Test-only seam of the bay's file primitives: the system calls they make
// (on Linux the bay's only implementation of whole-file reads, atomic
// replacement and directory syncs),
// the bound of the lock wait, and a call made once a replaced file is
// durable (the only part of the seam on Windows, where the platform layer
// makes the calls). It lives in the static bay library with
// hidden visibility, so no shipped library exports it and no environment
// reaches it: only a program that links the bay itself can set it, for the
// copy of the bay in that program.
#ifndef QSIM_BAYFILESTESTING_H
#define QSIM_BAYFILESTESTING_H

#include <sys/types.h>

namespace qsim::bay_files {

struct SystemCalls {
  int (*open)(const char *path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void *data, size_t length);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char *from, const char *to);
  int lockWaitMilliseconds;
  // With the file's path, after WriteFileAtomic made it durable and before
  // it returns; null for none.
  void (*afterReplace)(const char *file);
  // The reads of ReadStateFile; null for the C library's.
  ssize_t (*read)(int fd, void *data, size_t length);
};

// The calls of the C library and the product's lock bound.
const SystemCalls &DefaultSystemCalls();

// Replaces the calls (null restores the defaults). Not thread-safe: set it
// before the bay is used.
void SetSystemCallsForTesting(const SystemCalls *calls);

}  // namespace qsim::bay_files

#endif
