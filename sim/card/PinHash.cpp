#include "PinHash.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qsim {

void DerivePinHash(const uint8_t *salt, size_t saltLength, int iterations, const uint8_t *pin,
                   size_t length, uint8_t *out) {
  static const uint8_t kEmpty = 0;
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pin != nullptr ? pin : &kEmpty),
                        static_cast<int>(length), salt, static_cast<int>(saltLength), iterations,
                        EVP_sha256(), static_cast<int>(kPinHashLength), out) != 1)
    throw std::runtime_error("PIN hashing failed");
}

}  // namespace qsim
