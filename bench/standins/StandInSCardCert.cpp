#include "BenchControl.h"
#include "StandInSZ.h"

QELT_BENCH_OP InitSCard(const char *) { return BenchPresentFamily() == KEY_TYPE_SCARD; }
QELT_BENCH_OP SCardGetDevState(intptr_t, intptr_t) { return 1; }
QELT_BENCH_SZ_OPERATIONS(SCard)
