// The family-Z backend library: software tokens in the key bay.
#include "Backends.h"
#include "TokenBackend.h"

namespace {

qsim::TokenBackend &Backend() noexcept {
  static qsim::TokenBackend backend(qsim::Family::Z);
  return backend;
}

}  // namespace

QELT_ZCARDCERT_OPERATIONS(QSIM_TOKEN_ENTRY)
