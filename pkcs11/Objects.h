// PKCS #11 objects as attribute bags, the token's objects built from what
// the key hands out (certificate DER, SubjectPublicKeyInfo DER), and the
// public-key operations done in software.
#ifndef QELT_PKCS11_OBJECTS_H
#define QELT_PKCS11_OBJECTS_H

#include <p11-kit/pkcs11.h>

#include <map>
#include <optional>
#include <string>

#include "Secure.h"

namespace qelt_p11 {

// The RSA public key of a slot: modulus and exponent, big-endian.
struct RsaPublic {
  Bytes modulus;
  Bytes exponent;
  Bytes spki;
};

struct Object {
  CK_OBJECT_CLASS objectClass = CKO_DATA;
  bool token = false;
  bool isPrivate = false;
  int certNo = 0;               // token objects: the certificate number 1..8
  CK_SESSION_HANDLE owner = 0;  // session objects: the session that made them
  std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;
  // Token keys: their public key parsed once, not at every operation.
  std::optional<RsaPublic> rsa;

  const Bytes *Find(CK_ATTRIBUTE_TYPE type) const;
  void SetBool(CK_ATTRIBUTE_TYPE type, bool value);
  void SetUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
  void Set(CK_ATTRIBUTE_TYPE type, const Bytes &value) { attributes[type] = value; }
  void Set(CK_ATTRIBUTE_TYPE type, const std::string &value) {
    attributes[type] = Bytes(value.begin(), value.end());
  }
  // Whether every attribute of the template is present with the same bytes.
  bool Matches(const CK_ATTRIBUTE *tmpl, CK_ULONG count) const;
  // Attributes whose value never leaves the key: asked for, they are
  // sensitive rather than unknown.
  bool IsSensitive(CK_ATTRIBUTE_TYPE type) const;
};

Bytes UlongBytes(CK_ULONG value);
std::optional<CK_ULONG> UlongOf(const CK_ATTRIBUTE &attribute);
std::optional<bool> BoolOf(const CK_ATTRIBUTE &attribute);

std::optional<RsaPublic> RsaFromSpki(const Bytes &spki);
std::optional<RsaPublic> RsaFromCertificate(const Bytes &der);
std::optional<RsaPublic> RsaFromObject(const Object &object);

Object CertificateObject(int number, const Bytes &der);
Object PublicKeyObject(int number, const std::optional<RsaPublic> &key, const Bytes &subject);
Object PrivateKeyObject(int number, const std::optional<RsaPublic> &key, const Bytes &subject);
std::string ObjectLabel(int number);
// Subject of a DER certificate (empty when it does not parse).
Bytes CertificateSubject(const Bytes &der);
// The whole DER of one X.509 certificate, nothing after it.
bool IsOneCertificate(const Bytes &der);

// Software operations with a public key. Verify: true when valid.
bool VerifyPkcs1(const RsaPublic &key, const uint8_t *tbs, size_t tbsLength,
                 const uint8_t *signature, size_t signatureLength);
std::optional<Bytes> EncryptPkcs1(const RsaPublic &key, const uint8_t *in, size_t length);

}  // namespace qelt_p11

#endif
