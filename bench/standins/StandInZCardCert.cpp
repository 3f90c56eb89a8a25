/*
 * Accepts the connection whatever family is present; it is the device-state call that returns 0
 * when the key is not a Z one.
 */
#include <string.h>

#include "BenchControl.h"
#include "StandIns.h"

QELT_BENCH_OP InitZCard(const char *) { return 1; }
// Lists slot 1 when the family is present.
QELT_BENCH_OP ZCardGetDevState(intptr_t capacity, intptr_t buffer) {
  if (BenchPresentFamily() != KEY_TYPE_ZCARD) return 0;
  char *state = reinterpret_cast<char *>(buffer);
  memset(state, '0', static_cast<size_t>(capacity));
  state[0] = '1';
  return 1;
}
QELT_ZCARDCERT_OPERATIONS(QELT_BENCH_OPERATION)
