#include "KeyText.h"

#include <limits.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string_view>

#include "SecureBuffer.h"

namespace qsim {

using qelt_client::SecureBuffer;

// The base64 body is decoded here in one block: OpenSSL's PEM reader keeps
// the last line in a decoding context that it frees unwiped.
evp_pkey_st *ReadPrivateKeyPem(const char *pem, size_t length) {
  if (pem == nullptr) return nullptr;
  const std::string_view text(pem, length);
  const size_t begin = text.find("-----BEGIN ");
  const size_t headerEnd = text.find('\n', begin);
  // The DER tells the kind: anything but a private key is refused by d2i.
  if (begin == std::string_view::npos || headerEnd == std::string_view::npos) return nullptr;
  const size_t end = text.find("-----END ", headerEnd);
  if (end == std::string_view::npos) return nullptr;
  SecureBuffer base64(end - headerEnd);
  for (size_t i = headerEnd; i < end; ++i) {
    const char c = text[i];
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') base64.Append(static_cast<uint8_t>(c));
  }
  const size_t size = base64.size();
  if (size == 0 || size % 4 != 0 || size > INT_MAX) return nullptr;
  SecureBuffer der = SecureBuffer::Zeroed(size / 4 * 3);
  const int decoded = EVP_DecodeBlock(der.data(), base64.data(), static_cast<int>(size));
  if (decoded <= 0) return nullptr;
  // The padding's zeros at the end lie past the DER's own length.
  const unsigned char *p = der.data();
  return d2i_AutoPrivateKey(nullptr, &p, decoded);
}

}  // namespace qsim
