/*
 * Converts certificates and public keys between DER and PEM and checks RSA signatures with
 * OpenSSL. Input bytes are parsed into owning pointers, used, and copied out as byte vectors or
 * text before the OpenSSL objects are freed. The yes-or-no checks answer false on unreadable
 * input, while loading and converting to PEM throw a ToolError. User files fail with the usage
 * status, and bytes that came from the key with the refused status.
 */
#include "Certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "ExitStatus.h"
#include "Files.h"

namespace qelt_tool {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The memory belongs to the BIO, so it is copied while the BIO still lives. An empty BIO gives an
// empty vector.
std::vector<uint8_t> BioBytes(BIO *bio) {
  char *data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::vector<uint8_t>(data, data + (length > 0 ? length : 0));
}

// Null when the certificate or its key cannot be read. X509_get_pubkey hands out a reference of
// its own, so the key outlives the certificate freed on return.
PkeyPtr CertificateKey(const std::vector<uint8_t> &certDer) {
  const unsigned char *p = certDer.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())), X509_free);
  return PkeyPtr(cert ? X509_get_pubkey(cert.get()) : nullptr, EVP_PKEY_free);
}

// Takes a digest already computed, not the message. A null key is answered with false, which lets
// callers pass on a failed parse unchecked.
bool Verifies(EVP_PKEY *key, const EVP_MD *md, const std::vector<uint8_t> &digest,
              const std::vector<uint8_t> &signature) {
  if (key == nullptr) return false;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  // The context must be initialised for verifying before padding and hash are set. A key that is
  // not RSA fails at the padding step. EVP_PKEY_verify returns 0 or a negative value on failure,
  // so each result is compared with 1.
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
         EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                         digest.size()) == 1;
}

}  // namespace

bool CertificateHasPublicKey(const std::vector<uint8_t> &certDer,
                             const std::vector<uint8_t> &spkiDer) {
  const PkeyPtr certKey = CertificateKey(certDer);
  const unsigned char *p = spkiDer.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spkiDer.size())), EVP_PKEY_free);
  // EVP_PKEY_eq gives negative values for keys of different types, which would count as true
  // without the comparison with 1.
  return certKey && key && EVP_PKEY_eq(certKey.get(), key.get()) == 1;
}

bool CertificateVerifies(const std::vector<uint8_t> &certDer, const EVP_MD *md,
                         const std::vector<uint8_t> &digest,
                         const std::vector<uint8_t> &signature) {
  // The temporary key pointer lives until the whole expression ends, so the raw pointer stays
  // valid during the call.
  return Verifies(CertificateKey(certDer).get(), md, digest, signature);
}

bool PublicKeyVerifies(const std::vector<uint8_t> &spkiDer, const EVP_MD *md,
                       const std::vector<uint8_t> &digest, const std::vector<uint8_t> &signature) {
  const unsigned char *p = spkiDer.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spkiDer.size())), EVP_PKEY_free);
  return Verifies(key.get(), md, digest, signature);
}

CertForm ParseCertForm(const std::string &text) {
  if (text == "pem" || text == "PEM") return CertForm::kPem;
  if (text == "der" || text == "DER") return CertForm::kDer;
  UsageError("unknown form " + text + " (pem or der)");
}

std::vector<uint8_t> LoadCertificateDer(const std::string &path) {
  const std::vector<uint8_t> data = ReadInput(path, 1u << 20);
  X509Ptr cert(nullptr, X509_free);
  static const char kPemMark[] = "-----BEGIN";
  // The mark is searched for anywhere, because PEM files may carry text before the first block.
  // sizeof counts the closing NUL, hence 11 - 1 = 10 characters to compare.
  const bool pem =
      data.size() >= sizeof kPemMark - 1 &&
      std::search(data.begin(), data.end(), kPemMark, kPemMark + sizeof kPemMark - 1) != data.end();
  if (pem) {
    // The BIO reads straight from data without copying, so data must outlive it. The 1 MiB limit
    // on the input keeps the size within an int.
    BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
    cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  } else {
    const unsigned char *p = data.data();
    cert.reset(d2i_X509(nullptr, &p, static_cast<long>(data.size())));
    // d2i_X509 moves p past what it parsed. Bytes left over, say 10 after a 900-byte certificate,
    // make the file bad input.
    if (cert && p != data.data() + data.size()) cert.reset();
  }
  if (!cert)
    UsageError((path == "-" ? std::string("standard input") : path) +
               " holds no PEM or DER X.509 certificate");
  unsigned char *der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, and it has to be released with
  // OPENSSL_free once copied.
  const int length = i2d_X509(cert.get(), &der);
  if (length <= 0) UsageError("cannot encode the certificate");
  std::vector<uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

std::vector<uint8_t> CertificateIn(CertForm form, const std::vector<uint8_t> &der) {
  // DER is handed back unparsed, so only the PEM form detects a malformed certificate.
  if (form == CertForm::kDer) return der;
  const unsigned char *p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) throw ToolError(kExitRefused, "the key returned a certificate that is not DER");
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  return BioBytes(bio.get());
}

std::vector<uint8_t> PublicKeyIn(CertForm form, const std::vector<uint8_t> &spkiDer) {
  if (form == CertForm::kDer) return spkiDer;
  const unsigned char *p = spkiDer.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spkiDer.size())), EVP_PKEY_free);
  if (!key) throw ToolError(kExitRefused, "the key returned a public key that is not DER");
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key.get());
  return BioBytes(bio.get());
}

std::string DescribeCertificate(const std::vector<uint8_t> &der) {
  const unsigned char *p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) return "not a readable certificate";
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  // Subject, fixed text and expiry time are appended to one memory BIO, which BioBytes then reads
  // as a single line. The name and time pointers belong to cert and are not freed here.
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_ONELINE);
  BIO_puts(bio.get(), ", valid until ");
  ASN1_TIME_print(bio.get(), X509_get0_notAfter(cert.get()));
  const std::vector<uint8_t> text = BioBytes(bio.get());
  return std::string(text.begin(), text.end());
}

int PublicKeyBits(const std::vector<uint8_t> &spkiDer) {
  const unsigned char *p = spkiDer.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spkiDer.size())), EVP_PKEY_free);
  return key ? EVP_PKEY_get_bits(key.get()) : 0;
}

}  // namespace qelt_tool
