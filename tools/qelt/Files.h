// Input and output files. "-" is standard input or output; a named output
// appears whole or not at all (temporary file, fsync, rename).
#ifndef QELT_TOOL_FILES_H
#define QELT_TOOL_FILES_H

#include <stdint.h>

#include <string>
#include <vector>

namespace qelt_tool {

constexpr size_t kMaxInputFile = 16u << 20;

std::vector<uint8_t> ReadInput(const std::string &path, size_t maxBytes = kMaxInputFile);

// `privateFile`: readable by the owner only (decrypted data).
void WriteOutput(const std::string &path, const void *bytes, size_t length,
                 bool privateFile = false);
inline void WriteOutput(const std::string &path, const std::vector<uint8_t> &bytes) {
  WriteOutput(path, bytes.data(), bytes.size());
}

enum class CertForm { kPem, kDer };
CertForm ParseCertForm(const std::string &text);

// A certificate file, PEM or DER (told apart by content), as DER. Anything
// that is not one X.509 certificate is bad input.
std::vector<uint8_t> LoadCertificateDer(const std::string &path);
std::vector<uint8_t> CertificateIn(CertForm form, const std::vector<uint8_t> &der);
std::vector<uint8_t> PublicKeyIn(CertForm form, const std::vector<uint8_t> &spkiDer);
// One line describing a DER certificate (subject, validity), for people.
std::string DescribeCertificate(const std::vector<uint8_t> &der);
// Key size in bits of a DER SubjectPublicKeyInfo, 0 when unreadable.
int PublicKeyBits(const std::vector<uint8_t> &spkiDer);

std::string ToHex(const uint8_t *bytes, size_t length);
inline std::string ToHex(const std::vector<uint8_t> &bytes) {
  return ToHex(bytes.data(), bytes.size());
}
// Exit status 2 for anything but an even number of hex digits (spaces and
// colons between bytes are allowed).
std::vector<uint8_t> FromHex(const std::string &text, const char *what);

// Digest algorithm codes of the backends: 1 SHA-1, 2 SHA-256.
int ParseHashAlgorithm(const std::string &name);
size_t DigestLength(int hashAlgorithm);
std::vector<uint8_t> DigestFile(const std::string &path, int hashAlgorithm);

}  // namespace qelt_tool

#endif
