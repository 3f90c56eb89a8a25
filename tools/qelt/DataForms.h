// The forms binary data takes on the way out and back in: raw bytes, hex
// or base64 text. Whatever one command writes, the command that reads it
// back accepts, told apart by content or named.
#ifndef QELT_TOOL_DATAFORMS_H
#define QELT_TOOL_DATAFORMS_H

#include <stdint.h>

#include <string>
#include <vector>

namespace qelt_tool {

enum class DataForm { kAuto, kRaw, kHex, kBase64 };

// "raw", "hex", "base64" (and "auto" where allowed); exit status 2 otherwise.
DataForm ParseDataForm(const std::string &name, bool allowAuto);
const char *DataFormName(DataForm form);

// The bytes as written: raw as they are, hex and base64 as one line.
std::vector<uint8_t> EncodeData(DataForm form, const std::vector<uint8_t> &bytes);

// Bytes read back. kAuto: text of hex digits only is hex, text of the
// base64 alphabet is base64 (white space ignored in both), anything else
// raw; `form` then says which was found. `what` names the data in errors.
std::vector<uint8_t> DecodeData(const std::vector<uint8_t> &data, DataForm &form,
                                const std::string &what);

}  // namespace qelt_tool

#endif
