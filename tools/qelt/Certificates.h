// Certificates and public keys between the key's DER and the forms people
// use.
#ifndef QELT_TOOL_CERTIFICATES_H
#define QELT_TOOL_CERTIFICATES_H

#include <openssl/types.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace qelt_tool {

enum class CertForm { kPem, kDer };
CertForm ParseCertForm(const std::string &text);

// A certificate file, PEM or DER (told apart by content), as DER. Anything
// that is not one X.509 certificate is bad input.
std::vector<uint8_t> LoadCertificateDer(const std::string &path);
std::vector<uint8_t> CertificateIn(CertForm form, const std::vector<uint8_t> &der);
std::vector<uint8_t> PublicKeyIn(CertForm form, const std::vector<uint8_t> &spkiDer);
// One line describing a DER certificate (subject, validity), for people.
std::string DescribeCertificate(const std::vector<uint8_t> &der);
// Whether a DER certificate carries the DER SubjectPublicKeyInfo's key.
bool CertificateHasPublicKey(const std::vector<uint8_t> &certDer,
                             const std::vector<uint8_t> &spkiDer);
// Whether a PKCS #1 v1.5 signature of `digest` is valid under the
// certificate's key.
bool CertificateVerifies(const std::vector<uint8_t> &certDer, const EVP_MD *md,
                         const std::vector<uint8_t> &digest, const std::vector<uint8_t> &signature);
// The same under a DER SubjectPublicKeyInfo.
bool PublicKeyVerifies(const std::vector<uint8_t> &spkiDer, const EVP_MD *md,
                       const std::vector<uint8_t> &digest, const std::vector<uint8_t> &signature);
// Key size in bits of a DER SubjectPublicKeyInfo, 0 when unreadable.
int PublicKeyBits(const std::vector<uint8_t> &spkiDer);

}  // namespace qelt_tool

#endif
