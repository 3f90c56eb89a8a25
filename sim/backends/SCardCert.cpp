// The family-S backend library: software tokens in the key bay.
#include "Backends.h"
#include "TokenBackend.h"

namespace {

qsim::TokenBackend &Backend() noexcept {
  static qsim::TokenBackend backend(qsim::Family::S);
  return backend;
}

}  // namespace

QELT_SCARDCERT_OPERATIONS(QSIM_TOKEN_ENTRY)
