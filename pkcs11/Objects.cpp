/*
 * Builds PKCS #11 certificate and key objects as maps from attribute type to raw bytes, and runs
 * RSA public-key work in software through OpenSSL. Certificates and SubjectPublicKeyInfo are
 * parsed into an EVP_PKEY, which RsaFromKey flattens into an RsaPublic of plain bytes. That
 * RsaPublic fills the attributes of token keys and is kept in the object, so RsaFromObject can
 * return it without parsing again. VerifyPkcs1 and EncryptPkcs1 go the other way and rebuild an
 * EVP_PKEY from the spki bytes, so an RsaPublic without them can be described but not used.
 */
#include "Objects.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <string.h>

#include <memory>

namespace qelt_p11 {
namespace {

struct PKeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
struct X509Free {
  void operator()(X509 *p) const { X509_free(p); }
};
using Cert = std::unique_ptr<X509, X509Free>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

Cert ParseCertificate(const Bytes &der) {
  const unsigned char *p = der.data();
  Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it consumed, so p short of the end means extra bytes follow the
  // certificate. Such input is rejected, which is what IsOneCertificate relies on.
  if (cert && p != der.data() + der.size()) cert.reset();
  return cert;
}

// The result has no leading zero bytes: a 2048-bit modulus gives 256 bytes, and the exponent 65537
// gives the three bytes 01 00 01.
Bytes BigEndian(const BIGNUM *n) {
  Bytes out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}

// Returns nothing for a null key or one that is not RSA, so callers can pass on a failed parse
// unchecked. The key stays owned by the caller.
std::optional<RsaPublic> RsaFromKey(EVP_PKEY *key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
  BIGNUM *n = nullptr;
  BIGNUM *e = nullptr;
  RsaPublic out;
  // Both numbers must be read before either is stored, so an empty modulus below stands for a
  // failure of either read.
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1) {
    out.modulus = BigEndian(n);
    out.exponent = BigEndian(e);
  }
  BN_free(n);
  BN_free(e);
  if (out.modulus.empty()) return std::nullopt;
  unsigned char *der = nullptr;
  // With a null output pointer, i2d_PUBKEY allocates the buffer itself, and it has to be released
  // with OPENSSL_free. If encoding fails, spki stays empty while modulus and exponent are still
  // returned.
  const int length = i2d_PUBKEY(key, &der);
  if (length > 0) out.spki.assign(der, der + length);
  OPENSSL_free(der);
  return out;
}

// Works with i2d functions of the same shape, such as those for names and integers. A failed
// encoding gives empty Bytes rather than an error.
template <typename T, typename Encode>
Bytes DerOf(const T *value, Encode encode) {
  unsigned char *der = nullptr;
  const int length = encode(value, &der);
  Bytes out;
  if (length > 0 && der != nullptr) out.assign(der, der + length);
  OPENSSL_free(der);
  return out;
}

// Uses only spki; modulus and exponent alone give a null key, which the callers report as failure.
PKey KeyOf(const RsaPublic &key) {
  if (!key.spki.empty()) {
    const unsigned char *p = key.spki.data();
    return PKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(key.spki.size())));
  }
  return nullptr;
}

}  // namespace

const Bytes *Object::Find(CK_ATTRIBUTE_TYPE type) const {
  const auto it = attributes.find(type);
  return it == attributes.end() ? nullptr : &it->second;
}

void Object::SetBool(CK_ATTRIBUTE_TYPE type, bool value) {
  attributes[type] = Bytes{static_cast<uint8_t>(value ? CK_TRUE : CK_FALSE)};
}

void Object::SetUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
  attributes[type] = UlongBytes(value);
}

// An empty template matches any object, and an attribute the object lacks is a mismatch. Lengths
// are compared first: a one-byte CKA_TOKEN does not match a template value of CK_ULONG size. For
// an empty stored value, a zero length is enough and pValue is not read.
bool Object::Matches(const CK_ATTRIBUTE *tmpl, CK_ULONG count) const {
  for (CK_ULONG i = 0; i < count; ++i) {
    const Bytes *value = Find(tmpl[i].type);
    if (value == nullptr || value->size() != tmpl[i].ulValueLen) return false;
    if (!value->empty() &&
        (tmpl[i].pValue == nullptr || memcmp(value->data(), tmpl[i].pValue, value->size()) != 0))
      return false;
  }
  return true;
}

// Applies by object class, so CKA_VALUE is sensitive on a private key but readable on a
// certificate.
bool Object::IsSensitive(CK_ATTRIBUTE_TYPE type) const {
  if (objectClass != CKO_PRIVATE_KEY) return false;
  switch (type) {
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
    case CKA_VALUE:
      return true;
    default:
      return false;
  }
}

// Keeps the host's byte order and width, as PKCS #11 callers read these attributes straight into a
// CK_ULONG.
Bytes UlongBytes(CK_ULONG value) {
  Bytes out(sizeof value);
  memcpy(out.data(), &value, sizeof value);
  return out;
}

std::optional<CK_ULONG> UlongOf(const CK_ATTRIBUTE &attribute) {
  if (attribute.pValue == nullptr || attribute.ulValueLen != sizeof(CK_ULONG)) return std::nullopt;
  CK_ULONG value = 0;
  // Copied rather than dereferenced, because the caller's buffer need not be aligned for a
  // CK_ULONG.
  memcpy(&value, attribute.pValue, sizeof value);
  return value;
}

std::optional<bool> BoolOf(const CK_ATTRIBUTE &attribute) {
  if (attribute.pValue == nullptr || attribute.ulValueLen != sizeof(CK_BBOOL)) return std::nullopt;
  return *static_cast<const CK_BBOOL *>(attribute.pValue) != CK_FALSE;
}

std::optional<RsaPublic> RsaFromSpki(const Bytes &spki) {
  const unsigned char *p = spki.data();
  PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  return RsaFromKey(key.get());
}

std::optional<RsaPublic> RsaFromCertificate(const Bytes &der) {
  Cert cert = ParseCertificate(der);
  if (!cert) return std::nullopt;
  // X509_get0_pubkey lends a pointer owned by the certificate, so the key must be flattened into
  // bytes before cert goes out of scope.
  return RsaFromKey(X509_get0_pubkey(cert.get()));
}

// Tries the cheapest source first: the key already parsed, then CKA_PUBLIC_KEY_INFO, then the bare
// numbers. Modulus and exponent must be present and not empty even when the encoded key is used.
std::optional<RsaPublic> RsaFromObject(const Object &object) {
  if (object.rsa) return object.rsa;
  const Bytes *n = object.Find(CKA_MODULUS);
  const Bytes *e = object.Find(CKA_PUBLIC_EXPONENT);
  if (n == nullptr || e == nullptr || n->empty() || e->empty()) return std::nullopt;
  if (const Bytes *spki = object.Find(CKA_PUBLIC_KEY_INFO); spki != nullptr && !spki->empty()) {
    return RsaFromSpki(*spki);
  }
  // A session object made by the application: build the key from its parts.
  BIGNUM *bn = BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr);
  BIGNUM *be = BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr);
  std::optional<RsaPublic> out;
  // The builder only refers to bn and be until OSSL_PARAM_BLD_to_param copies them, so they are
  // freed last. The free calls accept null, which lets every failure fall through to the same
  // cleanup.
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  if (bn != nullptr && be != nullptr && bld != nullptr &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1) {
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *key = nullptr;
    if (params != nullptr && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) == 1) {
      PKey owned(key);
      // Going back through RsaFromKey also produces the spki encoding, which KeyOf needs for later
      // operations.
      out = RsaFromKey(owned.get());
    }
    OSSL_PARAM_free(params);
  }
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  return out;
}

std::string ObjectLabel(int number) { return "key-" + std::to_string(number); }

Bytes CertificateSubject(const Bytes &der) {
  Cert cert = ParseCertificate(der);
  if (!cert) return {};
  return DerOf(X509_get_subject_name(cert.get()), i2d_X509_NAME);
}

bool IsOneCertificate(const Bytes &der) { return static_cast<bool>(ParseCertificate(der)); }

// Attributes that do not depend on parsing are set first, so DER that fails to parse still yields
// an object, without subject, issuer, serial number or public key info.
Object CertificateObject(int number, const Bytes &der) {
  Object o;
  o.objectClass = CKO_CERTIFICATE;
  o.token = true;
  o.certNo = number;
  o.SetUlong(CKA_CLASS, CKO_CERTIFICATE);
  o.SetBool(CKA_TOKEN, true);
  o.SetBool(CKA_PRIVATE, false);
  o.SetBool(CKA_MODIFIABLE, true);
  o.SetBool(CKA_COPYABLE, false);
  o.SetBool(CKA_DESTROYABLE, false);
  o.Set(CKA_LABEL, ObjectLabel(number));
  // The same one-byte ID is put on the certificate and on both key objects, so applications can
  // pair them: number 3 gives the ID 03 and the label "key-3" on all three.
  o.Set(CKA_ID, Bytes{static_cast<uint8_t>(number)});
  o.SetUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
  o.SetBool(CKA_TRUSTED, false);
  o.SetUlong(CKA_CERTIFICATE_CATEGORY, 0);
  o.Set(CKA_START_DATE, Bytes{});
  o.Set(CKA_END_DATE, Bytes{});
  o.Set(CKA_VALUE, der);
  o.Set(CKA_URL, Bytes{});
  o.Set(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, Bytes{});
  o.Set(CKA_HASH_OF_ISSUER_PUBLIC_KEY, Bytes{});
  o.SetUlong(CKA_JAVA_MIDP_SECURITY_DOMAIN, 0);
  Cert cert = ParseCertificate(der);
  if (cert) {
    o.Set(CKA_SUBJECT, DerOf(X509_get_subject_name(cert.get()), i2d_X509_NAME));
    o.Set(CKA_ISSUER, DerOf(X509_get_issuer_name(cert.get()), i2d_X509_NAME));
    o.Set(CKA_SERIAL_NUMBER, DerOf(X509_get0_serialNumber(cert.get()), i2d_ASN1_INTEGER));
    // A certificate whose key is not RSA gets no CKA_PUBLIC_KEY_INFO.
    if (const std::optional<RsaPublic> key = RsaFromKey(X509_get0_pubkey(cert.get())))
      o.Set(CKA_PUBLIC_KEY_INFO, key->spki);
  }
  return o;
}

namespace {

// objectClass must be set before this call, since CKA_CLASS is copied from it. Without a key, the
// modulus, exponent and public key info stay absent and RsaFromObject finds nothing.
void KeyCommon(Object &o, int number, const std::optional<RsaPublic> &key, const Bytes &subject) {
  o.token = true;
  o.certNo = number;
  o.SetUlong(CKA_CLASS, o.objectClass);
  o.SetUlong(CKA_KEY_TYPE, CKK_RSA);
  o.SetBool(CKA_TOKEN, true);
  o.SetBool(CKA_MODIFIABLE, true);
  o.SetBool(CKA_COPYABLE, false);
  o.SetBool(CKA_DESTROYABLE, false);
  o.Set(CKA_LABEL, ObjectLabel(number));
  o.Set(CKA_ID, Bytes{static_cast<uint8_t>(number)});
  o.Set(CKA_START_DATE, Bytes{});
  o.Set(CKA_END_DATE, Bytes{});
  o.Set(CKA_SUBJECT, subject);
  o.SetBool(CKA_DERIVE, false);
  // The library has no import: every key pair was generated on the key.
  o.SetBool(CKA_LOCAL, true);
  o.SetUlong(CKA_KEY_GEN_MECHANISM, CKM_RSA_PKCS_KEY_PAIR_GEN);
  const CK_MECHANISM_TYPE mechanisms[] = {CKM_RSA_PKCS,        CKM_SHA1_RSA_PKCS,
                                          CKM_SHA224_RSA_PKCS, CKM_SHA256_RSA_PKCS,
                                          CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS};
  // The attribute is a packed array of CK_MECHANISM_TYPE in host layout: six entries of 8 bytes
  // make 48 where CK_ULONG is 8 bytes wide.
  Bytes allowed(sizeof mechanisms);
  memcpy(allowed.data(), mechanisms, sizeof mechanisms);
  o.Set(CKA_ALLOWED_MECHANISMS, allowed);
  if (key) {
    o.rsa = key;
    o.Set(CKA_MODULUS, key->modulus);
    // Counted in whole bytes: a 256-byte modulus is reported as 2048 bits.
    o.SetUlong(CKA_MODULUS_BITS, key->modulus.size() * 8);
    o.Set(CKA_PUBLIC_EXPONENT, key->exponent);
    o.Set(CKA_PUBLIC_KEY_INFO, key->spki);
  }
}

}  // namespace

Object PublicKeyObject(int number, const std::optional<RsaPublic> &key, const Bytes &subject) {
  Object o;
  o.objectClass = CKO_PUBLIC_KEY;
  KeyCommon(o, number, key, subject);
  o.SetBool(CKA_PRIVATE, false);
  o.SetBool(CKA_ENCRYPT, true);
  o.SetBool(CKA_VERIFY, true);
  o.SetBool(CKA_VERIFY_RECOVER, false);
  o.SetBool(CKA_WRAP, false);
  o.SetBool(CKA_TRUSTED, false);
  return o;
}

Object PrivateKeyObject(int number, const std::optional<RsaPublic> &key, const Bytes &subject) {
  Object o;
  o.objectClass = CKO_PRIVATE_KEY;
  o.isPrivate = true;
  KeyCommon(o, number, key, subject);
  o.SetBool(CKA_PRIVATE, true);
  o.SetBool(CKA_SENSITIVE, true);
  o.SetBool(CKA_ALWAYS_SENSITIVE, true);
  o.SetBool(CKA_EXTRACTABLE, false);
  o.SetBool(CKA_NEVER_EXTRACTABLE, true);
  o.SetBool(CKA_DECRYPT, true);
  o.SetBool(CKA_SIGN, true);
  o.SetBool(CKA_SIGN_RECOVER, false);
  o.SetBool(CKA_UNWRAP, false);
  o.SetBool(CKA_WRAP_WITH_TRUSTED, false);
  o.SetBool(CKA_ALWAYS_AUTHENTICATE, false);
  return o;
}

// No digest is set on the context, so OpenSSL compares tbs with the unpadded content of the
// signature as it stands. The caller must therefore pass a complete DigestInfo for the hashing
// mechanisms.
bool VerifyPkcs1(const RsaPublic &key, const uint8_t *tbs, size_t tbsLength,
                 const uint8_t *signature, size_t signatureLength) {
  PKey pkey = KeyOf(key);
  if (!pkey) return false;
  PKeyCtx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_verify(ctx.get(), signature, signatureLength, tbs, tbsLength) == 1;
}

std::optional<Bytes> EncryptPkcs1(const RsaPublic &key, const uint8_t *in, size_t length) {
  PKey pkey = KeyOf(key);
  if (!pkey) return std::nullopt;
  PKeyCtx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  size_t outLength = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &outLength, in, length) != 1)
    return std::nullopt;
  Bytes out(outLength);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &outLength, in, length) != 1) return std::nullopt;
  out.resize(outLength);
  return out;
}

}  // namespace qelt_p11
