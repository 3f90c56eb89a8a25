// The stand-ins' generated operations: every operation succeeds at once,
// so that a benchmark through the library measures the library. Rows of
// kind CONNECT, DEVICE_STATE and OWN, which say which family is present,
// are written out in each StandIn*.cpp.
#ifndef QELT_STANDINS_H
#define QELT_STANDINS_H

#include "Backends.h"

#define QELT_BENCH_OP extern "C" int32_t QELT_CALL

#define QELT_BENCH_OPERATION(library, name, result, parameters, arguments, count, kind, op) \
  QELT_BENCH_##kind(name, result, parameters, arguments)

#define QELT_BENCH_ANSWER(name, result, parameters, arguments, answer) \
  extern "C" result QELT_CALL name parameters {                        \
    QeltIgnoreArguments arguments;                                     \
    return answer;                                                     \
  }
#define QELT_BENCH_PLAIN(name, result, parameters, arguments) \
  QELT_BENCH_ANSWER(name, result, parameters, arguments, 1)
#define QELT_BENCH_VERIFY QELT_BENCH_PLAIN
#define QELT_BENCH_CHANGE QELT_BENCH_PLAIN
#define QELT_BENCH_ZERO_SUCCESS(name, result, parameters, arguments) \
  QELT_BENCH_ANSWER(name, result, parameters, arguments, 0)
#define QELT_BENCH_CONNECT(name, result, parameters, arguments)
#define QELT_BENCH_DEVICE_STATE(name, result, parameters, arguments)
#define QELT_BENCH_OWN(name, result, parameters, arguments)

#endif
