/*
 * Converts bytes to hex digits, high half first, and parses such text back, ending in a usage
 * error when it is malformed.
 */
#include "Hex.h"

#include "ExitStatus.h"

namespace qelt_tool {

std::string ToHex(const uint8_t *bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::vector<uint8_t> FromHex(const std::string &text, const char *what) {
  std::vector<uint8_t> out;
  // Holds the first digit of a pair, or -1 when none is waiting: "4a" stores 4, then pushes 4 << 4
  // | 10, which is 0x4A.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':') continue;
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      // Must not return, or v would be read unset below.
      UsageError(std::string(what) + " is not hexadecimal");
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) UsageError(std::string(what) + " has an odd number of hex digits");
  return out;
}

}  // namespace qelt_tool
