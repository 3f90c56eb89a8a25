// The stored state of a new family-M card, as the key bay creates it.
#ifndef QSIM_CARDSTATE_H
#define QSIM_CARDSTATE_H

#include <stddef.h>
#include <stdint.h>

#include <nlohmann/json.hpp>
#include <string>

namespace qsim {

// Defaults of a new card, documented in docs/virtual-card.md. Every PIN
// here consists of digits, which the library's PIN encoding leaves as they
// are.
struct MCardDefaults {
  static constexpr const char *kUserPin = "123456";
  static constexpr const char *kAdminPin = "12345678";
  static constexpr const char *kContainerName = "QELT-M Container";
  static constexpr int kUserPinTries = 3;
  static constexpr int kAdminPinTries = 5;
};

// A personalised card with the defaults above and no certificates or keys.
nlohmann::json DefaultMCardState();

// A personalised card with the given PINs (the user PIN as the library
// encodes it) and container name (at most 37 bytes), and no certificates or
// keys. Throws std::invalid_argument on lengths out of range.
nlohmann::json MakeMCardState(const std::string &encodedUserPin, const std::string &adminPin,
                              const std::string &containerName,
                              int userPinTries = MCardDefaults::kUserPinTries);

// The same card without its application: what InitMCard calls a blank card.
nlohmann::json BlankMCardState();

// The library's PIN encoding: each nibble above 9 is reduced by 9.
std::string EncodeMCardPin(const std::string &pin);

}  // namespace qsim

#endif
