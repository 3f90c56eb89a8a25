// The import stub of one outside library, QELT_STUB_LIBRARY: what the
// library links against in place of the real one, which it meets only at
// run time. Nothing here ever runs.
//
// On Linux it is a shared object with the real soname whose every import is
// an empty function. On Windows it is an object that refers to every import
// through the real declarations, so that the names it leaves undefined carry
// the __stdcall decoration from which the import library is written.
#include "OutsideOperations.h"

// The rows of each library in the one list of the outside operations.
#define QELT_STUB_ROWS_SCardCert QELT_SCARDCERT_OPERATIONS
#define QELT_STUB_ROWS_ZCardCert QELT_ZCARDCERT_OPERATIONS
#define QELT_STUB_ROWS_MCardCert QELT_MCARDCERT_OPERATIONS
#define QELT_STUB_ROWS_HCardCert QELT_HCARDCERT_OPERATIONS
#define QELT_STUB_ROWS_MwUsbD QELT_MWUSBD_OPERATIONS

#define QELT_STUB_CAT2(a, b) a##b
#define QELT_STUB_CAT(a, b) QELT_STUB_CAT2(a, b)
#define QELT_STUB_IMPORTS QELT_STUB_CAT(QELT_STUB_ROWS_, QELT_STUB_LIBRARY)

#if defined(_WIN32)

#include "MwUsbD.h"  // and Backends.h

#define QELT_STUB_REFER(library, name, result, parameters, arguments, count, kind, op) \
  *out++ = reinterpret_cast<const void *>(&name);

extern "C" void QeltImportReferences(const void **out) { QELT_STUB_IMPORTS(QELT_STUB_REFER) }

#else

#define QELT_STUB_DEFINE(library, name, result, parameters, arguments, count, kind, op) \
  __attribute__((visibility("default"))) void name() {}

extern "C" {
QELT_STUB_IMPORTS(QELT_STUB_DEFINE)
}

#endif
