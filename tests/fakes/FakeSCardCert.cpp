/*
 * Gives the table's operations fake bodies under C linkage.
 */
#include "FakeBackends.h"

extern "C" {
QELT_SCARDCERT_OPERATIONS(FAKE_OPERATION)
}
