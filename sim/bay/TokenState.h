// The stored state of a software token of family S, Z or H, and the PIN
// records in it.
#ifndef QSIM_TOKENSTATE_H
#define QSIM_TOKENSTATE_H

#include <stddef.h>
#include <stdint.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Bay.h"

namespace qsim {

// Defaults of a new token, documented in docs/simulator.md. The same as the
// family-M card's, so that one set of PINs opens every simulated key.
struct TokenDefaults {
  static constexpr const char *kUserPin = "123456";
  static constexpr const char *kAdminPin = "12345678";
  static constexpr int kUserPinTries = 3;
  static constexpr int kAdminPinTries = 5;
  static constexpr int kCertSlots = qelt::CERT_SLOT_COUNT;
};

// A PIN record: a salted PBKDF2-HMAC-SHA256 hash and the retry counter.
// The PIN itself is never stored.
nlohmann::json MakePinRecord(const uint8_t *pin, size_t length, int maxTries);
// Whether the PIN matches the record (constant time over the hash).
// Throws std::runtime_error on a malformed record.
bool PinMatches(const nlohmann::json &record, const uint8_t *pin, size_t length);

// The retry counter of a PIN record, checked: maxTries 1 to 15, triesLeft 0
// to maxTries, both integers read at full width. Throws std::runtime_error
// naming the field ("userPin.triesLeft") when the record breaks the rule.
struct PinCounter {
  int maxTries = 0;
  int triesLeft = 0;
};
PinCounter CheckedPinCounter(const nlohmann::json &record, const std::string &field);

// The whole record as MakePinRecord writes it: the derivation's name, an
// iteration count of 1 to kMaxPinIterations, a salt and a hash of their
// lengths, and the counter as CheckedPinCounter reads it. Throws
// std::runtime_error naming the field ("adminPin.hash") that breaks it.
void CheckPinRecord(const nlohmann::json &record, const std::string &field);

// A new token of the family (S, Z or H) with the default PINs, no
// certificates and no key pairs.
nlohmann::json DefaultTokenState(Family family);

// Lower-case hex of bytes, as the state files keep binary fields; and back
// (either case), or nullopt when the text is not hex.
std::string Hex(const uint8_t *data, size_t length);
std::optional<std::vector<uint8_t>> Unhex(const std::string &text);

// Overwrites every string inside the value (key material, PIN hashes) before
// the value goes away.
void WipeJson(nlohmann::json &value);

}  // namespace qsim

#endif
