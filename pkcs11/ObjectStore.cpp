// Objects: the token's, as the key holds them, and the session's own; the
// certificate write and key-pair generation on the key.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ModuleState.h"

namespace qelt_p11 {
namespace {

// Upper bound in bytes for CKA_VALUE of a certificate, tested before the value is copied or
// parsed; exactly 8192 bytes still pass.
constexpr size_t kMaxCertificate = 8192;

// First step of the entry points below, so an uninitialized module or a bad session is reported
// ahead of bad arguments. The session pointer leads into the state's map: use it only while the
// same StateLock is held.
CK_RV CheckSession(StateLock &state, CK_SESSION_HANDLE handle, Session *&session) {
  if (CK_RV rv = state.Initialized()) return rv;
  return FindSession(state, handle, session);
}

// A certificate number named by CKA_ID in its own form: one byte 1..8. 0:
// not given, or an id of another form (a key hash, as some tools make).
CK_RV NumberFromId(const CK_ATTRIBUTE *tmpl, CK_ULONG count, int &number) {
  number = 0;
  const CK_ATTRIBUTE *id = FindAttribute(tmpl, count, CKA_ID);
  // Only a longer id counts as another form and leaves 0. The one byte 03 gives 3, while 00, 09
  // and an empty id are refused.
  if (id == nullptr || id->ulValueLen > 1) return CKR_OK;
  if (id->pValue == nullptr || id->ulValueLen != 1) return CKR_ATTRIBUTE_VALUE_INVALID;
  const int value = *static_cast<const uint8_t *>(id->pValue);
  if (value < 1 || value > kCertSlots) return CKR_ATTRIBUTE_VALUE_INVALID;
  number = value;
  return CKR_OK;
}

// The number a certificate's CKA_ID names: its own form, else the id an
// application gave a key pair (NSS and OpenSSL store a certificate under
// the id they set on its key).
CK_RV CertNoFromId(const StateLock &state, const CK_ATTRIBUTE *tmpl, CK_ULONG count, int &number) {
  // CKR_OK with number 0 means that nothing was named or that no key pair carries the id;
  // WriteCertificate then chooses a number itself.
  if (CK_RV rv = NumberFromId(tmpl, count, number)) return rv;
  const CK_ATTRIBUTE *id = FindAttribute(tmpl, count, CKA_ID);
  if (number != 0 || id == nullptr || id->pValue == nullptr || id->ulValueLen <= 1) return CKR_OK;
  const uint8_t *p = static_cast<const uint8_t *>(id->pValue);
  const Bytes wanted(p, p + id->ulValueLen);
  for (const auto &entry : state->objects) {
    const Object &o = entry.second;
    // Only token key objects can lead to a number. A certificate with the same id is passed over,
    // since it says nothing about where the key pair is.
    if (!o.token || o.objectClass == CKO_CERTIFICATE) continue;
    const Bytes *have = o.Find(CKA_ID);
    if (have != nullptr && *have == wanted) {
      number = o.certNo;
      return CKR_OK;
    }
  }
  return CKR_OK;
}

// The attributes a key-pair template may hold, per class, and what may be
// asked of each. What the key cannot be made to do is refused; the rest is
// kept on the module's objects.
enum class Rule { kAbsent, kStored, kBool, kTrue, kFalse, kFixed };
// One accepted attribute with its rule for each half of the pair. kStored keeps the bytes as
// given, kBool keeps either truth value, kTrue and kFalse accept just that value, and kFixed is
// compared with what will be generated and not kept.
struct TemplateRow {
  CK_ATTRIBUTE_TYPE type;
  Rule forPublic;
  Rule forPrivate;
};
constexpr Rule kNo = Rule::kAbsent;  // not in this class's template
// A type without a row, or with kNo for the class at hand, is refused as a type: CKA_SIGN is kept
// from a private template but gives CKR_ATTRIBUTE_TYPE_INVALID in a public one. A new attribute
// needs a row here before any template may carry it.
const TemplateRow kKeyTemplate[] = {
    {CKA_CLASS, Rule::kFixed, Rule::kFixed},
    {CKA_KEY_TYPE, Rule::kFixed, Rule::kFixed},
    {CKA_TOKEN, Rule::kBool, Rule::kTrue},
    {CKA_PRIVATE, Rule::kFalse, Rule::kTrue},
    {CKA_MODIFIABLE, Rule::kBool, Rule::kBool},
    {CKA_COPYABLE, Rule::kBool, Rule::kBool},
    {CKA_DESTROYABLE, Rule::kBool, Rule::kBool},
    {CKA_LABEL, Rule::kStored, Rule::kStored},
    {CKA_ID, Rule::kStored, Rule::kStored},
    {CKA_SUBJECT, Rule::kStored, Rule::kStored},
    {CKA_START_DATE, Rule::kStored, Rule::kStored},
    {CKA_END_DATE, Rule::kStored, Rule::kStored},
    {CKA_DERIVE, Rule::kFalse, Rule::kFalse},
    {CKA_MODULUS_BITS, Rule::kFixed, kNo},
    {CKA_PUBLIC_EXPONENT, Rule::kFixed, kNo},
    {CKA_ENCRYPT, Rule::kBool, kNo},
    {CKA_VERIFY, Rule::kBool, kNo},
    {CKA_VERIFY_RECOVER, Rule::kBool, kNo},
    {CKA_WRAP, Rule::kBool, kNo},
    {CKA_TRUSTED, Rule::kFalse, kNo},
    {CKA_DECRYPT, kNo, Rule::kBool},
    {CKA_SIGN, kNo, Rule::kBool},
    {CKA_SIGN_RECOVER, kNo, Rule::kBool},
    {CKA_UNWRAP, kNo, Rule::kBool},
    {CKA_SENSITIVE, kNo, Rule::kTrue},
    {CKA_EXTRACTABLE, kNo, Rule::kFalse},
    {CKA_ALWAYS_AUTHENTICATE, kNo, Rule::kFalse},
    {CKA_WRAP_WITH_TRUSTED, kNo, Rule::kFalse},
};

// Checks one template of C_GenerateKeyPair; set gets what the objects keep,
// token whether CKA_TOKEN asked for a token object (its default: no).
// Checks one template of C_GenerateKeyPair; set gets what the objects keep,
// token whether CKA_TOKEN asked for a token object (its default: no).
CK_RV CheckKeyTemplate(const CK_ATTRIBUTE *tmpl, CK_ULONG count, CK_OBJECT_CLASS objectClass,
                       std::map<CK_ATTRIBUTE_TYPE, Bytes> &set, bool &token) {
  token = false;
  const bool isPublic = objectClass == CKO_PUBLIC_KEY;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE &a = tmpl[i];
    const TemplateRow *row = nullptr;
    for (const TemplateRow &r : kKeyTemplate) {
      if (r.type == a.type) row = &r;
    }
    if (row == nullptr || (isPublic ? row->forPublic : row->forPrivate) == kNo)
      return CKR_ATTRIBUTE_TYPE_INVALID;
    // A null pointer with length 0 is an empty value and goes on; with any other length there is
    // nothing to read.
    if (a.pValue == nullptr && a.ulValueLen != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
    // Class and key type are compared here although their rule is kFixed, because a readable but
    // wrong value must give CKR_TEMPLATE_INCONSISTENT, not a value error.
    if (a.type == CKA_CLASS) {
      const std::optional<CK_ULONG> value = UlongOf(a);
      if (!value) return CKR_ATTRIBUTE_VALUE_INVALID;
      if (*value != objectClass) return CKR_TEMPLATE_INCONSISTENT;
      continue;
    }
    if (a.type == CKA_KEY_TYPE) {
      const std::optional<CK_ULONG> value = UlongOf(a);
      if (!value) return CKR_ATTRIBUTE_VALUE_INVALID;
      if (*value != CKK_RSA) return CKR_TEMPLATE_INCONSISTENT;
      continue;
    }
    const Rule rule = isPublic ? row->forPublic : row->forPrivate;
    if (rule == Rule::kFixed) continue;  // checked by the caller
    const uint8_t *p = static_cast<const uint8_t *>(a.pValue);
    if (rule == Rule::kStored) {
      set[a.type] = p != nullptr ? Bytes(p, p + a.ulValueLen) : Bytes{};
      continue;
    }
    const std::optional<bool> value = BoolOf(a);
    if (!value) return CKR_ATTRIBUTE_VALUE_INVALID;
    // CKA_TOKEN false in a private template clashes with the request as a whole and gives
    // CKR_TEMPLATE_INCONSISTENT; CKA_SENSITIVE false gives CKR_ATTRIBUTE_VALUE_INVALID.
    if ((rule == Rule::kTrue && !*value) || (rule == Rule::kFalse && *value))
      return a.type == CKA_TOKEN ? CKR_TEMPLATE_INCONSISTENT : CKR_ATTRIBUTE_VALUE_INVALID;
    // Returned apart and left out of set: the pair on the key is a token pair whatever the public
    // template says, and the caller makes a session copy when this is false.
    if (a.type == CKA_TOKEN) {
      token = *value;
      continue;
    }
    set[a.type] = Bytes{static_cast<uint8_t>(*value ? CK_TRUE : CK_FALSE)};
  }
  return CKR_OK;
}

bool SameKey(const RsaPublic &a, const RsaPublic &b) {
  return a.modulus == b.modulus && a.exponent == b.exponent;
}

// What the state tells of a number's key pair, for the matching below.
struct PairSeen {
  // Present with an empty rsa means that there is a pair but its public key is unknown, so
  // PairMatches has to ask the key for a signature.
  bool present = false;
  std::optional<RsaPublic> rsa;
};

// The private key object decides whether a pair exists, because the public one may have been
// hidden by C_DestroyObject. The result is a copy, which stays usable after the state lock is
// released.
PairSeen SeePair(const StateLock &state, int number) {
  PairSeen out;
  const CK_OBJECT_HANDLE h = HandleOf(state, number, CKO_PRIVATE_KEY);
  if (h == CK_INVALID_HANDLE) return out;
  out.present = true;
  out.rsa = state->objects.at(h).rsa;
  return out;
}

// Whether the key pair of a number is the one of key: 1 yes, 0 no, -1 not
// known. Family M hands out no public key: there the pair signs a digest,
// checked with key (the user is logged in to write a certificate).
int PairMatches(KeyLock &link, int number, const PairSeen &pair, const RsaPublic &key) {
  if (!pair.present) return 0;
  if (pair.rsa) return SameKey(*pair.rsa, key) ? 1 : 0;
  Bytes digest(32);
  // The digest only has to be known to both sides, not secret: number 3 gives 3, 10, 17 and so on
  // up to 220. The signature is checked here and then dropped.
  for (size_t i = 0; i < digest.size(); ++i)
    digest[i] = static_cast<uint8_t>(i * 7 + static_cast<size_t>(number));
  Bytes signature;
  // Both callers test for 1, so an unknown answer counts as no match: the number is not chosen for
  // the certificate, and a named one is refused.
  if (link.link().SignDigest(number, 2, digest, signature) != code::kOk) return -1;
  // The key was given the bare digest, while the PKCS #1 check compares against the encoded
  // DigestInfo, so prefix and digest are joined here first.
  Bytes info = DigestInfoPrefix(CKM_SHA256_RSA_PKCS);
  info.insert(info.end(), digest.begin(), digest.end());
  return VerifyPkcs1(key, info.data(), info.size(), signature.data(), signature.size()) ? 1 : 0;
}

// Generation's choice of a free number and its use are one step for every
// process of the user: the key has no lock of its own to take.
class KeygenLock {
 public:
  // Does not throw when the lock cannot be had: held() stays false, and the caller must test it
  // before it picks a number.
  KeygenLock() {
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    // An unset or relative directory falls back to /tmp. The user id in the name gives each user a
    // separate file: for id 1000 the name ends in keygen-1000.lock.
    std::string dir = runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp";
    const std::string path = dir + "/qelt-pkcs11-keygen-" + std::to_string(getuid()) + ".lock";
    // O_NOFOLLOW refuses a symbolic link under this name. O_CLOEXEC keeps the descriptor, and the
    // lock with it, out of programs started by exec.
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    // The name may already be taken in a shared directory, so only a regular file owned by this
    // user is accepted as the lock.
    if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
      Close();
      return;
    }
    // The steady clock keeps the 120 seconds true even if the system time is changed during the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // LOCK_NB makes this a poll every 20 ms, so the deadline can be tested; a blocking flock could
    // wait without end. An error other than EWOULDBLOCK gives up at once.
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() > deadline) {
        Close();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    held_ = true;
  }
  ~KeygenLock() { Close(); }
  // A copy would close the same descriptor a second time and could give up the lock early.
  KeygenLock(const KeygenLock &) = delete;
  KeygenLock &operator=(const KeygenLock &) = delete;
  bool held() const { return held_; }

 private:
  void Close() {
    // Closing also lets go of the flock. The file stays in place: if it were removed, two
    // processes could each lock a different file of the same name.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    held_ = false;
  }
  int fd_ = -1;
  bool held_ = false;
};

// Checks the request, takes a snapshot of the numbers, chooses one, writes and reloads it. The
// caller holds the KeyLock throughout but must not hold a StateLock, since this takes that mutex
// itself and it is not recursive.
CK_RV WriteCertificate(KeyLock &key, const CK_ATTRIBUTE *tmpl, CK_ULONG count,
                       CK_OBJECT_HANDLE &handle) {
  // The type may be left out; when given, it must be X.509.
  if (const CK_ATTRIBUTE *type = FindAttribute(tmpl, count, CKA_CERTIFICATE_TYPE)) {
    const std::optional<CK_ULONG> value = UlongOf(*type);
    if (!value || *value != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  const CK_ATTRIBUTE *value = FindAttribute(tmpl, count, CKA_VALUE);
  if (value == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  if (value->pValue == nullptr || value->ulValueLen == 0 || value->ulValueLen > kMaxCertificate)
    return CKR_ATTRIBUTE_VALUE_INVALID;
  const uint8_t *bytes = static_cast<const uint8_t *>(value->pValue);
  const Bytes der(bytes, bytes + value->ulValueLen);
  if (!IsOneCertificate(der)) return CKR_ATTRIBUTE_VALUE_INVALID;
  // Without an RSA key here the certificate can still go to a number that has no key pair, but not
  // beside one.
  const std::optional<RsaPublic> certKey = RsaFromCertificate(der);

  int number = 0;
  // Element 0 stays unused, so that certificate numbers index both arrays directly.
  PairSeen pairs[kCertSlots + 1];
  bool certs[kCertSlots + 1] = {};
  {
    StateLock state;
    if (!state->userLoggedIn) return CKR_USER_NOT_LOGGED_IN;
    if (CK_RV rv = CertNoFromId(state, tmpl, count, number)) return rv;
    // Copied under the lock and used after it: the matching below may ask the key for several
    // signatures, and calls that need only the state should not wait for them.
    for (int n = 1; n <= kCertSlots; ++n) {
      pairs[n] = SeePair(state, n);
      certs[n] = HandleOf(state, n, CKO_CERTIFICATE) != CK_INVALID_HANDLE;
    }
  }
  // No number named: the one holding the matching key pair, else the
  // first holding nothing.
  if (number == 0 && certKey) {
    for (int n = 1; n <= kCertSlots && number == 0; ++n) {
      if (PairMatches(key, n, pairs[n], *certKey) == 1) number = n;
    }
  }
  // Runs only while no number is settled. With a certificate in 1, another key's pair in 2 and
  // nothing in 3, it takes 3. A number the caller named skips this, so a certificate already there
  // does not bar the write.
  for (int n = 1; n <= kCertSlots && number == 0; ++n) {
    if (!certs[n] && !pairs[n].present) number = n;
  }
  if (number == 0) return CKR_DEVICE_MEMORY;
  // A certificate never goes beside a key pair it does not belong to.
  if (pairs[number].present && (!certKey || PairMatches(key, number, pairs[number], *certKey) != 1))
    return CKR_ATTRIBUTE_VALUE_INVALID;

  const uint32_t c = key.link().WriteCert(number, der);
  if (c != code::kOk) return RvOf(key, c, CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID);
  {
    StateLock state;
    NumberState &ns = state->numbers[number];
    // Index 0 is the certificate's, as in ClassIndex. Names given to an earlier certificate of
    // this number are dropped, so they do not pass to the new one; this comes before LoadSlot,
    // which reloads the number.
    ns.set[0].clear();
    int ownForm = 0;
    (void)NumberFromId(tmpl, count, ownForm);
    // A one-byte id is the number itself and is not kept beside it; a longer one is. NumberFromId
    // has already accepted this template in CertNoFromId, so its result is ignored above.
    for (CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_ID}) {
      const CK_ATTRIBUTE *a = FindAttribute(tmpl, count, type);
      if (a == nullptr || a->pValue == nullptr || (type == CKA_ID && ownForm != 0)) continue;
      const uint8_t *p = static_cast<const uint8_t *>(a->pValue);
      ns.set[0][type] = Bytes(p, p + a->ulValueLen);
    }
  }
  if (const uint32_t lost = LoadSlot(key, number)) return RvOf(key, lost);
  StateLock state;
  // The handle comes from the reloaded state, not from the write: a certificate that does not show
  // up after the reload is a device error.
  handle = HandleOf(state, number, CKO_CERTIFICATE);
  return handle == CK_INVALID_HANDLE ? CKR_DEVICE_ERROR : CKR_OK;
}

// Runs under the caller's StateLock and touches the state only in its last steps, so a refused
// template leaves no object and uses up no handle.
CK_RV CreateSessionObject(StateLock &state, CK_SESSION_HANDLE session, const CK_ATTRIBUTE *tmpl,
                          CK_ULONG count, CK_OBJECT_CLASS objectClass, CK_OBJECT_HANDLE &handle) {
  // Secret material would sit in module memory with nothing to use it.
  if (objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY)
    return CKR_TEMPLATE_INCONSISTENT;
  Object object;
  object.objectClass = objectClass;
  object.owner = session;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (tmpl[i].pValue == nullptr && tmpl[i].ulValueLen != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
    const uint8_t *p = static_cast<const uint8_t *>(tmpl[i].pValue);
    object.attributes[tmpl[i].type] = p != nullptr ? Bytes(p, p + tmpl[i].ulValueLen) : Bytes{};
  }
  // Written even when the template leaves it out, so the object can report the attribute and a
  // search on it has a value to compare.
  object.SetBool(CKA_TOKEN, false);
  if (const CK_ATTRIBUTE *a = FindAttribute(tmpl, count, CKA_PRIVATE)) {
    const std::optional<bool> value = BoolOf(*a);
    if (!value) return CKR_ATTRIBUTE_VALUE_INVALID;
    object.isPrivate = *value;
  } else {
    object.SetBool(CKA_PRIVATE, false);
  }
  // Without a login, Visible would hide the new object from the very caller that made it.
  if (object.isPrivate && !state->userLoggedIn) return CKR_USER_NOT_LOGGED_IN;
  // Token and session objects draw from one counter, so a handle alone tells which object is
  // meant.
  handle = state->nextObject++;
  state->objects[handle] = std::move(object);
  return CKR_OK;
}

}  // namespace
}  // namespace qelt_p11

using namespace qelt_p11;

QELT_P11_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR tmpl,
                                     CK_ULONG count, CK_OBJECT_HANDLE_PTR object) noexcept {
  return Guarded([&]() -> CK_RV {
    // Even with unusable pointers the session is checked first, so its error takes precedence over
    // CKR_ARGUMENTS_BAD.
    if ((tmpl == nullptr && count != 0) || object == nullptr) {
      StateLock state;
      Session *session = nullptr;
      if (CK_RV rv = CheckSession(state, handle, session)) return rv;
      return CKR_ARGUMENTS_BAD;
    }
    bool token = false;
    CK_OBJECT_CLASS objectClass = 0;
    {
      // This block ends before the KeyLock is taken. Waiting for the key with the state lock held
      // would turn the lock order round and could deadlock with C_GenerateKeyPair.
      StateLock state;
      Session *session = nullptr;
      if (CK_RV rv = CheckSession(state, handle, session)) return rv;
      const CK_ATTRIBUTE *classAttribute = FindAttribute(tmpl, count, CKA_CLASS);
      if (classAttribute == nullptr) return CKR_TEMPLATE_INCOMPLETE;
      const std::optional<CK_ULONG> value = UlongOf(*classAttribute);
      if (!value) return CKR_ATTRIBUTE_VALUE_INVALID;
      objectClass = *value;
      if (const CK_ATTRIBUTE *a = FindAttribute(tmpl, count, CKA_TOKEN)) {
        const std::optional<bool> isToken = BoolOf(*a);
        if (!isToken) return CKR_ATTRIBUTE_VALUE_INVALID;
        token = *isToken;
      }
      // A session object needs neither the key nor a read/write session, so it is finished here
      // under the state lock.
      if (!token) return CreateSessionObject(state, handle, tmpl, count, objectClass, *object);
      if (!session->readWrite()) return CKR_SESSION_READ_ONLY;
      // The key stores certificates only; key pairs are made on it.
      if (objectClass != CKO_CERTIFICATE) return CKR_TEMPLATE_INCONSISTENT;
    }
    KeyLock key;
    return WriteCertificate(key, tmpl, count, *object);
  });
}

QELT_P11_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                                   CK_ULONG, CK_OBJECT_HANDLE_PTR) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    return CKR_FUNCTION_NOT_SUPPORTED;
  });
}

QELT_P11_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE handle,
                                      CK_OBJECT_HANDLE objectHandle) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    Object *object = nullptr;
    if (CK_RV rv = FindObject(state, objectHandle, object)) return rv;
    // Taking the public half away hides it and leaves the number filled, since the private key
    // still counts. Taking the private half away releases the number and drops both halves.
    if (object->token) {
      // The key has no operation that removes a certificate or key pair: a
      // pair this instance made and nothing joined yet is let go, and its
      // number is free for the next generation here.
      const int number = object->certNo;
      NumberState &ns = state->numbers[number];
      if (object->objectClass == CKO_CERTIFICATE || !ns.madeHere ||
          HandleOf(state, number, CKO_CERTIFICATE) != CK_INVALID_HANDLE)
        return CKR_ACTION_PROHIBITED;
      if (!session->readWrite()) return CKR_SESSION_READ_ONLY;
      if (object->objectClass == CKO_PUBLIC_KEY) {
        ns.publicHidden = true;
        DropTokenObject(state, number, CKO_PUBLIC_KEY);
      } else {
        ns.released = true;
        DropTokenObject(state, number, CKO_PUBLIC_KEY);
        DropTokenObject(state, number, CKO_PRIVATE_KEY);
      }
      return CKR_OK;
    }
    // The owner is not compared, so any open session can destroy another session's object.
    EraseObject(state, state->objects.find(objectHandle));
    return CKR_OK;
  });
}

QELT_P11_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE objectHandle,
                                      CK_ULONG_PTR size) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    if (size == nullptr) return CKR_ARGUMENTS_BAD;
    Object *object = nullptr;
    if (CK_RV rv = FindObject(state, objectHandle, object)) return rv;
    // Only the lengths of the values count, without types or overhead: a 5-byte label and two
    // one-byte flags give 7.
    CK_ULONG total = 0;
    for (const auto &entry : object->attributes) total += entry.second.size();
    *size = total;
    return CKR_OK;
  });
}

QELT_P11_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE objectHandle,
                                          CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    Object *object = nullptr;
    if (CK_RV rv = FindObject(state, objectHandle, object)) return rv;
    // The loop goes on after a failure, so one call fills in every entry. The first error is kept,
    // except that a sensitive attribute overrides it: an unknown type followed by a sensitive one
    // gives CKR_ATTRIBUTE_SENSITIVE.
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_ATTRIBUTE &a = tmpl[i];
      const Bytes *value = object->Find(a.type);
      if (value == nullptr) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        if (object->IsSensitive(a.type)) {
          result = CKR_ATTRIBUTE_SENSITIVE;
        } else if (result == CKR_OK) {
          result = CKR_ATTRIBUTE_TYPE_INVALID;
        }
        continue;
      }
      // A null buffer asks for the length only, so the caller can allocate and call again.
      if (a.pValue == nullptr) {
        a.ulValueLen = value->size();
      } else if (a.ulValueLen < value->size()) {
        // Nothing is copied in part: a 256-byte value with room for 128 leaves the buffer
        // untouched and marks the length unavailable.
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        if (result == CKR_OK) result = CKR_BUFFER_TOO_SMALL;
      } else {
        // An empty value may have a null data pointer, which memcpy must not be given even for 0
        // bytes.
        if (!value->empty()) memcpy(a.pValue, value->data(), value->size());
        a.ulValueLen = value->size();
      }
    }
    return result;
  });
}

QELT_P11_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE objectHandle,
                                          CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    Object *object = nullptr;
    if (CK_RV rv = FindObject(state, objectHandle, object)) return rv;
    if (object->token && !session->readWrite()) return CKR_SESSION_READ_ONLY;
    // The whole template is checked before the second loop writes anything, so a refused entry
    // leaves the object as it was.
    for (CK_ULONG i = 0; i < count; ++i) {
      const CK_ATTRIBUTE_TYPE type = tmpl[i].type;
      // A token object keeps the names applications give it (for this
      // instance: the key stores none); what the key holds is fixed.
      const bool settable = object->token
                                ? type == CKA_LABEL || type == CKA_ID || type == CKA_SUBJECT
                                : type != CKA_CLASS && type != CKA_TOKEN && type != CKA_PRIVATE;
      if (!settable) return CKR_ATTRIBUTE_READ_ONLY;
      if (tmpl[i].pValue == nullptr && tmpl[i].ulValueLen != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    for (CK_ULONG i = 0; i < count; ++i) {
      const uint8_t *p = static_cast<const uint8_t *>(tmpl[i].pValue);
      const Bytes value = p != nullptr ? Bytes(p, p + tmpl[i].ulValueLen) : Bytes{};
      object->attributes[tmpl[i].type] = value;
      // The object's own attributes go when PutTokenObject replaces it, so the name is also kept
      // with the number, in the part ClassIndex gives for the class.
      if (object->token)
        state->numbers[object->certNo].set[ClassIndex(object->objectClass)][tmpl[i].type] = value;
    }
    return CKR_OK;
  });
}

QELT_P11_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR tmpl,
                                        CK_ULONG count) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    // A session has one search at a time; C_FindObjectsFinal must end it before the next can
    // start.
    if (session->finding) return CKR_OPERATION_ACTIVE;
    session->found.clear();
    // The whole search runs here and saves the handles. Objects made later are not part of it, and
    // C_FindObjects only hands out the saved list in pieces.
    for (const auto &entry : state->objects) {
      if (Visible(state, entry.second) && entry.second.Matches(tmpl, count))
        session->found.push_back(entry.first);
    }
    session->foundNext = 0;
    session->finding = true;
    return CKR_OK;
  });
}

QELT_P11_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects,
                                    CK_ULONG maxCount, CK_ULONG_PTR count) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    if (!session->finding) return CKR_OPERATION_NOT_INITIALIZED;
    if ((objects == nullptr && maxCount != 0) || count == nullptr) return CKR_ARGUMENTS_BAD;
    // foundNext moves past vanished objects too, and they use up no room in the batch: of 4, 5 and
    // 6 with 5 gone, a call for two gives 4 and 6. A count of 0 with room left means the end.
    CK_ULONG n = 0;
    while (n < maxCount && session->foundNext < session->found.size()) {
      const CK_OBJECT_HANDLE h = session->found[session->foundNext++];
      // An object gone since the search began is left out.
      if (state->objects.count(h) != 0) objects[n++] = h;
    }
    *count = n;
    return CKR_OK;
  });
}

QELT_P11_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE handle) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    if (!session->finding) return CKR_OPERATION_NOT_INITIALIZED;
    session->finding = false;
    session->found.clear();
    return CKR_OK;
  });
}

// --- keys ----------------------------------------------------------------------------

QELT_P11_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR,
                                    CK_ULONG, CK_OBJECT_HANDLE_PTR) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    return CKR_MECHANISM_INVALID;
  });
}

QELT_P11_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                                        CK_ATTRIBUTE_PTR publicTemplate, CK_ULONG publicCount,
                                        CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                                        CK_OBJECT_HANDLE_PTR publicKey,
                                        CK_OBJECT_HANDLE_PTR privateKey) noexcept {
  return Guarded([&]() -> CK_RV {
    // Held until the return, so no other thread can use the link between the choice of a number
    // and its reload. It comes before each StateLock below, in the order the fork handlers keep.
    KeyLock key;
    {
      StateLock state;
      Session *session = nullptr;
      if (CK_RV rv = CheckSession(state, handle, session)) return rv;
      if (mechanism == nullptr || publicKey == nullptr || privateKey == nullptr ||
          (publicTemplate == nullptr && publicCount != 0) ||
          (privateTemplate == nullptr && privateCount != 0))
        return CKR_ARGUMENTS_BAD;
      if (mechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
      if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0)
        return CKR_MECHANISM_PARAM_INVALID;
      if (!session->readWrite()) return CKR_SESSION_READ_ONLY;
      if (!state->userLoggedIn) return CKR_USER_NOT_LOGGED_IN;
    }
    std::map<CK_ATTRIBUTE_TYPE, Bytes> pubSet, privSet;
    bool pubToken = false, privToken = false;
    if (CK_RV rv = CheckKeyTemplate(publicTemplate, publicCount, CKO_PUBLIC_KEY, pubSet, pubToken))
      return rv;
    if (CK_RV rv =
            CheckKeyTemplate(privateTemplate, privateCount, CKO_PRIVATE_KEY, privSet, privToken))
      return rv;
    const CK_ATTRIBUTE *bitsAttribute =
        FindAttribute(publicTemplate, publicCount, CKA_MODULUS_BITS);
    if (bitsAttribute == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    const std::optional<CK_ULONG> bits = UlongOf(*bitsAttribute);
    if (!bits) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (*bits != 1024 && *bits != 2048) return CKR_KEY_SIZE_RANGE;
    if (const CK_ATTRIBUTE *e = FindAttribute(publicTemplate, publicCount, CKA_PUBLIC_EXPONENT)) {
      if (e->pValue == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
      const uint8_t *p = static_cast<const uint8_t *>(e->pValue);
      CK_ULONG i = 0;
      while (i < e->ulValueLen && p[i] == 0) ++i;
      // Leading zero bytes are skipped before comparing, so 00 01 00 01 passes like 01 00 01. Any
      // exponent other than 65537 is refused.
      const Bytes exponent(p + i, p + e->ulValueLen);
      if (exponent != Bytes{0x01, 0x00, 0x01}) return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // Private keys live on the key only; a public key may also be a copy
    // of the session's.
    if (!privToken) return CKR_TEMPLATE_INCONSISTENT;
    int fromPublic = 0;
    int fromPrivate = 0;
    if (CK_RV rv = NumberFromId(publicTemplate, publicCount, fromPublic)) return rv;
    if (CK_RV rv = NumberFromId(privateTemplate, privateCount, fromPrivate)) return rv;
    if (fromPublic != 0 && fromPrivate != 0 && fromPublic != fromPrivate)
      return CKR_TEMPLATE_INCONSISTENT;
    // Either template may name the number; if both do, they must agree, so 02 and 03 together are
    // refused above. A longer id names none and stays in the sets, where CertNoFromId can later
    // find the pair by it.
    const int named = fromPublic != 0 ? fromPublic : fromPrivate;
    // An id in the number's own form is the number's, not kept beside it.
    if (named != 0) {
      pubSet.erase(CKA_ID);
      privSet.erase(CKA_ID);
    }

    // The KeyLock orders the threads of this process, this one the processes. It lasts until the
    // return, so the new pair is on the key before another process chooses.
    KeygenLock lock;
    if (!lock.held()) return CKR_FUNCTION_FAILED;
    // What is filled is what the key holds now, whoever filled it.
    if (!LoadToken(key)) {
      TokenLost(key);
      return CKR_DEVICE_REMOVED;
    }
    int number = 0;
    {
      StateLock state;
      // A public key alone does not fill a number; a certificate or a private key does.
      auto filled = [&](int n) {
        return HandleOf(state, n, CKO_CERTIFICATE) != CK_INVALID_HANDLE ||
               HandleOf(state, n, CKO_PRIVATE_KEY) != CK_INVALID_HANDLE;
      };
      if (named != 0) {
        // A key pair may be the only copy: a filled number is never replaced.
        if (filled(named)) return CKR_ATTRIBUTE_VALUE_INVALID;
        number = named;
      }
      // Takes the lowest free number when none was named: with 1 and 2 filled, the new pair goes
      // to 3.
      for (int n = 1; n <= kCertSlots && number == 0; ++n) {
        if (!filled(n)) number = n;
      }
    }
    if (number == 0) return CKR_DEVICE_MEMORY;
    const uint32_t c = key.link().GenerateKey(number, static_cast<int>(*bits));
    if (c != code::kOk) return RvOf(key, c, CKR_FUNCTION_FAILED, CKR_KEY_SIZE_RANGE);
    {
      StateLock state;
      NumberState &ns = state->numbers[number];
      // A reset first, so flags such as released or publicHidden and the names of an earlier pair
      // do not cling to the new one. Indexes 1 and 2 are the public and private class of
      // ClassIndex.
      ns = NumberState{};
      ns.madeHere = true;
      ns.set[1] = std::move(pubSet);
      ns.set[2] = std::move(privSet);
    }
    if (const uint32_t lost = LoadSlot(key, number)) return RvOf(key, lost);
    StateLock state;
    *publicKey = HandleOf(state, number, CKO_PUBLIC_KEY);
    *privateKey = HandleOf(state, number, CKO_PRIVATE_KEY);
    // Success is reported only if the reload shows both halves, whatever GenerateKey answered.
    if (*publicKey == CK_INVALID_HANDLE || *privateKey == CK_INVALID_HANDLE)
      return CKR_DEVICE_ERROR;
    // The state lock was free during generation, so the session may be closed by now. Then no copy
    // is made, as no owner would be left to clear it away, and the token object's handle is
    // returned.
    if (!pubToken && state->sessions.count(handle) != 0) {
      Object copy = state->objects[*publicKey];
      // With token cleared, HandleOf skips the copy although it keeps the certNo, and CloseSession
      // removes it with its owner. The token's own public key stays in the map beside it.
      copy.token = false;
      copy.owner = handle;
      copy.SetBool(CKA_TOKEN, false);
      *publicKey = state->nextObject++;
      state->objects[*publicKey] = std::move(copy);
    }
    return CKR_OK;
  });
}

QELT_P11_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                                CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) noexcept {
  // Wrapping, like unwrapping and derivation below, accepts no mechanism. The session is still
  // checked first, so a removed token or a bad handle is reported as such.
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    return CKR_MECHANISM_INVALID;
  });
}

QELT_P11_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                                  CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG,
                                  CK_OBJECT_HANDLE_PTR) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    return CKR_MECHANISM_INVALID;
  });
}

QELT_P11_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                                  CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    return CKR_MECHANISM_INVALID;
  });
}
