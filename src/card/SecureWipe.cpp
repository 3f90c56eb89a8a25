/*
 * Zeroes a buffer through the platform's own non-removable call, and ignores null or empty input.
 */
#include "SecureWipe.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <string.h>
#endif

namespace qelt {

void SecureWipe(void *data, size_t length) {
  if (data == nullptr || length == 0) return;
#if defined(_WIN32)
  SecureZeroMemory(data, length);
#else
  explicit_bzero(data, length);
#endif
}

}  // namespace qelt
