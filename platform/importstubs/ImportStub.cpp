// The import stub of one outside library, QELT_STUB_LIBRARY: what the
// library links against in place of the real one, which it meets only at
// run time. Nothing here ever runs.
//
// On Linux it is a shared object with the real soname whose every import is
// an empty function. On Windows it is an object that refers to every import
// through the real declarations, so that the names it leaves undefined carry
// the __stdcall decoration from which the import library is written.
#include "Imports.h"

#define QELT_STUB_CAT2(a, b) a##b
#define QELT_STUB_CAT(a, b) QELT_STUB_CAT2(a, b)
#define QELT_STUB_IMPORTS QELT_STUB_CAT(QELT_IMPORTS_, QELT_STUB_LIBRARY)

#if defined(_WIN32)

#include "MwUsbD.h"  // and Backends.h

#define QELT_STUB_REFER(name) *out++ = reinterpret_cast<const void *>(&name);

extern "C" void QeltImportReferences(const void **out) { QELT_STUB_IMPORTS(QELT_STUB_REFER) }

#else

#define QELT_STUB_DEFINE(name) \
  __attribute__((visibility("default"))) void name() {}

extern "C" {
QELT_STUB_IMPORTS(QELT_STUB_DEFINE)
}

#endif
