// The family-Z backend library: software tokens in the key bay.
#include "Backends.h"
#include "TokenBackend.h"

namespace {

qsim::TokenBackend &Backend() noexcept {
  static qsim::TokenBackend backend(qsim::Family::Z);
  return backend;
}

}  // namespace

QSIM_DEFINE_SZ_BACKEND(ZCard, Backend)
