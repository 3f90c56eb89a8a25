// Outside libraries that answer nothing: no key of family S, Z or H is
// present, and no reader. Weak, so that a fuzz target replaces just the ones
// whose answers it feeds.
#include "Backends.h"
#include "MwUsbD.h"

// What an absent backend answers, by result type: no card handle, no
// success, and a driver status that is not 0.
#define QELT_STUB_ANSWER_int32_t 0
#define QELT_STUB_ANSWER_uint32_t 0
#define QELT_STUB_ANSWER_uint16_t 1

#define QELT_STUB(library, name, result, parameters, arguments, count, kind, op) \
  __attribute__((weak)) result QELT_CALL name parameters {                       \
    QeltIgnoreArguments arguments;                                               \
    return QELT_STUB_ANSWER_##result;                                            \
  }

extern "C" {
QELT_OUTSIDE_OPERATIONS(QELT_STUB)
}
