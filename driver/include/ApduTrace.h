// The APDU trace of the reader driver (QELT_TRACE=1): one line on standard
// error per command and per response, whichever reader set is in use. The
// reference data of PIN commands never reaches the line.
#ifndef MWUSBD_APDUTRACE_H
#define MWUSBD_APDUTRACE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "BackendCodes.h"

namespace mwusbd {

// QELT_TRACE set to anything but empty or "0".
inline bool ApduTraceRequested() {
  const char *value = getenv("QELT_TRACE");
  return value != nullptr && value[0] != '\0' && strcmp(value, "0") != 0;
}

// Commands whose data is a PIN or carries one: VERIFY, CHANGE REFERENCE DATA
// and RESET RETRY COUNTER in any class, and the key's own change-PIN (80 5E),
// BLANK (80 E4) and FORMAT (80 E6), which carry the admin PIN.
inline bool ApduCarriesPin(const uint8_t *command, size_t length) {
  if (command == nullptr || length < 2) return false;
  const uint8_t cla = command[0], ins = command[1];
  if (cla == qelt::CLA_READER) return false;
  if (ins == qelt::INS_VERIFY || ins == qelt::INS_VERIFY_ODD ||
      ins == qelt::INS_CHANGE_REFERENCE_DATA || ins == qelt::INS_INSTALL_PIN)
    return true;
  return (cla & static_cast<uint8_t>(~qelt::CLA_CHAINING)) == qelt::CLA_PROPRIETARY &&
         (ins == qelt::INS_CHANGE_PIN || ins == qelt::INS_BLANK || ins == qelt::INS_FORMAT);
}

// "00 20 00 01 04 ** ** ** **": hex bytes; for a PIN command everything
// after the header and Lc shows as "**". At most maxBytes bytes are shown,
// then "... (N bytes)".
inline std::string FormatApdu(const uint8_t *bytes, size_t length, bool maskPinData,
                              size_t maxBytes = 300) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string line;
  if (bytes == nullptr) length = 0;
  const size_t shown = length < maxBytes ? length : maxBytes;
  line.reserve(shown * 3 + 24);
  for (size_t i = 0; i < shown; ++i) {
    if (i != 0) line += ' ';
    if (maskPinData && i >= 5) {
      line += "**";
    } else {
      line += kHex[bytes[i] >> 4];
      line += kHex[bytes[i] & 0x0F];
    }
  }
  if (shown < length) line += " ... (" + std::to_string(length) + " bytes)";
  return line;
}

inline std::string FormatApduCommand(const uint8_t *command, size_t length) {
  return FormatApdu(command, length, ApduCarriesPin(command, length));
}

inline std::string FormatApduResponse(const uint8_t *response, size_t length) {
  return FormatApdu(response, length, false);
}

// One whole line per write(2), so that lines of several threads or
// processes never interleave.
inline void WriteTraceLine(const char *origin, char direction, const std::string &text) {
  std::string line = "qelt-trace ";
  line += origin;
  line += ' ';
  line += direction;
  line += ' ';
  line += text;
  line += '\n';
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

inline void TraceApduCommand(const char *origin, const uint8_t *command, size_t length) {
  WriteTraceLine(origin, '>', FormatApduCommand(command, length));
}

inline void TraceApduResponse(const char *origin, const uint8_t *response, size_t length) {
  WriteTraceLine(origin, '<', FormatApduResponse(response, length));
}

}  // namespace mwusbd

#endif
