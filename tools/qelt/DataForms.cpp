/*
 * Turns bytes into raw, hex or base64 output and reads them back. DecodeData strips white space,
 * picks a form by content if asked to, checks the text strictly and only then decodes it. The
 * Looks functions serve both for detection and for validation, so a form that was detected also
 * passes its check. Bad input ends in a UsageError that names the data.
 */
#include "DataForms.h"

#include <openssl/evp.h>

#include "ExitStatus.h"
#include "Hex.h"

namespace qelt_tool {
namespace {

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsHexDigit(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsBase64Char(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

std::string WithoutSpace(const std::vector<uint8_t> &data) {
  std::string text;
  for (uint8_t c : data) {
    if (!IsSpace(c)) text.push_back(static_cast<char>(c));
  }
  return text;
}

// Two digits make a byte, so an odd count such as "abc" is not hex, and neither is empty text.
bool LooksHex(const std::string &text) {
  if (text.empty() || text.size() % 2 != 0) return false;
  for (char c : text) {
    if (!IsHexDigit(static_cast<uint8_t>(c))) return false;
  }
  return true;
}

// Whole groups of four, '=' only as the last one or two characters.
bool LooksBase64(const std::string &text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  // At most two '=' were set aside as padding, so "Q===" still has one among the characters
  // checked here and is refused.
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (!IsBase64Char(static_cast<uint8_t>(text[i]))) return false;
  }
  return true;
}

std::vector<uint8_t> FromBase64(const std::string &text, const std::string &what) {
  if (!LooksBase64(text)) UsageError(what + " is not base64");
  // Four characters decode to three bytes; one spare byte is added. The check above also limits
  // the padding to two, so the length below cannot drop under 1.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 1);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) UsageError(what + " is not base64");
  // "QUI=" decodes to n = 3, and its one '=' brings the length down to 2.
  size_t length = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --length;
  out.resize(length);
  return out;
}

}  // namespace

DataForm ParseDataForm(const std::string &name, bool allowAuto) {
  if (name == "raw") return DataForm::kRaw;
  if (name == "hex") return DataForm::kHex;
  if (name == "base64") return DataForm::kBase64;
  if (allowAuto && name == "auto") return DataForm::kAuto;
  UsageError("unknown form " + name +
             (allowAuto ? " (auto, raw, hex or base64)" : " (raw, hex or base64)"));
}

const char *DataFormName(DataForm form) {
  switch (form) {
    case DataForm::kAuto:
      return "auto";
    case DataForm::kRaw:
      return "raw";
    case DataForm::kHex:
      return "hex";
    case DataForm::kBase64:
      return "base64";
  }
  return "raw";
}

std::vector<uint8_t> EncodeData(DataForm form, const std::vector<uint8_t> &bytes) {
  std::string text;
  if (form == DataForm::kHex) {
    text = ToHex(bytes);
  } else if (form == DataForm::kBase64) {
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // writes: 5 bytes need 8 + 1 = 9. The resize below drops the NUL.
    text.resize(4 * ((bytes.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(n));
  } else {
    // Raw gets no newline, since an added byte would change the data.
    return bytes;
  }
  text.push_back('\n');
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> DecodeData(const std::vector<uint8_t> &data, DataForm &form,
                                const std::string &what) {
  if (data.empty()) UsageError(what + " is empty");
  const std::string text = form == DataForm::kRaw ? std::string() : WithoutSpace(data);
  if (form == DataForm::kAuto) {
    // Hex is tried first because hex text can also be valid base64: "cafe" is read as 2 bytes, not
    // 3. Raw data that happens to look like either is decoded too, unless the caller names kRaw.
    form = LooksHex(text) ? DataForm::kHex : LooksBase64(text) ? DataForm::kBase64 : DataForm::kRaw;
  }
  switch (form) {
    case DataForm::kHex:
      // Needed when the caller named hex; a detected form has already passed.
      if (!LooksHex(text)) UsageError(what + " is not hex");
      return FromHex(text, what.c_str());
    case DataForm::kBase64:
      return FromBase64(text, what);
    default:
      return data;
  }
}

}  // namespace qelt_tool
