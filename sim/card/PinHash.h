// The derivation every simulated key stores its PINs with: PBKDF2-HMAC-SHA256
// over the PIN's bytes with a random salt, as a token or a card would keep a
// reference value that a stolen state file does not give back cheaply.
#ifndef QSIM_PINHASH_H
#define QSIM_PINHASH_H

#include <stddef.h>
#include <stdint.h>

namespace qsim {

// The name stored in a record's "kdf" field.
constexpr const char *kPinKdf = "pbkdf2-hmac-sha256";
// Enough to make a stolen state file costly to search, cheap enough for a
// test that verifies a PIN many times.
constexpr int kPinIterations = 10000;
// What a record read from disk may ask for.
constexpr int kMaxPinIterations = 10000000;
constexpr size_t kPinSaltLength = 16;
constexpr size_t kPinHashLength = 32;

// Writes kPinHashLength bytes to out; throws std::runtime_error when the
// derivation fails.
void DerivePinHash(const uint8_t *salt, size_t saltLength, int iterations, const uint8_t *pin,
                   size_t length, uint8_t *out);

}  // namespace qsim

#endif
