// The family-H backend library: software tokens in the key bay, called by
// ordinal (on Linux, HCardCert_Ordinal_<n>).
#include "Backends.h"
#include "TokenBackend.h"

namespace {

qsim::TokenBackend &Backend() noexcept {
  static qsim::TokenBackend backend(qsim::Family::H);
  return backend;
}

}  // namespace

QELT_HCARDCERT_OPERATIONS(QSIM_TOKEN_ENTRY)
