// Byte buffers of the module; those that may hold a secret (PINs, decrypted
// data) are wiped before their memory goes back to the heap, whatever the
// path out.
#ifndef QELT_PKCS11_SECURE_H
#define QELT_PKCS11_SECURE_H

#include <stdint.h>

#include <vector>

#include "SecureBuffer.h"

namespace qelt_p11 {

using Bytes = std::vector<uint8_t>;
using qelt_client::SecureBuffer;

}  // namespace qelt_p11

#endif
