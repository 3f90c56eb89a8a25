/*
 * Expands the operation table into fakes with unmangled C names.
 */
#include "FakeBackends.h"

extern "C" {
QELT_HCARDCERT_OPERATIONS(FAKE_OPERATION)
}
