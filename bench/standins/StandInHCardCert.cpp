/*
 * Returns 1 at once from the H family's exports without using their arguments, so a timed call
 * through the library spends next to nothing in the backend. Only ordinal 18 asks which family is
 * present: for any other than H it returns 0 and leaves the buffer untouched.
 */
#include <string.h>

#include "Backends.h"
#include "BenchControl.h"

#define OP extern "C" int32_t QELT_CALL
using S = intptr_t;

OP HCardCert_Ordinal_1(const char *) { return 1; }
OP HCardCert_Ordinal_2(void) { return 1; }
OP HCardCert_Ordinal_3(S, S, S, S) { return 1; }
OP HCardCert_Ordinal_4(const uint8_t *, uint32_t) { return 1; }
OP HCardCert_Ordinal_5(const uint8_t *, uint32_t, const uint8_t *, uint32_t) { return 1; }
OP HCardCert_Ordinal_6(S) { return 1; }
OP HCardCert_Ordinal_7(S) { return 1; }
OP HCardCert_Ordinal_8(S, S) { return 1; }
OP HCardCert_Ordinal_9(S) { return 1; }
OP HCardCert_Ordinal_10(S, S) { return 1; }
OP HCardCert_Ordinal_11(S, S, S, S, S) { return 1; }
OP HCardCert_Ordinal_12(S, S, S, S, S) { return 1; }
OP HCardCert_Ordinal_13(S, S, S, S) { return 1; }
OP HCardCert_Ordinal_14(S, S, S, S) { return 1; }
OP HCardCert_Ordinal_15(S, S) { return 1; }
OP HCardCert_Ordinal_16(S, S, S, S, S) { return 1; }
OP HCardCert_Ordinal_17(S, S, S, S) { return 1; }
// The device state: slot 1 when the family is present.
OP HCardCert_Ordinal_18(S capacity, S buffer) {
  if (BenchPresentFamily() != KEY_TYPE_HCARD) return 0;
  char *state = reinterpret_cast<char *>(buffer);
  // The whole buffer is filled before slot 1 is marked, so a capacity of 10 gives 1000000000 with
  // no terminating zero. The capacity must be at least 1.
  memset(state, '0', static_cast<size_t>(capacity));
  state[0] = '1';
  return 1;
}
OP HCardCert_Ordinal_19(S, S) { return 1; }
OP HCardCert_Ordinal_20(S, S, S, S) { return 1; }
