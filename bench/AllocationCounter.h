// Counts heap allocations made anywhere in the process: the benchmark
// program replaces malloc and its relatives, which the library and the
// stand-ins then reach as well.
#ifndef QELT_ALLOCATIONCOUNTER_H
#define QELT_ALLOCATIONCOUNTER_H

#include <stdint.h>

namespace qeltbench {

uint64_t AllocationCount();

}  // namespace qeltbench

#endif
