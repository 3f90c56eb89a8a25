// Bytes as lower-case hex digits, and back.
#ifndef QELT_TOOL_HEX_H
#define QELT_TOOL_HEX_H

#include <stdint.h>

#include <string>
#include <vector>

namespace qelt_tool {

std::string ToHex(const uint8_t *bytes, size_t length);
inline std::string ToHex(const std::vector<uint8_t> &bytes) {
  return ToHex(bytes.data(), bytes.size());
}
// Exit status 2 for anything but an even number of hex digits (spaces and
// colons between bytes are allowed).
std::vector<uint8_t> FromHex(const std::string &text, const char *what);

}  // namespace qelt_tool

#endif
