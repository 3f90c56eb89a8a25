/*
 * Turns the operation table's rows into C-linkage fakes.
 */
#include "FakeBackends.h"

extern "C" {
QELT_ZCARDCERT_OPERATIONS(FAKE_OPERATION)
}
