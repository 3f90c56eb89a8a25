#include "BenchControl.h"
#include "StandIns.h"

extern "C" uint32_t QELT_CALL InitMCard(uint32_t) {
  return BenchPresentFamily() == KEY_TYPE_MCARD ? 0x4D43 : 0;
}
// Blank and format report success as 0 (kind ZERO_SUCCESS).
QELT_MCARDCERT_OPERATIONS(QELT_BENCH_OPERATION)
