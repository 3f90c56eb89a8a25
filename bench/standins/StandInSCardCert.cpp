/*
 * Lets InitSCard succeed only while the benchmark's present family is S.
 */
#include "BenchControl.h"
#include "StandIns.h"

QELT_BENCH_OP InitSCard(const char *) { return BenchPresentFamily() == KEY_TYPE_SCARD; }
QELT_BENCH_OP SCardGetDevState(intptr_t, intptr_t) { return 1; }
QELT_SCARDCERT_OPERATIONS(QELT_BENCH_OPERATION)
