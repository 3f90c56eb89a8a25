#include "TokenState.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace qsim {

using nlohmann::json;

namespace {

// Enough to make a stolen state file costly to search, cheap enough for a
// test that verifies a PIN many times.
constexpr int kIterations = 10000;
constexpr size_t kSaltLength = 16;
constexpr size_t kHashLength = 32;

void Hash(const uint8_t *salt, size_t saltLength, int iterations, const uint8_t *pin, size_t length,
          uint8_t *out) {
  static const uint8_t kEmpty = 0;
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pin != nullptr ? pin : &kEmpty),
                        static_cast<int>(length), salt, static_cast<int>(saltLength), iterations,
                        EVP_sha256(), static_cast<int>(kHashLength), out) != 1)
    throw std::runtime_error("PIN hashing failed");
}

}  // namespace

std::string Hex(const uint8_t *data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

std::optional<std::vector<uint8_t>> Unhex(const std::string &text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return out;
}

json MakePinRecord(const uint8_t *pin, size_t length, int maxTries) {
  std::array<uint8_t, kSaltLength> salt{};
  std::array<uint8_t, kHashLength> hash{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
    throw std::runtime_error("no random bytes");
  Hash(salt.data(), salt.size(), kIterations, pin, length, hash.data());
  json record = {{"kdf", "pbkdf2-hmac-sha256"},
                 {"iterations", kIterations},
                 {"salt", Hex(salt.data(), salt.size())},
                 {"hash", Hex(hash.data(), hash.size())},
                 {"maxTries", maxTries},
                 {"triesLeft", maxTries}};
  OPENSSL_cleanse(hash.data(), hash.size());
  return record;
}

bool PinMatches(const json &record, const uint8_t *pin, size_t length) {
  if (!record.is_object() || record.value("kdf", "") != "pbkdf2-hmac-sha256" ||
      !record.contains("iterations") || !record.contains("salt") || !record.contains("hash") ||
      !record["iterations"].is_number_integer() || !record["salt"].is_string() ||
      !record["hash"].is_string())
    throw std::runtime_error("malformed PIN record");
  const int iterations = record["iterations"].get<int>();
  if (iterations < 1 || iterations > 10000000) throw std::runtime_error("malformed PIN record");
  std::optional<std::vector<uint8_t>> saltField = Unhex(record["salt"].get<std::string>());
  std::optional<std::vector<uint8_t>> hashField = Unhex(record["hash"].get<std::string>());
  if (!saltField || !hashField) throw std::runtime_error("malformed hex field");
  const std::vector<uint8_t> salt = std::move(*saltField);
  std::vector<uint8_t> expected = std::move(*hashField);
  if (expected.size() != kHashLength) throw std::runtime_error("malformed PIN record");
  std::array<uint8_t, kHashLength> hash{};
  Hash(salt.data(), salt.size(), iterations, pin, length, hash.data());
  const bool match = CRYPTO_memcmp(hash.data(), expected.data(), kHashLength) == 0;
  OPENSSL_cleanse(hash.data(), hash.size());
  OPENSSL_cleanse(expected.data(), expected.size());
  return match;
}

json DefaultTokenState(Family family) {
  if (family == Family::M) throw std::invalid_argument("family M keys are cards, not tokens");
  const std::string user = TokenDefaults::kUserPin;
  const std::string admin = TokenDefaults::kAdminPin;
  return json{{"format", "qsim-token"},
              {"version", 1},
              {"family", FamilyName(family)},
              {"userPin", MakePinRecord(reinterpret_cast<const uint8_t *>(user.data()), user.size(),
                                        TokenDefaults::kUserPinTries)},
              {"adminPin", MakePinRecord(reinterpret_cast<const uint8_t *>(admin.data()),
                                         admin.size(), TokenDefaults::kAdminPinTries)},
              {"slots", json::object()}};
}

void WipeJson(json &value) {
  if (value.is_string()) {
    std::string &text = value.get_ref<std::string &>();
    OPENSSL_cleanse(text.data(), text.size());
  } else if (value.is_structured()) {
    for (json &child : value) WipeJson(child);
  }
}

}  // namespace qsim
