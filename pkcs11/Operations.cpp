// Cryptographic operations: signing and decryption on the key, what the
// public key does in software, digests in software.
#include <openssl/evp.h>
#include <string.h>

#include "ModuleState.h"

namespace qelt_p11 {

// A signature or plaintext buffer when the key's modulus is not known:
// large enough for any.
constexpr CK_ULONG kUnknownModulusBytes = 256;

// The key signs with PKCS #1 v1.5 only: no export gives raw RSA, so PSS
// and OAEP cannot be built on it.
const MechanismRow kMechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_PKCS, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA1_RSA_PKCS, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA224_RSA_PKCS, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA256_RSA_PKCS, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA384_RSA_PKCS, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA512_RSA_PKCS, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA_1, CKF_DIGEST},
    {CKM_SHA224, CKF_DIGEST},
    {CKM_SHA256, CKF_DIGEST},
    {CKM_SHA384, CKF_DIGEST},
    {CKM_SHA512, CKF_DIGEST},
};
const size_t kMechanismCount = sizeof kMechanisms / sizeof kMechanisms[0];

// Returns a pointer into the static table, or null for a mechanism that is not listed, which
// StartOperation turns into CKR_MECHANISM_INVALID.
const MechanismRow *Mechanism(CK_MECHANISM_TYPE type) {
  for (const MechanismRow &row : kMechanisms) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

// Gives the DER bytes that stand before the digest in a DigestInfo. For SHA-256 the prefix is 19
// bytes, so with the 32-byte digest the signed input is 51 bytes. An empty result means the
// mechanism has no prefix here.
Bytes DigestInfoPrefix(CK_MECHANISM_TYPE type) {
  switch (type) {
    case CKM_SHA1_RSA_PKCS:
      return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
              0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    case CKM_SHA224_RSA_PKCS:
      return {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
              0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
    case CKM_SHA256_RSA_PKCS:
      return {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    case CKM_SHA384_RSA_PKCS:
      return {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
              0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    case CKM_SHA512_RSA_PKCS:
      return {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
              0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    default:
      return {};
  }
}

namespace {

// Maps a signing mechanism and its plain digest to the same hash. Null, as for CKM_RSA_PKCS,
// leaves the operation without a digest context, and Update and EncodedInput take that as the sign
// to keep the data raw.
const EVP_MD *DigestOf(CK_MECHANISM_TYPE type) {
  switch (type) {
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA_1:
      return EVP_sha1();
    case CKM_SHA224_RSA_PKCS:
    case CKM_SHA224:
      return EVP_sha224();
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA256:
      return EVP_sha256();
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA384:
      return EVP_sha384();
    case CKM_SHA512_RSA_PKCS:
    case CKM_SHA512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// Checks that the module is initialized before looking up the handle. session is meant for use
// only while the caller holds the state lock, which is why callers that release it look the
// session up again.
CK_RV CheckSession(StateLock &state, CK_SESSION_HANDLE handle, Session *&session) {
  if (CK_RV rv = state.Initialized()) return rv;
  return FindSession(state, handle, session);
}

// Checks the request and sets up the digest, but not the key, which InitWithKey adds afterwards.
// An operation already running is refused with CKR_OPERATION_ACTIVE and left untouched.
CK_RV StartOperation(Operation &op, CK_MECHANISM_PTR mechanism, CK_FLAGS needed) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (op.active) return CKR_OPERATION_ACTIVE;
  const MechanismRow *row = Mechanism(mechanism->mechanism);
  // The flag ties the mechanism to its use: CKM_SHA256_RSA_PKCS has a digest in DigestOf, yet
  // C_DigestInit refuses it because its row lacks CKF_DIGEST.
  if (row == nullptr || (row->flags & needed) == 0) return CKR_MECHANISM_INVALID;
  // None of the mechanisms in the table takes a parameter, so one that is passed is refused rather
  // than ignored.
  if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0)
    return CKR_MECHANISM_PARAM_INVALID;
  op.Reset();
  op.mechanism = mechanism->mechanism;
  if (const EVP_MD *md = DigestOf(op.mechanism)) {
    op.md.reset(EVP_MD_CTX_new());
    if (!op.md || EVP_DigestInit_ex(op.md.get(), md, nullptr) != 1) {
      op.Reset();
      return CKR_HOST_MEMORY;
    }
  }
  // Set last, so a digest that cannot be set up does not leave an operation marked as running.
  op.active = true;
  return CKR_OK;
}

// Feeds the digest if the operation has one, else appends to the raw data kept for the final step.
// A null part is accepted with length 0; with any other length it ends the operation, as a digest
// failure does.
CK_RV Update(Operation &op, CK_BYTE_PTR part, CK_ULONG length) {
  if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
  if (part == nullptr && length != 0) {
    op.Reset();
    return CKR_ARGUMENTS_BAD;
  }
  if (op.md) {
    if (EVP_DigestUpdate(op.md.get(), part, length) != 1) {
      op.Reset();
      return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
  }
  // The raw data is rebuilt in a new buffer on each call: 20 bytes held and a part of 15 give a
  // buffer of 35. It must be complete before op.data is replaced, since the old bytes are copied
  // from there.
  SecureBuffer joined = SecureBuffer::Zeroed(op.data.size() + length);
  // memcpy must not be given a null pointer even for zero bytes, so empty pieces are skipped.
  if (!op.data.empty()) memcpy(joined.data(), op.data.data(), op.data.size());
  if (length != 0) memcpy(joined.data() + op.data.size(), part, length);
  op.data = std::move(joined);
  return CKR_OK;
}

// The bytes PKCS #1 v1.5 signs for the operation: the data itself for
// CKM_RSA_PKCS, else the DigestInfo of the hashed data. digest gets the
// bare digest.
bool EncodedInput(Operation &op, SecureBuffer &out, Bytes &digest) {
  if (!op.md) {
    out = SecureBuffer(op.data.data(), op.data.size());
    return true;
  }
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int hashLength = 0;
  if (EVP_DigestFinal_ex(op.md.get(), hash, &hashLength) != 1) return false;
  digest.assign(hash, hash + hashLength);
  const Bytes prefix = DigestInfoPrefix(op.mechanism);
  out = SecureBuffer::Zeroed(prefix.size() + hashLength);
  memcpy(out.data(), prefix.data(), prefix.size());
  memcpy(out.data() + prefix.size(), hash, hashLength);
  return true;
}

// Prefers the real modulus, then the size taken from CKA_MODULUS_BITS, then the fallback. A
// 2048-bit public key gives 256; with no public key but 1024 bits recorded, the answer is 128.
CK_ULONG ModulusBytes(const Operation &op) {
  if (op.publicKey) return op.publicKey->modulus.size();
  return op.modulusBytes != 0 ? op.modulusBytes : kUnknownModulusBytes;
}

// Signs what the operation gathered, and data first for a single-part
// C_Sign. A length query, or a buffer too small, leaves the data to the
// call that signs: nothing is hashed yet.
CK_RV Sign(CK_SESSION_HANDLE handle, bool singlePart, CK_BYTE_PTR data, CK_ULONG dataLength,
           CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength) {
  // Taken before the state lock, as in C_Decrypt and C_GenerateRandom. Code that takes the two in
  // the opposite order could deadlock against these. It is held until the key has answered.
  KeyLock key;
  SecureBuffer input;
  Bytes digest;
  int certNo = 0;
  CK_MECHANISM_TYPE mechanism = 0;
  {
    // This block covers only the session's state. What the key needs is copied into the locals
    // above, so that the state lock is free again while the key signs.
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    Operation &op = session->sign;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    // Invalid arguments end the operation, unlike a length query or a short buffer, which leave it
    // running.
    if ((singlePart && data == nullptr && dataLength != 0) || signatureLength == nullptr) {
      op.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    const CK_ULONG size = ModulusBytes(op);
    if (signature == nullptr) {
      *signatureLength = size;
      return CKR_OK;
    }
    // Tested before Update, since data hashed now would be hashed a second time when the caller
    // repeats the call with a larger buffer.
    if (*signatureLength < size) {
      *signatureLength = size;
      return CKR_BUFFER_TOO_SMALL;
    }
    if (singlePart) {
      if (CK_RV rv = Update(op, data, dataLength)) return rv;
    }
    if (!EncodedInput(op, input, digest)) {
      op.Reset();
      return CKR_FUNCTION_FAILED;
    }
    // PKCS #1 v1.5 padding takes at least 11 bytes, so a 256-byte modulus holds up to 245 bytes of
    // input. A SHA-512 DigestInfo, 19 + 64 = 83 bytes, needs a modulus of at least 94. With no
    // public key known, the test is left out and the key's answer decides.
    if (op.publicKey && input.size() + 11 > op.publicKey->modulus.size()) {
      op.Reset();
      return CKR_DATA_LEN_RANGE;
    }
    certNo = op.certNo;
    mechanism = op.mechanism;
    // The operation ends before the key is asked, so whatever the key answers, the next signature
    // needs a new C_SignInit.
    op.Reset();
  }
  Bytes out;
  uint32_t c;
  // SHA-1 and SHA-256 go to the key's own digest signing, as callers of
  // the library do; the other hashes as a DigestInfo.
  if (mechanism == CKM_SHA1_RSA_PKCS || mechanism == CKM_SHA256_RSA_PKCS) {
    // Takes the bare digest, not input: the DigestInfo built for these two mechanisms is used only
    // for the length check above.
    c = key.link().SignDigest(certNo, mechanism == CKM_SHA1_RSA_PKCS ? 1 : 2, digest, out);
  } else {
    // CKM_RSA_PKCS comes here too, with the caller's data passed on unhashed and without a prefix
    // added.
    c = key.link().SignDigestInfo(certNo, input.data(), input.size(), out);
  }
  if (c != code::kOk) return RvOf(key, c, CKR_DATA_INVALID, CKR_DATA_LEN_RANGE);
  // The earlier check used the expected size; this one uses the length the key really returned and
  // keeps the copy within the caller's buffer.
  if (*signatureLength < out.size()) {
    *signatureLength = out.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  memcpy(signature, out.data(), out.size());
  *signatureLength = out.size();
  return CKR_OK;
}

// Once an operation is active, every outcome ends it, valid or not. A public key is certain here
// because KeyFor refuses to start a verification without one.
CK_RV FinishVerify(Operation &op, CK_BYTE_PTR signature, CK_ULONG signatureLength) {
  if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
  SecureBuffer input;
  Bytes digest;
  const bool encoded = signature != nullptr && EncodedInput(op, input, digest);
  // Copied out because the operation that holds it is reset on the next line, before the checks
  // below need the key.
  const RsaPublic key = *op.publicKey;
  op.Reset();
  if (signature == nullptr) return CKR_ARGUMENTS_BAD;
  if (!encoded) return CKR_FUNCTION_FAILED;
  // An RSA signature is as long as the modulus, so with a 256-byte modulus a signature of 255 or
  // 257 bytes is refused before any RSA work.
  if (signatureLength != key.modulus.size()) return CKR_SIGNATURE_LEN_RANGE;
  if (input.size() + 11 > key.modulus.size()) return CKR_DATA_LEN_RANGE;
  return VerifyPkcs1(key, input.data(), input.size(), signature, signatureLength)
             ? CKR_OK
             : CKR_SIGNATURE_INVALID;
}

// A key object of the class for the operation; its public half.
CK_RV KeyFor(StateLock &state, CK_OBJECT_HANDLE handle, bool privateKey, CK_ATTRIBUTE_TYPE usage,
             Operation &op) {
  // The checks run from the handle to visibility, class, key type and usage flag, and only then is
  // op filled in. On an error op may be partly filled, and InitWithKey resets it.
  const auto it = state->objects.find(handle);
  if (it == state->objects.end()) return CKR_KEY_HANDLE_INVALID;
  if (!Visible(state, it->second)) return CKR_USER_NOT_LOGGED_IN;
  Object *object = &it->second;
  const bool isPrivateKey = object->objectClass == CKO_PRIVATE_KEY;
  // A private operation needs a private key object. A public one accepts either class, since a
  // private key object can also supply its public half.
  if (privateKey ? !isPrivateKey : (object->objectClass != CKO_PUBLIC_KEY && !isPrivateKey))
    return CKR_KEY_TYPE_INCONSISTENT;
  // An object without CKA_KEY_TYPE passes as RSA; one that has it must hold exactly CKK_RSA. The
  // temporary from UlongBytes lives until the whole condition is evaluated, so the pointer into it
  // is valid for memcmp.
  if (const Bytes *type = object->Find(CKA_KEY_TYPE)) {
    if (type->size() != sizeof(CK_ULONG) ||
        memcmp(type->data(), &UlongBytes(CKK_RSA)[0], sizeof(CK_ULONG)) != 0)
      return CKR_KEY_TYPE_INCONSISTENT;
  }
  // Private keys verify and encrypt with their public half; flags absent
  // from an application's session object default to allowed.
  const bool ownUse = privateKey == isPrivateKey;
  // The flag is checked only when the object's class fits the operation. Verifying with a private
  // key object gives privateKey false and isPrivateKey true, so its CKA_VERIFY is not consulted.
  if (const Bytes *allowed = object->Find(usage); allowed != nullptr && ownUse) {
    if (allowed->size() != 1 || (*allowed)[0] == CK_FALSE) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  }
  op.certNo = object->certNo;
  op.publicKey = RsaFromObject(*object);
  // The recorded bit count matters only when the public key is unknown: 2048 becomes 256 bytes. A
  // value of the wrong width leaves 0, which ModulusBytes treats as not known.
  if (const Bytes *bits = object->Find(CKA_MODULUS_BITS); bits != nullptr && !op.publicKey) {
    CK_ULONG value = 0;
    if (bits->size() == sizeof value) memcpy(&value, bits->data(), sizeof value);
    op.modulusBytes = value / 8;
  }
  if (privateKey) {
    // Private operations run on the key and address it by certificate number, which only token
    // objects have, so a session object cannot be used here.
    if (!object->token) return CKR_KEY_HANDLE_INVALID;
    if (!state->userLoggedIn) return CKR_USER_NOT_LOGGED_IN;
  } else if (!op.publicKey) {
    // Family M before its certificate: the public key is not known here.
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
  }
  return CKR_OK;
}

// The member pointer selects which of the session's operations to start, so signing, verifying,
// encrypting and decrypting keep separate state and can be active side by side.
CK_RV InitWithKey(CK_SESSION_HANDLE handle, Operation Session::*which, CK_MECHANISM_PTR mechanism,
                  CK_FLAGS needed, CK_OBJECT_HANDLE key, bool privateKey, CK_ATTRIBUTE_TYPE usage) {
  StateLock state;
  Session *session = nullptr;
  if (CK_RV rv = CheckSession(state, handle, session)) return rv;
  Operation &op = session->*which;
  if (CK_RV rv = StartOperation(op, mechanism, needed)) return rv;
  if (CK_RV rv = KeyFor(state, key, privateKey, usage, op)) {
    // StartOperation has already marked the operation active, so without this reset a refused key
    // would leave it running with no usable key.
    op.Reset();
    return rv;
  }
  return CKR_OK;
}

// Hands out a kept decryption: the size for a query or a short buffer (the
// operation goes on), else the plaintext, which ends it.
CK_RV Deliver(Operation &op, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  // For a result of 32 bytes, a buffer of 20 gets CKR_BUFFER_TOO_SMALL and the length 32, and the
  // same call with 32 bytes then succeeds. outLength is read only when out is given.
  if (out == nullptr || *outLength < op.result.size()) {
    *outLength = op.result.size();
    return out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  }
  if (!op.result.empty()) memcpy(out, op.result.data(), op.result.size());
  *outLength = op.result.size();
  // Must follow the copy and the length, as both are read from the result the operation holds.
  op.Reset();
  return CKR_OK;
}

// An entry point that only checks its session, for what is not offered.
CK_RV Refused(CK_SESSION_HANDLE handle, CK_RV rv) {
  // A module that is not initialized or a bad session handle is reported first; rv is returned
  // only for a valid session.
  StateLock state;
  Session *session = nullptr;
  if (CK_RV checked = CheckSession(state, handle, session)) return checked;
  return rv;
}

// Ends an operation that has no multi-part form.
CK_RV EndSinglePart(CK_SESSION_HANDLE handle, Operation Session::*which) {
  StateLock state;
  Session *session = nullptr;
  if (CK_RV rv = CheckSession(state, handle, session)) return rv;
  Operation &op = session->*which;
  if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
  // The attempt costs the caller the operation: after it, a new Init call is needed even for
  // single-part use.
  op.Reset();
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// Does not check that the operation is active, so callers must do so before calling. The digest
// context is then present, as each mechanism with CKF_DIGEST has a hash in DigestOf.
CK_RV FinishDigest(Operation &op, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  if (outLength == nullptr) {
    op.Reset();
    return CKR_ARGUMENTS_BAD;
  }
  const CK_ULONG size = static_cast<CK_ULONG>(EVP_MD_CTX_get_size(op.md.get()));
  // The context is not finalized until the buffer is large enough, so a query or a short buffer
  // can be followed by another call.
  if (out == nullptr || *outLength < size) {
    *outLength = size;
    return out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  }
  unsigned int length = 0;
  const bool done = EVP_DigestFinal_ex(op.md.get(), out, &length) == 1;
  op.Reset();
  if (!done) return CKR_FUNCTION_FAILED;
  *outLength = length;
  return CKR_OK;
}

}  // namespace
}  // namespace qelt_p11

using namespace qelt_p11;

// --- encryption and decryption -----------------------------------------------------

QELT_P11_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                                    CK_OBJECT_HANDLE key) noexcept {
  return Guarded([&]() -> CK_RV {
    // Refused before StartOperation, so a wrong mechanism is reported as such even while an
    // encryption is running. A null mechanism goes on and gets CKR_ARGUMENTS_BAD there.
    if (mechanism != nullptr && mechanism->mechanism != CKM_RSA_PKCS)
      return Refused(handle, CKR_MECHANISM_INVALID);
    return InitWithKey(handle, &Session::encrypt, mechanism, CKF_ENCRYPT, key, false, CKA_ENCRYPT);
  });
}

QELT_P11_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG dataLength,
                                CK_BYTE_PTR out, CK_ULONG_PTR outLength) noexcept {
  return Guarded([&]() -> CK_RV {
    // Encryption uses only the public key in software, so the key lock is not needed and the state
    // lock is held throughout.
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    Operation &op = session->encrypt;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if ((data == nullptr && dataLength != 0) || outLength == nullptr) {
      op.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    // publicKey can be dereferenced without a test because KeyFor does not let an encryption start
    // without one.
    const CK_ULONG size = op.publicKey->modulus.size();
    if (out == nullptr) {
      *outLength = size;
      return CKR_OK;
    }
    if (*outLength < size) {
      *outLength = size;
      return CKR_BUFFER_TOO_SMALL;
    }
    const RsaPublic key = *op.publicKey;
    op.Reset();
    // The same 11 bytes of padding as for signatures: a 256-byte modulus encrypts at most 245
    // bytes. The operation has already ended, so data that is too long requires a new
    // C_EncryptInit.
    if (dataLength + 11 > size) return CKR_DATA_LEN_RANGE;
    const std::optional<Bytes> cipher = EncryptPkcs1(key, data, dataLength);
    if (!cipher) return CKR_FUNCTION_FAILED;
    // The ciphertext is as long as the modulus, and the buffer was checked against that size
    // above.
    memcpy(out, cipher->data(), cipher->size());
    *outLength = cipher->size();
    return CKR_OK;
  });
}

QELT_P11_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                      CK_ULONG_PTR) noexcept {
  // CKM_RSA_PKCS is single-part only.
  return Guarded([&]() -> CK_RV { return EndSinglePart(handle, &Session::encrypt); });
}

QELT_P11_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG_PTR) noexcept {
  return Guarded([&]() -> CK_RV { return EndSinglePart(handle, &Session::encrypt); });
}

QELT_P11_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                                    CK_OBJECT_HANDLE key) noexcept {
  return Guarded([&]() -> CK_RV {
    if (mechanism != nullptr && mechanism->mechanism != CKM_RSA_PKCS)
      return Refused(handle, CKR_MECHANISM_INVALID);
    // Passing true asks KeyFor for a private token key and a logged-in user; the plaintext is
    // produced by the key, not in software.
    return InitWithKey(handle, &Session::decrypt, mechanism, CKF_DECRYPT, key, true, CKA_DECRYPT);
  });
}

QELT_P11_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE handle, CK_BYTE_PTR in, CK_ULONG inLength,
                                CK_BYTE_PTR out, CK_ULONG_PTR outLength) noexcept {
  return Guarded([&]() -> CK_RV {
    // Held for the whole call, while the state lock is taken only around the work on the session
    // before and after the key decrypts.
    KeyLock key;
    int certNo = 0;
    {
      StateLock state;
      Session *session = nullptr;
      if (CK_RV rv = CheckSession(state, handle, session)) return rv;
      Operation &op = session->decrypt;
      if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
      if (in == nullptr || outLength == nullptr) {
        op.Reset();
        return CKR_ARGUMENTS_BAD;
      }
      // Comes before the kept result is looked at, so a repeated call must again pass ciphertext
      // of the full modulus length.
      if (op.publicKey && inLength != op.publicKey->modulus.size()) {
        op.Reset();
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
      }
      // A previous call has already decrypted and found the buffer too small; the kept plaintext
      // is handed out without asking the key again.
      if (op.haveResult) return Deliver(op, out, outLength);
      // Before decryption the exact length is unknown, so a query gets the upper bound: 256 for a
      // 2048-bit key, though the plaintext can be at most 245 bytes. The key is not used for a
      // query.
      if (out == nullptr) {
        *outLength = ModulusBytes(op);
        return CKR_OK;
      }
      certNo = op.certNo;
    }
    SecureBuffer plain;
    const uint32_t c = key.link().Decrypt(certNo, in, inLength, plain);
    if (c != code::kOk) {
      {
        // The session pointer from the first block is no longer valid to use, since the state lock
        // was released in between. The session is looked up anew and, if it still exists, its
        // operation ends with the failure.
        StateLock state;
        Session *session = nullptr;
        if (CheckSession(state, handle, session) == CKR_OK) session->decrypt.Reset();
      }
      return RvOf(key, c, CKR_ENCRYPTED_DATA_INVALID, CKR_ENCRYPTED_DATA_LEN_RANGE);
    }
    StateLock state;
    Session *session = nullptr;
    // The session may have been closed, or its operation ended, while the key was working, so both
    // are checked again before the result is stored.
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    Operation &op = session->decrypt;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    // Stored before delivery, so that a buffer that is too small does not lose the plaintext and
    // the next call can fetch it.
    op.result = std::move(plain);
    op.haveResult = true;
    return Deliver(op, out, outLength);
  });
}

QELT_P11_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                      CK_ULONG_PTR) noexcept {
  return Guarded([&]() -> CK_RV { return EndSinglePart(handle, &Session::decrypt); });
}

QELT_P11_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG_PTR) noexcept {
  return Guarded([&]() -> CK_RV { return EndSinglePart(handle, &Session::decrypt); });
}

// --- digests, in software ------------------------------------------------------------

QELT_P11_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    // A digest has no key, so it goes straight to StartOperation instead of through InitWithKey.
    return StartOperation(session->digest, mechanism, CKF_DIGEST);
  });
}

QELT_P11_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG dataLength,
                               CK_BYTE_PTR digest, CK_ULONG_PTR digestLength) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    Operation &op = session->digest;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (digestLength == nullptr) {
      op.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    // A length query leaves the data to the call that digests.
    const CK_ULONG size = static_cast<CK_ULONG>(EVP_MD_CTX_get_size(op.md.get()));
    // Checked before Update for the same reason as in Sign: a repeated call would otherwise add
    // its data to the hash twice.
    if (digest == nullptr || *digestLength < size) {
      *digestLength = size;
      return digest == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    if (CK_RV rv = Update(op, data, dataLength)) return rv;
    return FinishDigest(op, digest, digestLength);
  });
}

QELT_P11_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part,
                                     CK_ULONG length) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    // Update itself reports an operation that was not started, so no check is needed here;
    // C_SignUpdate and C_VerifyUpdate rely on this as well.
    return Update(session->digest, part, length);
  });
}

QELT_P11_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    if (!session->digest.active) return CKR_OPERATION_NOT_INITIALIZED;
    // The module has no secret keys, and RSA keys are not digested.
    return CKR_KEY_INDIGESTIBLE;
  });
}

QELT_P11_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR digest,
                                    CK_ULONG_PTR digestLength) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    // Needed here because FinishDigest uses the digest context without testing for an active
    // operation.
    if (!session->digest.active) return CKR_OPERATION_NOT_INITIALIZED;
    return FinishDigest(session->digest, digest, digestLength);
  });
}

// --- signatures ------------------------------------------------------------------------

QELT_P11_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                                 CK_OBJECT_HANDLE key) noexcept {
  return Guarded([&]() -> CK_RV {
    return InitWithKey(handle, &Session::sign, mechanism, CKF_SIGN, key, true, CKA_SIGN);
  });
}

QELT_P11_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG dataLength,
                             CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength) noexcept {
  // Passing true makes Sign add data once the size checks are passed, while C_SignFinal passes
  // false and signs what C_SignUpdate has gathered.
  return Guarded(
      [&]() -> CK_RV { return Sign(handle, true, data, dataLength, signature, signatureLength); });
}

QELT_P11_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part,
                                   CK_ULONG length) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    return Update(session->sign, part, length);
  });
}

QELT_P11_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR signature,
                                  CK_ULONG_PTR signatureLength) noexcept {
  return Guarded(
      [&]() -> CK_RV { return Sign(handle, false, nullptr, 0, signature, signatureLength); });
}

QELT_P11_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR,
                                        CK_OBJECT_HANDLE) noexcept {
  return Guarded([&]() -> CK_RV { return Refused(handle, CKR_MECHANISM_INVALID); });
}

QELT_P11_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                    CK_ULONG_PTR) noexcept {
  // C_SignRecoverInit refuses every mechanism, so no such operation can have been started.
  return Guarded([&]() -> CK_RV { return Refused(handle, CKR_OPERATION_NOT_INITIALIZED); });
}

QELT_P11_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                                   CK_OBJECT_HANDLE key) noexcept {
  return Guarded([&]() -> CK_RV {
    // Passing false lets a private key handle be used as well, through its public half, and needs
    // no work by the key.
    return InitWithKey(handle, &Session::verify, mechanism, CKF_VERIFY, key, false, CKA_VERIFY);
  });
}

QELT_P11_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG dataLength,
                               CK_BYTE_PTR signature, CK_ULONG signatureLength) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    // Update makes the same check, but only for an active operation. Here bad data gives
    // CKR_ARGUMENTS_BAD even when no verification was started.
    if (data == nullptr && dataLength != 0) {
      session->verify.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    if (CK_RV rv = Update(session->verify, data, dataLength)) return rv;
    // Unlike C_Sign, there is no length query to allow for, so the data can be taken in at once
    // and the operation always ends here.
    return FinishVerify(session->verify, signature, signatureLength);
  });
}

QELT_P11_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part,
                                     CK_ULONG length) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    return Update(session->verify, part, length);
  });
}

QELT_P11_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR signature,
                                    CK_ULONG signatureLength) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    return FinishVerify(session->verify, signature, signatureLength);
  });
}

QELT_P11_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR,
                                          CK_OBJECT_HANDLE) noexcept {
  return Guarded([&]() -> CK_RV { return Refused(handle, CKR_MECHANISM_INVALID); });
}

QELT_P11_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                      CK_ULONG_PTR) noexcept {
  return Guarded([&]() -> CK_RV { return Refused(handle, CKR_OPERATION_NOT_INITIALIZED); });
}

// --- dual-function operations: not offered ------------------------------------------

QELT_P11_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG,
                                            CK_BYTE_PTR, CK_ULONG_PTR) noexcept {
  return Guarded([&]() -> CK_RV { return Refused(handle, CKR_FUNCTION_NOT_SUPPORTED); });
}

QELT_P11_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG,
                                            CK_BYTE_PTR, CK_ULONG_PTR) noexcept {
  return Guarded([&]() -> CK_RV { return Refused(handle, CKR_FUNCTION_NOT_SUPPORTED); });
}

QELT_P11_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG,
                                          CK_BYTE_PTR, CK_ULONG_PTR) noexcept {
  return Guarded([&]() -> CK_RV { return Refused(handle, CKR_FUNCTION_NOT_SUPPORTED); });
}

QELT_P11_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG,
                                            CK_BYTE_PTR, CK_ULONG_PTR) noexcept {
  return Guarded([&]() -> CK_RV { return Refused(handle, CKR_FUNCTION_NOT_SUPPORTED); });
}

// --- random ----------------------------------------------------------------------------

QELT_P11_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    // Seeding is refused for all families; the code returned differs for Family::kM, which is
    // reported as having no generator.
    return state->family != Family::kM ? CKR_RANDOM_SEED_NOT_SUPPORTED : CKR_RANDOM_NO_RNG;
  });
}

QELT_P11_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR out,
                                       CK_ULONG length) noexcept {
  return Guarded([&]() -> CK_RV {
    KeyLock key;
    {
      // The session and the arguments are checked under the state lock, which is released before
      // the key is asked. A null buffer is accepted only with length 0.
      StateLock state;
      Session *session = nullptr;
      if (CK_RV rv = CheckSession(state, handle, session)) return rv;
      if (out == nullptr && length != 0) return CKR_ARGUMENTS_BAD;
    }
    if (!key.link().HasRandom()) return CKR_RANDOM_NO_RNG;
    // The key link writes straight into the caller's buffer, so out must have room for length
    // bytes.
    return RvOf(key, key.link().Random(out, length));
  });
}

// --- legacy parallel functions ---------------------------------------------------------

QELT_P11_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE handle) noexcept {
  // PKCS #11 keeps this function and C_CancelFunction only for compatibility, with this fixed
  // answer for a valid session.
  return Guarded([&]() -> CK_RV { return Refused(handle, CKR_FUNCTION_NOT_PARALLEL); });
}

QELT_P11_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE handle) noexcept {
  return Guarded([&]() -> CK_RV { return Refused(handle, CKR_FUNCTION_NOT_PARALLEL); });
}
