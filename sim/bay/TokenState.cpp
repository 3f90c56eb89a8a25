/*
 * Builds the JSON state of a new software token and makes, validates and checks the salted PIN
 * records inside it. Binary fields pass through Hex on the way into a record and through Unhex on
 * the way out. Making and matching a PIN share one derivation, and both validation and matching go
 * through ParsePinHash, so a malformed record throws before a PIN is hashed against it. The retry
 * counter is read separately by CheckedPinCounter. No state is kept between calls: everything
 * lives in the JSON value the caller owns and, when done, can pass to WipeJson.
 */
#include "TokenState.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "PinHash.h"

namespace qsim {

using nlohmann::json;

namespace {

// Used for new records only. Matching takes the count stored in the record, so changing this
// leaves existing PINs valid.
constexpr int kIterations = kPinIterations;
// Unlike the iteration count, the salt and hash lengths are demanded exactly when a record is
// read: changing either makes stored records unreadable.
constexpr size_t kSaltLength = kPinSaltLength;
constexpr size_t kHashLength = kPinHashLength;

// out must have room for kHashLength bytes. Throws std::runtime_error when the derivation fails.
void Hash(const uint8_t *salt, size_t saltLength, int iterations, const uint8_t *pin, size_t length,
          uint8_t *out) {
  DerivePinHash(salt, saltLength, iterations, pin, length, out);
}

}  // namespace

std::string Hex(const uint8_t *data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    // High nibble first: 0xA7 gives "a7".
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
  // An odd length cannot be whole bytes. Empty text passes and gives an empty vector, not nullopt,
  // so callers that need bytes check the length themselves.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      // The bytes decoded so far may be part of a PIN hash, so they are wiped before the vector
      // frees them.
      OPENSSL_cleanse(out.data(), out.size());
      return std::nullopt;
    }
    // "a7" gives 10 << 4 | 7 = 167.
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return out;
}

// maxTries is stored unchecked; one outside 1 to 15 yields a record that CheckPinRecord refuses.
json MakePinRecord(const uint8_t *pin, size_t length, int maxTries) {
  std::array<uint8_t, kSaltLength> salt{};
  std::array<uint8_t, kHashLength> hash{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
    throw std::runtime_error("no random bytes");
  Hash(salt.data(), salt.size(), kIterations, pin, length, hash.data());
  json record = {{"kdf", kPinKdf},
                 {"iterations", kIterations},
                 {"salt", Hex(salt.data(), salt.size())},
                 {"hash", Hex(hash.data(), hash.size())},
                 {"maxTries", maxTries},
                 {"triesLeft", maxTries}};
  OPENSSL_cleanse(hash.data(), hash.size());
  return record;
}

namespace {

// The record's hex field of exactly length bytes.
std::vector<uint8_t> HexField(const json &record, const std::string &field, const char *name,
                              size_t length) {
  const std::string where = field + "." + name;
  if (!record.contains(name) || !record[name].is_string())
    throw std::runtime_error(where + ": missing or not a string");
  // Read in place: a copy of the hash's text would be freed unwiped.
  std::optional<std::vector<uint8_t>> bytes = Unhex(record[name].get_ref<const std::string &>());
  if (!bytes) throw std::runtime_error(where + ": not hex");
  // The error tells the two lengths but never the content, which may be a hash.
  if (bytes->size() != length) {
    OPENSSL_cleanse(bytes->data(), bytes->size());
    throw std::runtime_error(where + ": " + std::to_string(bytes->size()) + " bytes, not " +
                             std::to_string(length));
  }
  // Moved, not copied: a copy would leave the original bytes to be freed unwiped.
  return std::move(*bytes);
}

// Wipes the hash whenever it goes out of scope. The salt is no secret and is left.
struct PinHashRecord {
  int iterations = 0;
  std::vector<uint8_t> salt;
  std::vector<uint8_t> hash;
  ~PinHashRecord() { OPENSSL_cleanse(hash.data(), hash.size()); }
};

// Checks the type of each field before its value, so that a bad record ends in an error naming the
// field rather than in the JSON library's own exception.
PinHashRecord ParsePinHash(const json &record, const std::string &field) {
  if (!record.is_object()) throw std::runtime_error(field + ": not an object");
  if (!record.contains("kdf") || !record["kdf"].is_string() || record["kdf"] != kPinKdf)
    throw std::runtime_error(field + ".kdf: not " + std::string(kPinKdf));
  const std::string where = field + ".iterations";
  if (!record.contains("iterations") || !record["iterations"].is_number_integer())
    throw std::runtime_error(where + ": missing or not an integer");
  const json &count = record["iterations"];
  // The library keeps integers as signed or unsigned, and each is compared in its own type at full
  // width. Narrowed to int first, 4294967297 would commonly become 1 and pass.
  const bool sane = count.is_number_unsigned()
                        ? count.get<uint64_t>() >= 1 && count.get<uint64_t>() <= kMaxPinIterations
                        : count.get<int64_t>() >= 1 && count.get<int64_t>() <= kMaxPinIterations;
  if (!sane)
    throw std::runtime_error(where + ": out of range (1 to " + std::to_string(kMaxPinIterations) +
                             ")");
  PinHashRecord out;
  out.iterations = static_cast<int>(count.get<int64_t>());
  out.salt = HexField(record, field, "salt", kSaltLength);
  out.hash = HexField(record, field, "hash", kHashLength);
  return out;
}

}  // namespace

void CheckPinRecord(const json &record, const std::string &field) {
  // Called for its exceptions; the parsed result is dropped at once and its destructor wipes the
  // hash.
  ParsePinHash(record, field);
  CheckedPinCounter(record, field);
}

// Neither reads nor changes the retry counter: refusing at zero tries and counting a failure are
// the caller's part.
bool PinMatches(const json &record, const uint8_t *pin, size_t length) {
  const PinHashRecord parsed = ParsePinHash(record, "PIN record");
  std::array<uint8_t, kHashLength> hash{};
  Hash(parsed.salt.data(), parsed.salt.size(), parsed.iterations, pin, length, hash.data());
  // Both sides are kHashLength bytes, since HexField refuses any other length.
  const bool match = CRYPTO_memcmp(hash.data(), parsed.hash.data(), kHashLength) == 0;
  OPENSSL_cleanse(hash.data(), hash.size());
  return match;
}

namespace {

// An integer field within [lo, hi], read without narrowing first.
int CheckedInt(const json &record, const std::string &field, const char *name, int64_t lo,
               int64_t hi, const std::string &range) {
  const std::string where = field + "." + name;
  if (!record.is_object() || !record.contains(name) || !record[name].is_number_integer())
    throw std::runtime_error(where + ": missing or not an integer");
  const json &value = record[name];
  // A negative lo cast to unsigned would become huge, so the lower bound is skipped for lo <= 0,
  // which an unsigned value meets anyway. hi must not be negative.
  const bool inRange = value.is_number_unsigned()
                           ? value.get<uint64_t>() <= static_cast<uint64_t>(hi) &&
                                 (lo <= 0 || value.get<uint64_t>() >= static_cast<uint64_t>(lo))
                           : value.get<int64_t>() >= lo && value.get<int64_t>() <= hi;
  if (!inRange) throw std::runtime_error(where + ": out of range (" + range + ")");
  return static_cast<int>(value.get<int64_t>());
}

}  // namespace

PinCounter CheckedPinCounter(const json &record, const std::string &field) {
  PinCounter counter;
  counter.maxTries = CheckedInt(record, field, "maxTries", 1, 15, "1 to 15");
  // maxTries has to be read first, as it is the upper bound here: with maxTries 3, a triesLeft of
  // 4 is refused, while 0, no tries left, is valid.
  counter.triesLeft = CheckedInt(record, field, "triesLeft", 0, counter.maxTries,
                                 "0 to maxTries " + std::to_string(counter.maxTries));
  return counter;
}

json DefaultTokenState(Family family) {
  // Refused before any PIN is hashed.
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

// Strings keep their length and become zero bytes, so the value keeps its shape but its PIN
// records no longer parse. Numbers and object keys are left as they are.
void WipeJson(json &value) {
  // A walk with its own stack: a value nested however deep cannot run the
  // thread's stack out.
  std::vector<json *> pending{&value};
  while (!pending.empty()) {
    json *node = pending.back();
    pending.pop_back();
    if (node->is_string()) {
      std::string &text = node->get_ref<std::string &>();
      OPENSSL_cleanse(text.data(), text.size());
    } else if (node->is_structured()) {
      // Iterating an object yields its values. The pointers stay valid because the walk never adds
      // or removes an element.
      for (json &child : *node) pending.push_back(&child);
    }
  }
}

}  // namespace qsim
