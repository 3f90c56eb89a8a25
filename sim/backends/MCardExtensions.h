// What the simulated MCardCert offers beyond the operations the library
// binds: family M has no public-key export, so tools and tests read the
// current slot's public key through this one.
#ifndef QSIM_MCARDEXTENSIONS_H
#define QSIM_MCARDEXTENSIONS_H

#include <stdint.h>

#include "Backends.h"

extern "C" {
// The current certificate number's public key, DER SubjectPublicKeyInfo,
// with the buffer-and-length slots of SCardGetPubKey. 1, or 0 with the
// last-error code (LAST_ERROR_NOT_FOUND when that slot holds no key pair).
QELT_BACKEND_API int32_t QELT_CALL MCardGetPubKey(uint32_t cardHandle, intptr_t buffer,
                                                  intptr_t length);
}

#endif
