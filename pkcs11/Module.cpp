// The PKCS #11 module: one slot, whose token is the key the library binds.
//
// Every entry point takes the one module lock for its whole run, so that
// selecting a certificate number, the operation on the key and reading the
// thread's last-error code never interleave with another thread's. Blocking
// waits for slot events release it between polls.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KeyLink.h"
#include "Objects.h"
#include "Secure.h"

// C linkage keeps the standard C_ names unmangled, and default visibility exports them even when
// the build hides symbols.
#define QELT_P11_EXPORT extern "C" __attribute__((visibility("default")))

namespace qelt_p11 {
namespace {

// The one slot id; entry points that take a slot refuse any other value.
constexpr CK_SLOT_ID kSlot = 0;
// Upper limit in bytes for the CKA_VALUE accepted by WriteCertificate.
constexpr size_t kMaxCertificate = 8192;
// The range reported by C_GetMechanismInfo. C_GenerateKeyPair accepts just its two ends, 1024 and
// 2048, and nothing between.
constexpr CK_ULONG kMinKeyBits = 1024;
constexpr CK_ULONG kMaxKeyBits = 2048;
// A signature or plaintext buffer when the key's modulus is not known
// (family M before its certificate is written): large enough for any.
constexpr CK_ULONG kUnknownModulusBytes = 256;
// C_WaitForSlotEvent sleeps this long with the lock released, so a change may be noticed about 100
// ms late.
const std::chrono::milliseconds kPollInterval(100);

// Deleter that lets a unique_ptr own a digest context, so resetting or destroying an Operation
// frees it.
struct MdFree {
  void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
};

// What one sign, verify, encrypt or decrypt keeps between its init call and its end. A non-null md
// marks a hashing mechanism whose input is digested as it arrives; with a null md the raw input is
// gathered in data. certNo says which number on the key to use, and an empty publicKey means the
// modulus is unknown.
struct Operation {
  bool active = false;
  CK_MECHANISM_TYPE mechanism = 0;
  int certNo = 0;
  std::optional<RsaPublic> publicKey;
  std::unique_ptr<EVP_MD_CTX, MdFree> md;
  SecureBytes data;    // single-part input gathered by the update calls
  SecureBytes result;  // a decryption kept for a retry with a larger buffer
  // Needed beside result because a decryption may give zero bytes, so an empty result cannot tell
  // whether the key has already run.
  bool haveResult = false;

  // Ends the operation and drops its buffers. Copy out whatever is still needed first, as
  // FinishVerify does with the public key.
  void Reset() {
    active = false;
    mechanism = 0;
    certNo = 0;
    publicKey.reset();
    md.reset();
    data.Clear();
    result.Clear();
    haveResult = false;
  }
};

// One application session. The four operations are independent, so a session may have a signature
// and a decryption open at once.
struct Session {
  CK_FLAGS flags = 0;
  bool removed = false;  // its token was pulled: the next call says so and closes it
  Operation sign, verify, encrypt, decrypt;
  bool finding = false;
  // Handles matched when the search began; foundNext is the index of the next one to hand out. The
  // list holds handles, not pointers, because objects may be erased before they are fetched.
  std::vector<CK_OBJECT_HANDLE> found;
  size_t foundNext = 0;

  bool readWrite() const { return (flags & CKF_RW_SESSION) != 0; }
  // Leaves flags and removed alone. foundNext may stay stale, since C_FindObjectsInit sets it to 0
  // before a new search can be read.
  void ResetOperations() {
    sign.Reset();
    verify.Reset();
    encrypt.Reset();
    decrypt.Reset();
    finding = false;
    found.clear();
  }
};

// All state shared between calls and threads, guarded by mutex. present, the token objects and the
// login flags describe the key currently bound, and TokenLost resets them together.
struct State {
  std::mutex mutex;
  bool initialized = false;
  // The process that last initialised the module; C_Initialize compares it with getpid() to
  // recognise a forked child.
  pid_t pid = 0;
  uint64_t initCount = 0;  // tells a blocked wait that C_Finalize ran
  KeyLink key;

  bool present = false;
  // Fixed-width fields, blank-padded or exactly filled and without a terminating zero. Copy them
  // by size, never as C strings.
  char label[32];
  char serial[16];
  bool userLoggedIn = false;
  bool soLoggedIn = false;
  // Set by an SO login and cleared by Logout; C_InitPIN is its one user.
  SecureBytes soPin;
  // The count told at the latest refusal. Empty means no count is known, which C_GetTokenInfo must
  // not report as locked.
  std::optional<int> triesLeft;
  bool pinFailed = false;  // a wrong user PIN since the last accepted one
  // Indexed by certificate number 1..8, entry 0 unused. Marks key pairs generated since the key
  // was bound; LoadSlot needs it for family M, where a pair without a certificate cannot be seen
  // otherwise.
  bool generated[kCertSlots + 1] = {};
  // One pending flag, not a queue: a pull and a plug between two waits are reported as one event.
  bool event = false;

  std::map<CK_OBJECT_HANDLE, Object> objects;
  // Object and session handles start at 1, as 0 is the invalid handle, and the counters only grow,
  // so a stale handle does not come to name a newer object.
  CK_OBJECT_HANDLE nextObject = 1;
  std::map<CK_SESSION_HANDLE, Session> sessions;
  CK_SESSION_HANDLE nextSession = 1;
};

// Never destroyed: a thread may still be in a call while the process exits.
State &S() {
  // The first call constructs the state, and C++ makes that initialisation thread-safe.
  static State *state = new State;
  return *state;
}

// Taking the lock before fork means the child's copy is not caught in the middle of another
// thread's call. Parent and child then each unlock their own copy.
void AtForkPrepare() { S().mutex.lock(); }
void AtForkParent() { S().mutex.unlock(); }
// The child shares nothing with the parent's connection: it must call
// C_Initialize, which makes its own.
void AtForkChild() {
  // From here the child's locked entry points answer CKR_CRYPTOKI_NOT_INITIALIZED until it calls
  // C_Initialize, which sees the changed pid and drops the copied sessions.
  S().initialized = false;
  S().mutex.unlock();
}

// Fills a fixed-width PKCS #11 text field: blanks first, then the text, cut to size when longer.
// No terminating zero is written.
void Pad(CK_UTF8CHAR *out, size_t size, const std::string &text) {
  memset(out, ' ', size);
  memcpy(out, text.data(), text.size() < size ? text.size() : size);
}

void WipeObject(Object &object) {
  for (auto &entry : object.attributes) {
    // Empty values are skipped, since data() may then be null. The entries stay in place; erasing
    // or replacing the object is the caller's next step.
    if (!entry.second.empty()) OPENSSL_cleanse(entry.second.data(), entry.second.size());
  }
}

// Invalidates the iterator, so loops must step past the element first, as EraseObject(it++) does.
void EraseObject(std::map<CK_OBJECT_HANDLE, Object>::iterator it) {
  WipeObject(it->second);
  S().objects.erase(it);
}

// --- token life --------------------------------------------------------------

void Logout() {
  State &s = S();
  s.userLoggedIn = false;
  s.soLoggedIn = false;
  s.soPin.Clear();
  for (auto &entry : s.sessions) {
    // Signing and decrypting need the login, so they end with it. Verifying and encrypting work
    // with the public half and stay open.
    entry.second.sign.Reset();
    entry.second.decrypt.Reset();
  }
}

// The key is gone: every session of its token fails from now on, and a key
// bound later is a token of its own.
void TokenLost() {
  State &s = S();
  // Safe to call when no token is present: the event is raised only on a change from present to
  // absent, and the rest just resets what is already empty.
  s.key.Release();
  if (s.present) s.event = true;
  s.present = false;
  Logout();
  s.triesLeft.reset();
  s.pinFailed = false;
  for (auto &entry : s.sessions) {
    // Sessions are marked, not erased, so that FindSession can tell each holder once that its
    // device was removed. It also keeps Session and Operation references held by the running call
    // valid.
    entry.second.removed = true;
    entry.second.ResetOperations();
  }
  for (auto it = s.objects.begin(); it != s.objects.end();) EraseObject(it++);
  for (bool &g : s.generated) g = false;
}

// Turns a container name into a printable label of at most 32 characters without trailing blanks,
// because the field is blank-padded anyway. For example, "a:b " becomes "a-b".
std::string SafeLabel(const std::string &name) {
  std::string out;
  for (char c : name) {
    if (out.size() == 32) break;
    const unsigned char u = static_cast<unsigned char>(c);
    // NSS splits "token:nickname" at the first colon.
    if (c == ':') {
      out.push_back('-');
    } else if (u < 0x20 || u > 0x7E) {
      out.push_back('?');
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The serial number: the first 8 bytes of SHA-256 over what the key tells
// of itself, the same each time the same key is bound.
void NameToken() {
  // Needs a bound key, since both the family and the identifying text are read from it. Family M
  // is known by its container name, the others by the first slot reported in use.
  State &s = S();
  const Family family = s.key.family();
  std::string label;
  std::string identity = std::string("QELT ") + FamilyLetter(family);
  if (family == Family::kM) {
    const std::optional<std::string> name = s.key.ContainerName();
    if (name) {
      label = SafeLabel(*name);
      // The zero byte separates the family part from what follows, so the two cannot run together
      // into another key's identity. With no container name nothing is added and the family alone
      // is hashed.
      identity += '\0';
      identity += *name;
    }
    if (label.empty()) label = "QELT family M";
  } else {
    const int slot = s.key.FirstSlot();
    label = std::string("QELT family ") + FamilyLetter(family);
    // Slot 3 on family S gives "QELT family S USB3"; slot 0 means none was found and adds nothing.
    if (slot != 0) label += " USB" + std::to_string(slot);
    identity += '\0';
    identity += std::to_string(slot);
  }
  Pad(reinterpret_cast<CK_UTF8CHAR *>(s.label), sizeof s.label, label);
  unsigned char digest[32];
  EVP_Digest(identity.data(), identity.size(), digest, nullptr, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789ABCDEF";
  // Eight digest bytes become sixteen hex digits, filling serial exactly: 0xA7 is written as 'A'
  // and '7'.
  for (int i = 0; i < 8; ++i) {
    s.serial[2 * i] = kHex[digest[i] >> 4];
    s.serial[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
}

// Finds the token object of one class at a certificate number. Session objects are skipped, as
// they belong to no number on the key. PutTokenObject replaces instead of adding, so there is at
// most one match.
CK_OBJECT_HANDLE HandleOf(int certNo, CK_OBJECT_CLASS objectClass) {
  for (const auto &entry : S().objects) {
    if (entry.second.token && entry.second.certNo == certNo &&
        entry.second.objectClass == objectClass)
      return entry.first;
  }
  return CK_INVALID_HANDLE;
}

// Puts object in place of the slot's object of its class, keeping the
// handle an application may hold.
void PutTokenObject(Object object) {
  State &s = S();
  const CK_OBJECT_HANDLE old = HandleOf(object.certNo, object.objectClass);
  if (old != CK_INVALID_HANDLE) {
    // Wiped first, because the move assignment would release the old attribute bytes as they are.
    WipeObject(s.objects[old]);
    s.objects[old] = std::move(object);
    return;
  }
  s.objects[s.nextObject++] = std::move(object);
}

// Does nothing when the number has no object of that class, so LoadSlot can call it without
// checking.
void DropTokenObject(int certNo, CK_OBJECT_CLASS objectClass) {
  const CK_OBJECT_HANDLE old = HandleOf(certNo, objectClass);
  if (old != CK_INVALID_HANDLE) EraseObject(S().objects.find(old));
}

// Reads one certificate number's objects from the key. The result is the
// code that ended the reading early (the key is gone), else 0.
uint32_t LoadSlot(int number) {
  // Makes the objects for one number mirror the key: each is put when found and dropped when not.
  // It runs for every number when a token arrives, and again after a certificate is written or a
  // key pair generated.
  State &s = S();
  Bytes der;
  uint32_t c = s.key.ReadCert(number, der);
  // Only a vanished key stops the load. Any other failure to read is taken as a number without a
  // certificate, which is normal for an empty one.
  if (c == code::kRemoved || c == code::kNoKey) return c;
  const bool haveCert = c == code::kOk && !der.empty();
  std::optional<RsaPublic> publicKey;
  if (s.key.family() == Family::kM) {
    if (haveCert) publicKey = RsaFromCertificate(der);
  } else {
    Bytes spki;
    c = s.key.PublicKey(number, spki);
    if (c == code::kRemoved || c == code::kNoKey) return c;
    if (c == code::kOk) publicKey = RsaFromSpki(spki);
  }
  // Family M hands out no public key, so a certificate or a pair generated since binding stands as
  // evidence of a key pair. The other families show one by a readable public key. A family M pair
  // generated at number 3 thus gets key objects at once, though without a known modulus.
  const bool keyPair =
      s.key.family() == Family::kM ? (haveCert || s.generated[number]) : publicKey.has_value();
  // The key objects carry the certificate's subject; without a certificate it is empty.
  const Bytes subject = haveCert ? CertificateSubject(der) : Bytes{};
  if (haveCert) {
    PutTokenObject(CertificateObject(number, der));
  } else {
    DropTokenObject(number, CKO_CERTIFICATE);
  }
  if (keyPair) {
    // publicKey may be empty here, which later makes ModulusBytes fall back to its fixed size and
    // KeyFor refuse public-key use.
    PutTokenObject(PublicKeyObject(number, publicKey, subject));
    PutTokenObject(PrivateKeyObject(number, publicKey, subject));
  } else {
    DropTokenObject(number, CKO_PUBLIC_KEY);
    DropTokenObject(number, CKO_PRIVATE_KEY);
  }
  return 0;
}

bool LoadToken() {
  // Stops at the first number that finds the key gone; the caller must then call TokenLost to
  // discard what was loaded so far.
  for (int n = 1; n <= kCertSlots; ++n) {
    if (LoadSlot(n) != 0) return false;
  }
  return true;
}

void TokenArrived() {
  State &s = S();
  // Set before loading, so that a key pulled during the load goes through TokenLost as a token
  // that was present. The event stays set in that case.
  s.present = true;
  s.event = true;
  NameToken();
  if (!LoadToken()) TokenLost();
}

// Notices a key pulled or plugged. A bound key is only asked a question
// that leaves its login and certificate number alone.
void Poll() {
  // Brings present into line with the hardware. After a loss it goes straight on to Bind, so a key
  // swapped for another is picked up in the same call. With no key present, each call probes
  // afresh.
  State &s = S();
  if (s.present) {
    if (s.key.StillThere()) return;
    TokenLost();
  }
  if (s.key.Bind()) TokenArrived();
}

// The result for a failed call on the key. A key that went away ends its
// token; the caller's own code is for a refusal of the data.
CK_RV RvOf(uint32_t c, CK_RV invalidData = CKR_DATA_INVALID,
           CK_RV invalidParameter = CKR_ARGUMENTS_BAD) {
  // May call TokenLost, which resets every session's operations, so callers copy or finish with
  // their Operation before coming here. invalidData and invalidParameter let each caller name the
  // refusal in its own terms, such as CKR_ENCRYPTED_DATA_INVALID for a decryption.
  switch (c) {
    case code::kOk:
      return CKR_OK;
    case code::kRemoved:
    case code::kNoKey:
      TokenLost();
      return CKR_DEVICE_REMOVED;
    case code::kNotVerified:
      return CKR_USER_NOT_LOGGED_IN;
    case code::kBlocked:
      return CKR_PIN_LOCKED;
    case code::kNotFound:
      return CKR_KEY_HANDLE_INVALID;
    case code::kInvalidData:
      return invalidData;
    case code::kInvalidParameter:
      return invalidParameter;
    case code::kInternal:
    case code::kBusy:
      return CKR_DEVICE_ERROR;
    default:
      // An unlisted code may be the first sign of a pulled key, so the key is asked before a plain
      // failure is reported.
      if (!S().key.StillThere()) {
        TokenLost();
        return CKR_DEVICE_REMOVED;
      }
      return CKR_FUNCTION_FAILED;
  }
}

// --- sessions and objects ----------------------------------------------------

CK_RV FindSession(CK_SESSION_HANDLE handle, Session *&out) {
  // The pointer handed out stays valid while other sessions come and go, since map nodes do not
  // move, but not once this session is erased.
  State &s = S();
  const auto it = s.sessions.find(handle);
  if (it == s.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  // The session is erased as it reports the removal, so a second use of the same handle gets
  // CKR_SESSION_HANDLE_INVALID.
  if (it->second.removed) {
    s.sessions.erase(it);
    return CKR_DEVICE_REMOVED;
  }
  out = &it->second;
  return CKR_OK;
}

// Private objects show only during a user login; an SO login does not reveal them.
bool Visible(const Object &object) { return !object.isPrivate || S().userLoggedIn; }

CK_RV FindObject(CK_OBJECT_HANDLE handle, Object *&out) {
  State &s = S();
  const auto it = s.objects.find(handle);
  // A hidden object gets the same answer as a handle that does not exist, so its presence is not
  // given away.
  if (it == s.objects.end() || !Visible(it->second)) return CKR_OBJECT_HANDLE_INVALID;
  out = &it->second;
  return CKR_OK;
}

void CloseSession(std::map<CK_SESSION_HANDLE, Session>::iterator it) {
  State &s = S();
  // Copied before the erase, which destroys the key that it->first refers to.
  const CK_SESSION_HANDLE handle = it->first;
  s.sessions.erase(it);
  for (auto o = s.objects.begin(); o != s.objects.end();) {
    // Session objects live no longer than the session that made them; token objects stay.
    if (!o->second.token && o->second.owner == handle) {
      EraseObject(o++);
    } else {
      ++o;
    }
  }
  // Closing the last session logs the token out.
  bool any = false;
  // Sessions of a pulled token still sit in the map but no longer count as open.
  for (const auto &entry : s.sessions) any = any || !entry.second.removed;
  if (!any) Logout();
}

// --- PINs --------------------------------------------------------------------

bool UserPinFits(CK_UTF8CHAR_PTR pin, CK_ULONG length, CK_RV &rv) {
  // Checks a PIN before it is sent, so that a malformed one costs no try on the key. rv is written
  // only when the result is false.
  const bool familyM = S().key.family() == Family::kM;
  const CK_ULONG most = familyM ? 6 : 16;
  if (pin == nullptr) {
    rv = CKR_ARGUMENTS_BAD;
    return false;
  }
  // Family M takes 2 to 6 bytes, the others 2 to 16; C_GetTokenInfo reports the same limits.
  if (length < 2 || length > most) {
    rv = CKR_PIN_LEN_RANGE;
    return false;
  }
  if (familyM) {
    for (CK_ULONG i = 0; i < length; ++i) {
      if (pin[i] < '0' || pin[i] > '9') {
        rv = CKR_PIN_INVALID;
        return false;
      }
    }
  }
  return true;
}

// A refused user PIN: what the key told about the tries goes into the
// token's flags.
CK_RV PinRefused(uint32_t c, const std::optional<int> &tries) {
  State &s = S();
  // The library's bad-length code (QELT_ERROR_BAD_PIN_LENGTH): nothing was sent, so the token's
  // PIN flags stay as they were.
  if (c == 0x1001u) return CKR_PIN_LEN_RANGE;
  // A known count decides the answer on its own: 0 is locked, anything above is incorrect. The
  // count is stored for C_GetTokenInfo.
  if (tries) {
    s.triesLeft = tries;
    s.pinFailed = true;
    return *tries == 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
  }
  // Wrong, but with no count: the stored count is left as it was.
  if (qelt::IsWrongPinCode(c)) return CKR_PIN_INCORRECT;
  return RvOf(c, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT);
}

void PinAccepted() {
  // An accepted PIN makes the old count meaningless, so C_GetTokenInfo stops showing the low-count
  // and locked flags.
  S().triesLeft.reset();
  S().pinFailed = false;
}

// --- mechanisms ----------------------------------------------------------------

struct MechanismRow {
  CK_MECHANISM_TYPE type;
  CK_FLAGS flags;
};

// The single source for what is offered: C_GetMechanismList returns the rows in this order,
// C_GetMechanismInfo reports the flags, and StartOperation uses them to refuse a use. A new hash
// needs a row here and cases in DigestOf and DigestInfoPrefix.
const MechanismRow kMechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_PKCS, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA1_RSA_PKCS, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA256_RSA_PKCS, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA384_RSA_PKCS, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA512_RSA_PKCS, CKF_HW | CKF_SIGN | CKF_VERIFY},
};

const MechanismRow *Mechanism(CK_MECHANISM_TYPE type) {
  for (const MechanismRow &row : kMechanisms) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

// Null means the mechanism does no hashing, and that choice later steers Update and EncodedInput
// through op.md.
const EVP_MD *DigestOf(CK_MECHANISM_TYPE type) {
  switch (type) {
    case CKM_SHA1_RSA_PKCS:
      return EVP_sha1();
    case CKM_SHA256_RSA_PKCS:
      return EVP_sha256();
    case CKM_SHA384_RSA_PKCS:
      return EVP_sha384();
    case CKM_SHA512_RSA_PKCS:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// The DER of a DigestInfo up to its digest, per hash.
Bytes DigestInfoPrefix(CK_MECHANISM_TYPE type) {
  switch (type) {
    case CKM_SHA1_RSA_PKCS:
      return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
              0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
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

CK_RV StartOperation(Operation &op, CK_MECHANISM_PTR mechanism, CK_FLAGS needed) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  // Checked before anything is reset, so a second init leaves the running operation as it was.
  if (op.active) return CKR_OPERATION_ACTIVE;
  const MechanismRow *row = Mechanism(mechanism->mechanism);
  // Refuses an unknown mechanism and a known one without the needed use, such as
  // CKM_SHA256_RSA_PKCS for decrypting.
  if (row == nullptr || (row->flags & needed) == 0) return CKR_MECHANISM_INVALID;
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
  // Set last, so none of the failures above leaves a half-built operation active. The key is not
  // attached yet: InitWithKey does that and resets the operation if it fails.
  op.active = true;
  return CKR_OK;
}

CK_RV Update(Operation &op, CK_BYTE_PTR part, CK_ULONG length) {
  if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
  if (part == nullptr && length != 0) {
    // A failed update ends the operation; the application must start again with an init call.
    op.Reset();
    return CKR_ARGUMENTS_BAD;
  }
  if (op.md) {
    // Hashing mechanisms keep only the running digest, so the input can be of any length. A null
    // part with length 0 passes and changes nothing.
    if (EVP_DigestUpdate(op.md.get(), part, length) != 1) {
      op.Reset();
      return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
  }
  // Raw input is joined in a new buffer that replaces the old one. Each call copies all earlier
  // data, which is acceptable as a usable input must fit within one modulus.
  SecureBytes joined;
  joined.Allocate(op.data.size() + length);
  if (!op.data.empty()) memcpy(joined.data(), op.data.data(), op.data.size());
  if (length != 0) memcpy(joined.data() + op.data.size(), part, length);
  op.data = std::move(joined);
  return CKR_OK;
}

// The bytes PKCS #1 v1.5 signs for the operation: the data itself for
// CKM_RSA_PKCS, else the DigestInfo of the hashed data. digest gets the
// bare digest.
bool EncodedInput(Operation &op, SecureBytes &out, Bytes &digest) {
  if (!op.md) {
    // Raw data goes through unchanged, and digest stays empty; callers use it only for hashing
    // mechanisms.
    out.Assign(op.data.data(), op.data.size());
    return true;
  }
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int hashLength = 0;
  // Finishes the digest context, so this can run once per operation. Callers end the operation
  // afterwards whatever the result.
  if (EVP_DigestFinal_ex(op.md.get(), hash, &hashLength) != 1) return false;
  digest.assign(hash, hash + hashLength);
  const Bytes prefix = DigestInfoPrefix(op.mechanism);
  // For SHA-256 this is a 19-byte prefix and a 32-byte digest, 51 bytes in all.
  out.Allocate(prefix.size() + hashLength);
  memcpy(out.data(), prefix.data(), prefix.size());
  memcpy(out.data() + prefix.size(), hash, hashLength);
  return true;
}

// The signature size, and an upper bound for a plaintext. 256 covers the largest key that can be
// generated here, 2048 bits.
CK_ULONG ModulusBytes(const Operation &op) {
  return op.publicKey ? op.publicKey->modulus.size() : kUnknownModulusBytes;
}

CK_RV FinishSign(Session &session, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength) {
  Operation &op = session.sign;
  if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
  if (signatureLength == nullptr) {
    op.Reset();
    return CKR_ARGUMENTS_BAD;
  }
  const CK_ULONG size = ModulusBytes(op);
  // A length query and a short buffer return before the digest is finished and leave the operation
  // active, so the application can call again with room.
  if (signature == nullptr) {
    *signatureLength = size;
    return CKR_OK;
  }
  if (*signatureLength < size) {
    *signatureLength = size;
    return CKR_BUFFER_TOO_SMALL;
  }
  SecureBytes input;
  Bytes digest;
  if (!EncodedInput(op, input, digest)) {
    op.Reset();
    return CKR_FUNCTION_FAILED;
  }
  // PKCS #1 v1.5 padding takes at least 11 bytes, so a 1024-bit key (128 bytes) signs at most 117.
  // With the modulus unknown, the key itself has to judge the length.
  if (op.publicKey && input.size() + 11 > op.publicKey->modulus.size()) {
    op.Reset();
    return CKR_DATA_LEN_RANGE;
  }
  Bytes out;
  uint32_t c;
  // SHA-1 and SHA-256 go to the key's own digest signing, as callers of
  // the library do; the other hashes as a DigestInfo.
  if (op.mechanism == CKM_SHA1_RSA_PKCS || op.mechanism == CKM_SHA256_RSA_PKCS) {
    // The key's digest signing gets the bare digest with 1 for SHA-1 or 2 for SHA-256.
    // CKM_RSA_PKCS takes the other branch, where input is the application's data as given.
    c = S().key.SignDigest(op.certNo, op.mechanism == CKM_SHA1_RSA_PKCS ? 1 : 2, digest, out);
  } else {
    c = S().key.SignDigestInfo(op.certNo, input.data(), input.size(), out);
  }
  // The digest is used up, so the operation ends whether or not the key signed. This comes before
  // RvOf, which may declare the token lost.
  op.Reset();
  if (c != code::kOk) return RvOf(c, CKR_DATA_INVALID, CKR_DATA_LEN_RANGE);
  // The length check above used the expected size; this one uses the real size, so that the copy
  // cannot run past the caller's buffer.
  if (*signatureLength < out.size()) {
    *signatureLength = out.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  memcpy(signature, out.data(), out.size());
  *signatureLength = out.size();
  return CKR_OK;
}

CK_RV FinishVerify(Operation &op, CK_BYTE_PTR signature, CK_ULONG signatureLength) {
  if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
  SecureBytes input;
  Bytes digest;
  // Encoded before the reset below, which clears the gathered data and the digest context.
  const bool encoded = signature != nullptr && EncodedInput(op, input, digest);
  // KeyFor refuses a verification without a public key, so the value is present. It is copied
  // because Reset would destroy it, and from here each outcome ends the operation.
  const RsaPublic key = *op.publicKey;
  op.Reset();
  if (signature == nullptr) return CKR_ARGUMENTS_BAD;
  if (!encoded) return CKR_FUNCTION_FAILED;
  // An RSA signature is as long as the modulus, so 256 bytes for a 2048-bit key; another length is
  // refused without any calculation.
  if (signatureLength != key.modulus.size()) return CKR_SIGNATURE_LEN_RANGE;
  if (input.size() + 11 > key.modulus.size()) return CKR_DATA_LEN_RANGE;
  return VerifyPkcs1(key, input.data(), input.size(), signature, signatureLength)
             ? CKR_OK
             : CKR_SIGNATURE_INVALID;
}

// --- templates -----------------------------------------------------------------

const CK_ATTRIBUTE *FindAttribute(const CK_ATTRIBUTE *tmpl, CK_ULONG count,
                                  CK_ATTRIBUTE_TYPE type) {
  // The first match wins when a type is repeated. The result points into the caller's template,
  // and a null template is fine with count 0.
  for (CK_ULONG i = 0; i < count; ++i) {
    if (tmpl[i].type == type) return &tmpl[i];
  }
  return nullptr;
}

// A certificate number named by CKA_ID: one byte 1..8. 0: not given, or an
// id of another form (a key hash, as some tools make), which names none.
CK_RV CertNoFromId(const CK_ATTRIBUTE *tmpl, CK_ULONG count, int &number) {
  number = 0;
  const CK_ATTRIBUTE *id = FindAttribute(tmpl, count, CKA_ID);
  // A 20-byte key hash passes here and leaves number at 0, so the caller picks one. An empty
  // value, a null pointer or a single byte such as 9 is an error.
  if (id == nullptr || id->ulValueLen > 1) return CKR_OK;
  if (id->pValue == nullptr || id->ulValueLen != 1) return CKR_ATTRIBUTE_VALUE_INVALID;
  const int value = *static_cast<const uint8_t *>(id->pValue);
  if (value < 1 || value > kCertSlots) return CKR_ATTRIBUTE_VALUE_INVALID;
  number = value;
  return CKR_OK;
}

CK_RV CheckTokenTrue(const CK_ATTRIBUTE *tmpl, CK_ULONG count) {
  if (const CK_ATTRIBUTE *a = FindAttribute(tmpl, count, CKA_TOKEN)) {
    const std::optional<bool> value = BoolOf(*a);
    if (!value) return CKR_ATTRIBUTE_VALUE_INVALID;
    // An explicit false is refused, while an absent CKA_TOKEN passes: both callers create objects
    // on the key in any case.
    if (!*value) return CKR_TEMPLATE_INCONSISTENT;
  }
  return CKR_OK;
}

bool SameKey(const RsaPublic &a, const RsaPublic &b) {
  // A plain byte comparison, so both sides must be in the same form; a leading zero on one side
  // would make equal numbers differ.
  return a.modulus == b.modulus && a.exponent == b.exponent;
}

CK_RV WriteCertificate(const CK_ATTRIBUTE *tmpl, CK_ULONG count, CK_OBJECT_HANDLE &handle) {
  State &s = S();
  // Stores a certificate on the key: check the login and the template, choose a certificate
  // number, make sure it fits the key pair there, write, then read the number back. Nothing
  // reaches the key until the checks are through.
  if (!s.userLoggedIn) return CKR_USER_NOT_LOGGED_IN;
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
  // KeyLink::WriteCert passes no length to the library, so the value must be exactly one
  // certificate, with nothing missing or trailing.
  if (!IsOneCertificate(der)) return CKR_ATTRIBUTE_VALUE_INVALID;
  // Empty when no RSA key can be taken from the certificate. Such a certificate may go to a free
  // number but not beside a known key pair.
  const std::optional<RsaPublic> certKey = RsaFromCertificate(der);

  int number = 0;
  if (CK_RV rv = CertNoFromId(tmpl, count, number)) return rv;
  // No number named: the one holding the matching key pair, else the
  // first holding nothing.
  auto keyOf = [&](int n) -> std::optional<RsaPublic> {
    // Empty both when the number has no public key object and when the object does not hold the
    // key's value, as with family M before its certificate.
    Object *pub = nullptr;
    const CK_OBJECT_HANDLE h = HandleOf(n, CKO_PUBLIC_KEY);
    if (h == CK_INVALID_HANDLE || FindObject(h, pub) != CKR_OK) return std::nullopt;
    return RsaFromObject(*pub);
  };
  if (number == 0 && certKey) {
    // If number 5 holds the pair this certificate was issued for, it goes to 5 even when 1 is
    // free.
    for (int n = 1; n <= kCertSlots && number == 0; ++n) {
      const std::optional<RsaPublic> k = keyOf(n);
      if (k && SameKey(*k, *certKey)) number = n;
    }
  }
  for (int n = 1; n <= kCertSlots && number == 0; ++n) {
    // Numbers with a private key are passed over even if the key is unknown. A certificate for a
    // fresh family M pair must therefore name its number in CKA_ID.
    if (HandleOf(n, CKO_CERTIFICATE) == CK_INVALID_HANDLE &&
        HandleOf(n, CKO_PRIVATE_KEY) == CK_INVALID_HANDLE)
      number = n;
  }
  if (number == 0) return CKR_DEVICE_MEMORY;
  // A certificate never goes beside a key pair it does not belong to.
  const std::optional<RsaPublic> slotKey = keyOf(number);
  // With no known public key at the number there is nothing to compare, and the write goes ahead.
  if (slotKey && (!certKey || !SameKey(*slotKey, *certKey))) return CKR_ATTRIBUTE_VALUE_INVALID;

  const uint32_t c = s.key.WriteCert(number, der);
  if (c != code::kOk) return RvOf(c, CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID);
  // The objects are rebuilt from what the key now holds, not from the template. For family M this
  // is also when the key objects gain their public key.
  if (const uint32_t lost = LoadSlot(number)) return RvOf(lost);
  handle = HandleOf(number, CKO_CERTIFICATE);
  // A write that reported success but cannot be read back ends here with no certificate object.
  return handle == CK_INVALID_HANDLE ? CKR_DEVICE_ERROR : CKR_OK;
}

// Keeps an application's own certificate, public key or data object in memory only. It belongs to
// the session, goes away in CloseSession, and is not written to the key.
CK_RV CreateSessionObject(CK_SESSION_HANDLE session, const CK_ATTRIBUTE *tmpl, CK_ULONG count,
                          CK_OBJECT_CLASS objectClass, CK_OBJECT_HANDLE &handle) {
  State &s = S();
  // Secret material would sit in module memory with nothing to use it.
  if (objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY)
    return CKR_TEMPLATE_INCONSISTENT;
  Object object;
  object.objectClass = objectClass;
  object.owner = session;
  for (CK_ULONG i = 0; i < count; ++i) {
    // A length without a pointer is refused before the copy; a null pointer with length 0 is
    // stored as an empty value.
    if (tmpl[i].pValue == nullptr && tmpl[i].ulValueLen != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
    const uint8_t *p = static_cast<const uint8_t *>(tmpl[i].pValue);
    object.attributes[tmpl[i].type] = p != nullptr ? Bytes(p, p + tmpl[i].ulValueLen) : Bytes{};
  }
  object.SetBool(CKA_TOKEN, false);
  if (const CK_ATTRIBUTE *a = FindAttribute(tmpl, count, CKA_PRIVATE)) {
    const std::optional<bool> value = BoolOf(*a);
    if (!value) return CKR_ATTRIBUTE_VALUE_INVALID;
    // When CKA_PRIVATE is absent the object is made public, and the attribute is filled in so that
    // it can be read and searched for.
    object.isPrivate = *value;
  } else {
    object.SetBool(CKA_PRIVATE, false);
  }
  if (object.isPrivate && !s.userLoggedIn) return CKR_USER_NOT_LOGGED_IN;
  // Taken after all checks, so a refused template leaves no object and uses no handle.
  handle = s.nextObject++;
  s.objects[handle] = std::move(object);
  return CKR_OK;
}

}  // namespace
}  // namespace qelt_p11

using namespace qelt_p11;

// A macro and not a function, because the guard must live in the entry point's own scope to hold
// the lock until it returns. It also gives the entry point s.
#define LOCKED()                              \
  State &s = S();                             \
  std::lock_guard<std::mutex> guard(s.mutex); \
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED

// Must follow LOCKED(), since FindSession reads and may erase shared state. Afterwards session is
// valid until the entry point returns, unless that session is closed.
#define SESSION(handle)       \
  Session *session = nullptr; \
  if (CK_RV rv_ = FindSession(handle, session)) return rv_

// --- general -------------------------------------------------------------------

QELT_P11_EXPORT CK_RV C_Initialize(CK_VOID_PTR initArgs) {
  static std::once_flag atFork;
  // Fork handlers cannot be unregistered, so they are installed once per process however often the
  // module is initialised and finalised.
  std::call_once(atFork, [] { pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild); });
  if (initArgs != nullptr) {
    const CK_C_INITIALIZE_ARGS *args = static_cast<const CK_C_INITIALIZE_ARGS *>(initArgs);
    if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    // Each comparison counts as 0 or 1, so the sum says how many callbacks were supplied; PKCS #11
    // wants all four or none.
    const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                      (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    // The module's own lock is an OS lock: callbacks are fine beside it, but
    // it cannot use callbacks alone.
    if (given == 4 && (args->flags & CKF_OS_LOCKING_OK) == 0) return CKR_CANT_LOCK;
  }
  State &s = S();
  std::lock_guard<std::mutex> guard(s.mutex);
  if (s.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  // pid is 0 before the first initialisation, which must not be mistaken for a fork.
  if (s.pid != 0 && s.pid != getpid()) {
    // A forked child: forget the parent's sessions and make a connection
    // of its own.
    TokenLost();
    s.sessions.clear();
  }
  s.pid = getpid();
  s.initialized = true;
  ++s.initCount;
  s.event = false;
  // Finding no key is not an error: the slot is simply empty. The event flag is cleared again
  // afterwards, so a key already plugged in is not announced as a change.
  Poll();
  s.event = false;
  return CKR_OK;
}

QELT_P11_EXPORT CK_RV C_Finalize(CK_VOID_PTR reserved) {
  if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
  LOCKED();
  // Closes the connection and wipes the objects and the kept admin PIN before the sessions are
  // dropped.
  TokenLost();
  s.sessions.clear();
  s.event = false;
  s.initialized = false;
  // Counted here as well as in C_Initialize, so a blocked C_WaitForSlotEvent notices even if the
  // module was initialised again before it next woke.
  ++s.initCount;
  return CKR_OK;
}

QELT_P11_EXPORT CK_RV C_GetInfo(CK_INFO_PTR info) {
  LOCKED();
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  memset(info, 0, sizeof *info);
  // Must agree with the version at the head of kFunctions.
  info->cryptokiVersion.major = 2;
  info->cryptokiVersion.minor = 40;
  Pad(info->manufacturerID, sizeof info->manufacturerID, "QELTSCardCert");
  Pad(info->libraryDescription, sizeof info->libraryDescription, "QELT USB security keys");
  info->libraryVersion.major = 1;
  info->libraryVersion.minor = 0;
  return CKR_OK;
}

// --- slot and token ----------------------------------------------------------

QELT_P11_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list,
                                    CK_ULONG_PTR count) {
  LOCKED();
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  // Applications often detect keys by calling this repeatedly, so the hardware is looked at each
  // time.
  Poll();
  // The slot is listed even when empty, unless the caller asks only for slots with a token; n is
  // then 0.
  const CK_ULONG n = (tokenPresent == CK_FALSE || s.present) ? 1 : 0;
  // A null list asks for the count alone. Otherwise *count is the room on entry and the number
  // written on return.
  if (list == nullptr) {
    *count = n;
    return CKR_OK;
  }
  if (*count < n) {
    *count = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (n == 1) list[0] = kSlot;
  *count = n;
  return CKR_OK;
}

QELT_P11_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  LOCKED();
  if (slot != kSlot) return CKR_SLOT_ID_INVALID;
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  Poll();
  memset(info, 0, sizeof *info);
  Pad(info->slotDescription, sizeof info->slotDescription, "QELT USB security key");
  Pad(info->manufacturerID, sizeof info->manufacturerID, "QELTSCardCert");
  // The one flag here that varies is the token's presence, as found by the poll just above.
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (s.present ? CKF_TOKEN_PRESENT : 0);
  info->hardwareVersion.major = 1;
  info->firmwareVersion.major = 1;
  return CKR_OK;
}

QELT_P11_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  LOCKED();
  if (slot != kSlot) return CKR_SLOT_ID_INVALID;
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  Poll();
  // Below this point the key is bound, so its family and name are valid.
  if (!s.present) return CKR_TOKEN_NOT_PRESENT;
  memset(info, 0, sizeof *info);
  memcpy(info->label, s.label, sizeof info->label);
  Pad(info->manufacturerID, sizeof info->manufacturerID, "QELTSCardCert");
  Pad(info->model, sizeof info->model, std::string("family ") + FamilyLetter(s.key.family()));
  memcpy(info->serialNumber, s.serial, sizeof info->serialNumber);
  // Fixed flags: there is no C_InitToken here, so a key is presented as already initialised with a
  // user PIN.
  CK_FLAGS flags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
  if (s.key.HasRandom()) flags |= CKF_RNG;
  if (s.triesLeft) {
    // A count of 0 reports locked, 1 the final try and a low count, and 2 or more just a low count
    // after a failure. With no count known, none of these flags is set.
    if (*s.triesLeft == 0) {
      flags |= CKF_USER_PIN_LOCKED;
    } else if (*s.triesLeft == 1) {
      flags |= CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW;
    } else if (s.pinFailed) {
      flags |= CKF_USER_PIN_COUNT_LOW;
    }
  }
  info->flags = flags;
  CK_ULONG all = 0;
  CK_ULONG rw = 0;
  for (const auto &entry : s.sessions) {
    // Sessions of an earlier, pulled token are still in the map and would inflate the counts.
    if (entry.second.removed) continue;
    ++all;
    if (entry.second.readWrite()) ++rw;
  }
  info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulSessionCount = all;
  info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulRwSessionCount = rw;
  // Keep in step with the limits in UserPinFits.
  info->ulMaxPinLen = s.key.family() == Family::kM ? 6 : 16;
  info->ulMinPinLen = 2;
  info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->hardwareVersion.major = 1;
  info->firmwareVersion.major = 1;
  memset(info->utcTime, ' ', sizeof info->utcTime);
  return CKR_OK;
}

// Does not use LOCKED(), which would hold the module lock for the whole wait and shut out the
// other threads.
QELT_P11_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot,
                                         CK_VOID_PTR reserved) {
  if (slot == nullptr || reserved != nullptr) return CKR_ARGUMENTS_BAD;
  uint64_t initCount = 0;
  for (;;) {
    {
      State &s = S();
      std::lock_guard<std::mutex> guard(s.mutex);
      // 0 marks the first round, before a count has been noted; a running module's count is at
      // least 1. A different count later means the module was finalised in between, even if it is
      // running again.
      if (!s.initialized || (initCount != 0 && initCount != s.initCount))
        return CKR_CRYPTOKI_NOT_INITIALIZED;
      initCount = s.initCount;
      Poll();
      if (s.event) {
        // The event is consumed by the waiter that reports it; another thread waiting at the same
        // time keeps waiting.
        s.event = false;
        *slot = kSlot;
        return CKR_OK;
      }
      if ((flags & CKF_DONT_BLOCK) != 0) return CKR_NO_EVENT;
    }
    // Outside the inner block, so the guard has already released the lock.
    std::this_thread::sleep_for(kPollInterval);
  }
}

QELT_P11_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list,
                                         CK_ULONG_PTR count) {
  LOCKED();
  if (slot != kSlot) return CKR_SLOT_ID_INVALID;
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ULONG n = sizeof kMechanisms / sizeof kMechanisms[0];
  if (list == nullptr) {
    *count = n;
    return CKR_OK;
  }
  if (*count < n) {
    *count = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  for (CK_ULONG i = 0; i < n; ++i) list[i] = kMechanisms[i].type;
  *count = n;
  return CKR_OK;
}

QELT_P11_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type,
                                         CK_MECHANISM_INFO_PTR info) {
  LOCKED();
  if (slot != kSlot) return CKR_SLOT_ID_INVALID;
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  const MechanismRow *row = Mechanism(type);
  if (row == nullptr) return CKR_MECHANISM_INVALID;
  info->ulMinKeySize = kMinKeyBits;
  info->ulMaxKeySize = kMaxKeyBits;
  info->flags = row->flags;
  return CKR_OK;
}

QELT_P11_EXPORT CK_RV C_InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
  LOCKED();
  if (slot != kSlot) return CKR_SLOT_ID_INVALID;
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// --- sessions ------------------------------------------------------------------

QELT_P11_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                                    CK_SESSION_HANDLE_PTR handle) {
  LOCKED();
  if (slot != kSlot) return CKR_SLOT_ID_INVALID;
  if (handle == nullptr) return CKR_ARGUMENTS_BAD;
  // PKCS #11 requires this flag on each call; sessions without it are a long-abandoned parallel
  // mode.
  if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  Poll();
  if (!s.present) return CKR_TOKEN_NOT_PRESENT;
  // An SO login allows read-write sessions only. C_Login enforces the same rule from the other
  // side by refusing while a read-only session is open.
  if (s.soLoggedIn && (flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_WRITE_SO_EXISTS;
  Session session;
  // Other flag bits are dropped, so C_GetSessionInfo returns just these two.
  session.flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
  *handle = s.nextSession++;
  s.sessions[*handle] = std::move(session);
  return CKR_OK;
}

QELT_P11_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE handle) {
  LOCKED();
  // Looks the handle up directly, not through SESSION, so closing a session of a pulled token
  // succeeds instead of reporting the removal.
  const auto it = s.sessions.find(handle);
  if (it == s.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  CloseSession(it);
  return CKR_OK;
}

QELT_P11_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slot) {
  LOCKED();
  // The sessions are then closed one at a time, so each takes its own objects with it and the last
  // one logs the token out.
  if (slot != kSlot) return CKR_SLOT_ID_INVALID;
  while (!s.sessions.empty()) CloseSession(s.sessions.begin());
  return CKR_OK;
}

QELT_P11_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info) {
  LOCKED();
  SESSION(handle);
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  info->slotID = kSlot;
  info->flags = session->flags;
  info->ulDeviceError = 0;
  // The login belongs to the token, so all its sessions change state together. There is no
  // read-only SO state, as an SO login excludes read-only sessions.
  if (s.soLoggedIn) {
    info->state = CKS_RW_SO_FUNCTIONS;
  } else if (s.userLoggedIn) {
    info->state = session->readWrite() ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
  } else {
    info->state = session->readWrite() ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
  }
  return CKR_OK;
}

QELT_P11_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG_PTR) {
  LOCKED();
  SESSION(handle);
  (void)session;
  return CKR_FUNCTION_NOT_SUPPORTED;
}

QELT_P11_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG,
                                          CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
  LOCKED();
  SESSION(handle);
  (void)session;
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// --- login and PINs ------------------------------------------------------------

QELT_P11_EXPORT CK_RV C_Login(CK_SESSION_HANDLE handle, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin,
                              CK_ULONG pinLength) {
  LOCKED();
  SESSION(handle);
  if (userType == CKU_SO) {
    if (s.soLoggedIn) return CKR_USER_ALREADY_LOGGED_IN;
    if (s.userLoggedIn) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    // Sessions of a pulled token do not count; a single live read-only one is enough to refuse.
    for (const auto &entry : s.sessions) {
      if (!entry.second.removed && !entry.second.readWrite()) return CKR_SESSION_READ_ONLY_EXISTS;
    }
    if (pin == nullptr) return CKR_ARGUMENTS_BAD;
    // Checked by length alone, 4 to 16 bytes. CKR_OK here does not yet mean that the key accepts
    // this PIN; C_InitPIN finds that out.
    if (pinLength < 4 || pinLength > 16) return CKR_PIN_LEN_RANGE;
    // The admin PIN can only be tried by using it: it is kept, for this SO
    // session only, until C_InitPIN needs it.
    s.soPin.Assign(pin, pinLength);
    s.soLoggedIn = true;
    return CKR_OK;
  }
  // No operation here asks for a login of its own, so there is none for a context-specific login
  // to belong to.
  if (userType == CKU_CONTEXT_SPECIFIC) return CKR_OPERATION_NOT_INITIALIZED;
  if (userType != CKU_USER) return CKR_USER_TYPE_INVALID;
  if (s.userLoggedIn) return CKR_USER_ALREADY_LOGGED_IN;
  if (s.soLoggedIn) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
  CK_RV rv = CKR_OK;
  // The state and form checks come before VerifyPin, so a needless or malformed login does not use
  // up a try.
  if (!UserPinFits(pin, pinLength, rv)) return rv;
  const SecureBytes secret(pin, pinLength);
  std::optional<int> tries;
  const uint32_t c = s.key.VerifyPin(secret, tries);
  if (c != code::kOk) return PinRefused(c, tries);
  PinAccepted();
  // Set only after the key accepted the PIN. It applies to all sessions and makes the private
  // objects visible.
  s.userLoggedIn = true;
  (void)session;
  return CKR_OK;
}

QELT_P11_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE handle) {
  LOCKED();
  SESSION(handle);
  (void)session;
  if (!s.userLoggedIn && !s.soLoggedIn) return CKR_USER_NOT_LOGGED_IN;
  Logout();
  return CKR_OK;
}

QELT_P11_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength) {
  LOCKED();
  SESSION(handle);
  (void)session;
  if (!s.soLoggedIn) return CKR_USER_NOT_LOGGED_IN;
  CK_RV rv = CKR_OK;
  // The new PIN is checked before the admin PIN is used, so a bad new PIN costs no admin try.
  if (!UserPinFits(pin, pinLength, rv)) return rv;
  const SecureBytes next(pin, pinLength);
  const uint32_t c = s.key.InstallPin(s.soPin, next);
  if (c == code::kOk) {
    // The user PIN is new, so the old count of tries no longer applies.
    PinAccepted();
    return CKR_OK;
  }
  // A refused admin PIN is not tried again behind the user's back.
  if (qelt::IsWrongPinCode(c) || c == code::kBlocked) {
    // Clears the kept admin PIN along with the login, so another C_InitPIN needs a fresh C_Login
    // first.
    Logout();
    return c == code::kBlocked || c == qelt::LAST_ERROR_WRONG_PIN  // no tries left
               ? CKR_PIN_LOCKED
               : CKR_PIN_INCORRECT;
  }
  // Other failures keep the SO login, so the application can try again, for example with a PIN of
  // another length; only a vanished key ends it through RvOf.
  return RvOf(c, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE);
}

QELT_P11_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength,
                               CK_UTF8CHAR_PTR newPin, CK_ULONG newLength) {
  LOCKED();
  SESSION(handle);
  if (!session->readWrite()) return CKR_SESSION_READ_ONLY;
  // The admin PIN has no change operation.
  if (s.soLoggedIn) return CKR_FUNCTION_NOT_SUPPORTED;
  CK_RV rv = CKR_OK;
  // Both PINs are checked before anything is sent, so a malformed new PIN does not cost a try on
  // the old one.
  if (!UserPinFits(oldPin, oldLength, rv) || !UserPinFits(newPin, newLength, rv)) return rv;
  const SecureBytes current(oldPin, oldLength);
  const SecureBytes next(newPin, newLength);
  std::optional<int> tries;
  // The key checks the old PIN itself, so no login is needed. A login already in force is left as
  // it is.
  const uint32_t c = s.key.ChangePin(current, next, tries);
  if (c != code::kOk) return PinRefused(c, tries);
  PinAccepted();
  return CKR_OK;
}

// --- objects ---------------------------------------------------------------------

QELT_P11_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR tmpl,
                                     CK_ULONG count, CK_OBJECT_HANDLE_PTR object) {
  LOCKED();
  SESSION(handle);
  // Routes by CKA_TOKEN: false or absent makes an in-memory session object, which a read-only
  // session may do too, and true writes a certificate to the key.
  if ((tmpl == nullptr && count != 0) || object == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ATTRIBUTE *classAttribute = FindAttribute(tmpl, count, CKA_CLASS);
  if (classAttribute == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  const std::optional<CK_ULONG> objectClass = UlongOf(*classAttribute);
  if (!objectClass) return CKR_ATTRIBUTE_VALUE_INVALID;
  bool token = false;
  if (const CK_ATTRIBUTE *a = FindAttribute(tmpl, count, CKA_TOKEN)) {
    const std::optional<bool> value = BoolOf(*a);
    if (!value) return CKR_ATTRIBUTE_VALUE_INVALID;
    token = *value;
  }
  if (!token) return CreateSessionObject(handle, tmpl, count, *objectClass, *object);
  if (!session->readWrite()) return CKR_SESSION_READ_ONLY;
  // The key stores certificates only; key pairs are made on it.
  if (*objectClass != CKO_CERTIFICATE) return CKR_TEMPLATE_INCONSISTENT;
  return WriteCertificate(tmpl, count, *object);
}

QELT_P11_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                                   CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  LOCKED();
  SESSION(handle);
  (void)session;
  return CKR_FUNCTION_NOT_SUPPORTED;
}

QELT_P11_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE objectHandle) {
  LOCKED();
  SESSION(handle);
  (void)session;
  Object *object = nullptr;
  // A private object cannot be destroyed without a login: FindObject reports it as missing.
  if (CK_RV rv = FindObject(objectHandle, object)) return rv;
  // The key has no operation that removes a certificate or key pair.
  if (object->token) return CKR_ACTION_PROHIBITED;
  EraseObject(s.objects.find(objectHandle));
  return CKR_OK;
}

QELT_P11_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE objectHandle,
                                      CK_ULONG_PTR size) {
  LOCKED();
  SESSION(handle);
  (void)session;
  if (size == nullptr) return CKR_ARGUMENTS_BAD;
  Object *object = nullptr;
  if (CK_RV rv = FindObject(objectHandle, object)) return rv;
  // The sum of the attribute values' bytes, an approximate size that does not count types or
  // bookkeeping.
  CK_ULONG total = 0;
  for (const auto &entry : object->attributes) total += entry.second.size();
  *size = total;
  return CKR_OK;
}

QELT_P11_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE objectHandle,
                                          CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  LOCKED();
  SESSION(handle);
  (void)session;
  if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
  Object *object = nullptr;
  if (CK_RV rv = FindObject(objectHandle, object)) return rv;
  CK_RV result = CKR_OK;
  // One bad attribute does not stop the loop: the rest are still filled in, as PKCS #11 asks, and
  // the return value tells of the problem.
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE &a = tmpl[i];
    const Bytes *value = object->Find(a.type);
    if (value == nullptr) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      // Sensitive overrides an earlier error; the other errors are recorded only when none has
      // been yet. An unknown type followed by a sensitive one thus returns
      // CKR_ATTRIBUTE_SENSITIVE.
      if (object->IsSensitive(a.type)) {
        result = CKR_ATTRIBUTE_SENSITIVE;
      } else if (result == CKR_OK) {
        result = CKR_ATTRIBUTE_TYPE_INVALID;
      }
      continue;
    }
    // A null pointer asks for the length; applications usually call once this way and again with
    // buffers.
    if (a.pValue == nullptr) {
      a.ulValueLen = value->size();
    } else if (a.ulValueLen < value->size()) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      if (result == CKR_OK) result = CKR_BUFFER_TOO_SMALL;
    } else {
      if (!value->empty()) memcpy(a.pValue, value->data(), value->size());
      a.ulValueLen = value->size();
    }
  }
  return result;
}

QELT_P11_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE objectHandle,
                                          CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  LOCKED();
  SESSION(handle);
  (void)session;
  if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
  Object *object = nullptr;
  if (CK_RV rv = FindObject(objectHandle, object)) return rv;
  if (object->token) return CKR_ACTION_PROHIBITED;
  // All attributes are checked before the first is changed, so a refused template leaves the
  // object untouched. Class, token and private are fixed because visibility and lifetime depend on
  // them.
  for (CK_ULONG i = 0; i < count; ++i) {
    if (tmpl[i].type == CKA_CLASS || tmpl[i].type == CKA_TOKEN || tmpl[i].type == CKA_PRIVATE)
      return CKR_ATTRIBUTE_READ_ONLY;
    if (tmpl[i].pValue == nullptr && tmpl[i].ulValueLen != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  for (CK_ULONG i = 0; i < count; ++i) {
    const uint8_t *p = static_cast<const uint8_t *>(tmpl[i].pValue);
    object->attributes[tmpl[i].type] = p != nullptr ? Bytes(p, p + tmpl[i].ulValueLen) : Bytes{};
  }
  return CKR_OK;
}

QELT_P11_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR tmpl,
                                        CK_ULONG count) {
  LOCKED();
  SESSION(handle);
  if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
  if (session->finding) return CKR_OPERATION_ACTIVE;
  session->found.clear();
  // The matches are collected now, so objects created later do not join a running search. Private
  // objects are left out without a login, and an empty template matches all that is visible.
  for (const auto &entry : s.objects) {
    if (Visible(entry.second) && entry.second.Matches(tmpl, count))
      session->found.push_back(entry.first);
  }
  session->foundNext = 0;
  session->finding = true;
  return CKR_OK;
}

QELT_P11_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects,
                                    CK_ULONG maxCount, CK_ULONG_PTR count) {
  LOCKED();
  SESSION(handle);
  if (!session->finding) return CKR_OPERATION_NOT_INITIALIZED;
  if ((objects == nullptr && maxCount != 0) || count == nullptr) return CKR_ARGUMENTS_BAD;
  CK_ULONG n = 0;
  // The position is kept between calls: five matches fetched two at a time give 2, 2, 1 and then
  // 0, which tells the application that it has them all.
  while (n < maxCount && session->foundNext < session->found.size()) {
    const CK_OBJECT_HANDLE h = session->found[session->foundNext++];
    // An object gone since the search began is left out.
    if (s.objects.count(h) != 0) objects[n++] = h;
  }
  *count = n;
  return CKR_OK;
}

QELT_P11_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE handle) {
  LOCKED();
  SESSION(handle);
  if (!session->finding) return CKR_OPERATION_NOT_INITIALIZED;
  // Required before the next C_FindObjectsInit, which refuses while a search is open.
  session->finding = false;
  session->found.clear();
  return CKR_OK;
}

// --- encryption and decryption -----------------------------------------------------

namespace {

// A key object of the class for the operation; its public half.
CK_RV KeyFor(CK_OBJECT_HANDLE handle, bool privateKey, CK_ATTRIBUTE_TYPE usage, Operation &op) {
  // Looks the handle up without FindObject, so that a private key used before login gives
  // CKR_USER_NOT_LOGGED_IN and not an invalid handle.
  const auto it = S().objects.find(handle);
  if (it == S().objects.end()) return CKR_KEY_HANDLE_INVALID;
  if (!Visible(it->second)) return CKR_USER_NOT_LOGGED_IN;
  Object *object = &it->second;
  const bool isPrivateKey = object->objectClass == CKO_PRIVATE_KEY;
  // Signing and decrypting insist on a private key object; verifying and encrypting take either
  // kind.
  if (privateKey ? !isPrivateKey : (object->objectClass != CKO_PUBLIC_KEY && !isPrivateKey))
    return CKR_KEY_TYPE_INCONSISTENT;
  // A key object without a type is let through; only a type that is present and not RSA is
  // refused.
  if (const Bytes *type = object->Find(CKA_KEY_TYPE)) {
    if (type->size() != sizeof(CK_ULONG) ||
        memcmp(type->data(), &UlongBytes(CKK_RSA)[0], sizeof(CK_ULONG)) != 0)
      return CKR_KEY_TYPE_INCONSISTENT;
  }
  // Private keys verify and encrypt with their public half; flags absent
  // from an application's session object default to allowed.
  const bool ownUse = privateKey == isPrivateKey;
  // A usage flag is consulted only when the object is of the operation's own kind. Verifying with
  // a private key handle thus does not fail over a CKA_VERIFY flag that means nothing on a private
  // key.
  if (const Bytes *allowed = object->Find(usage); allowed != nullptr && ownUse) {
    if (allowed->size() != 1 || (*allowed)[0] == CK_FALSE) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  }
  op.certNo = object->certNo;
  op.publicKey = RsaFromObject(*object);
  if (privateKey) {
    // Private-key work is done on the key itself, so the object must stand for one of its
    // certificate numbers.
    if (!object->token) return CKR_KEY_HANDLE_INVALID;
    if (!S().userLoggedIn) return CKR_USER_NOT_LOGGED_IN;
  } else if (!op.publicKey) {
    // Family M before its certificate: the public key is not known here.
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
  }
  return CKR_OK;
}

CK_RV InitWithKey(Operation &op, CK_MECHANISM_PTR mechanism, CK_FLAGS needed, CK_OBJECT_HANDLE key,
                  bool privateKey, CK_ATTRIBUTE_TYPE usage) {
  if (CK_RV rv = StartOperation(op, mechanism, needed)) return rv;
  // StartOperation has already set active, so without this reset a refused key would leave the
  // operation open and the next init would get CKR_OPERATION_ACTIVE.
  if (CK_RV rv = KeyFor(key, privateKey, usage, op)) {
    op.Reset();
    return rv;
  }
  return CKR_OK;
}

}  // namespace

QELT_P11_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                                    CK_OBJECT_HANDLE key) {
  LOCKED();
  SESSION(handle);
  // The hashing mechanisms do not encrypt. A null mechanism is left for StartOperation to refuse.
  if (mechanism != nullptr && mechanism->mechanism != CKM_RSA_PKCS) return CKR_MECHANISM_INVALID;
  return InitWithKey(session->encrypt, mechanism, CKF_ENCRYPT, key, false, CKA_ENCRYPT);
}

QELT_P11_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG dataLength,
                                CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  LOCKED();
  SESSION(handle);
  // Encryption runs in the module with the public half and does not contact the key, so it needs
  // no login.
  Operation &op = session->encrypt;
  if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
  if ((data == nullptr && dataLength != 0) || outLength == nullptr) {
    op.Reset();
    return CKR_ARGUMENTS_BAD;
  }
  // KeyFor lets no encryption start without a public key, so it is present here.
  const CK_ULONG size = op.publicKey->modulus.size();
  if (out == nullptr) {
    *outLength = size;
    return CKR_OK;
  }
  if (*outLength < size) {
    *outLength = size;
    return CKR_BUFFER_TOO_SMALL;
  }
  // Copied because Reset destroys it. From here the operation ends whatever the outcome.
  const RsaPublic key = *op.publicKey;
  op.Reset();
  // The padding needs 11 bytes, so a 2048-bit key (256 bytes) takes at most 245 bytes of data.
  if (dataLength + 11 > size) return CKR_DATA_LEN_RANGE;
  const std::optional<Bytes> cipher = EncryptPkcs1(key, data, dataLength);
  if (!cipher) return CKR_FUNCTION_FAILED;
  memcpy(out, cipher->data(), cipher->size());
  *outLength = cipher->size();
  return CKR_OK;
}

QELT_P11_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                      CK_ULONG_PTR) {
  LOCKED();
  SESSION(handle);
  // CKM_RSA_PKCS is single-part only.
  if (!session->encrypt.active) return CKR_OPERATION_NOT_INITIALIZED;
  // The attempt ends the operation, so the application has to call C_EncryptInit again before
  // C_Encrypt.
  session->encrypt.Reset();
  return CKR_FUNCTION_NOT_SUPPORTED;
}

QELT_P11_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG_PTR) {
  LOCKED();
  SESSION(handle);
  if (!session->encrypt.active) return CKR_OPERATION_NOT_INITIALIZED;
  session->encrypt.Reset();
  return CKR_FUNCTION_NOT_SUPPORTED;
}

QELT_P11_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                                    CK_OBJECT_HANDLE key) {
  LOCKED();
  SESSION(handle);
  if (mechanism != nullptr && mechanism->mechanism != CKM_RSA_PKCS) return CKR_MECHANISM_INVALID;
  return InitWithKey(session->decrypt, mechanism, CKF_DECRYPT, key, true, CKA_DECRYPT);
}

QELT_P11_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE handle, CK_BYTE_PTR in, CK_ULONG inLength,
                                CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  LOCKED();
  SESSION(handle);
  Operation &op = session->decrypt;
  if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
  if (in == nullptr || outLength == nullptr) {
    op.Reset();
    return CKR_ARGUMENTS_BAD;
  }
  // An RSA ciphertext is as long as the modulus. When the modulus is unknown the length goes to
  // the key unchecked.
  if (op.publicKey && inLength != op.publicKey->modulus.size()) {
    op.Reset();
    return CKR_ENCRYPTED_DATA_LEN_RANGE;
  }
  if (!op.haveResult) {
    // Answers a length query with an upper bound and without using the key; the true length is
    // known only after decrypting.
    if (out == nullptr) {
      *outLength = ModulusBytes(op);
      return CKR_OK;
    }
    // The key decrypts once and the plaintext stays in op.result until it has been delivered.
    const uint32_t c = s.key.Decrypt(op.certNo, in, inLength, op.result);
    if (c != code::kOk) {
      op.Reset();
      return RvOf(c, CKR_ENCRYPTED_DATA_INVALID, CKR_ENCRYPTED_DATA_LEN_RANGE);
    }
    op.haveResult = true;
  }
  // The exact length is known now. If 32 bytes came out and the buffer holds 16, the caller is
  // told 32, and its next call copies from op.result without a second decryption on the key.
  if (out == nullptr || *outLength < op.result.size()) {
    *outLength = op.result.size();
    return out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  }
  if (!op.result.empty()) memcpy(out, op.result.data(), op.result.size());
  *outLength = op.result.size();
  // Delivery ends the operation and clears the kept plaintext.
  op.Reset();
  return CKR_OK;
}

QELT_P11_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                      CK_ULONG_PTR) {
  LOCKED();
  SESSION(handle);
  if (!session->decrypt.active) return CKR_OPERATION_NOT_INITIALIZED;
  session->decrypt.Reset();
  return CKR_FUNCTION_NOT_SUPPORTED;
}

QELT_P11_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG_PTR) {
  LOCKED();
  SESSION(handle);
  if (!session->decrypt.active) return CKR_OPERATION_NOT_INITIALIZED;
  session->decrypt.Reset();
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// --- digests: none offered ---------------------------------------------------------

QELT_P11_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR) {
  LOCKED();
  SESSION(handle);
  (void)session;
  // No digest can be started, so the other digest calls answer that none is initialised.
  return CKR_MECHANISM_INVALID;
}

QELT_P11_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                               CK_ULONG_PTR) {
  LOCKED();
  SESSION(handle);
  (void)session;
  return CKR_OPERATION_NOT_INITIALIZED;
}

QELT_P11_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG) {
  LOCKED();
  SESSION(handle);
  (void)session;
  return CKR_OPERATION_NOT_INITIALIZED;
}

QELT_P11_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE) {
  LOCKED();
  SESSION(handle);
  (void)session;
  return CKR_OPERATION_NOT_INITIALIZED;
}

QELT_P11_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG_PTR) {
  LOCKED();
  SESSION(handle);
  (void)session;
  return CKR_OPERATION_NOT_INITIALIZED;
}

// --- signatures ------------------------------------------------------------------------

QELT_P11_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                                 CK_OBJECT_HANDLE key) {
  LOCKED();
  SESSION(handle);
  return InitWithKey(session->sign, mechanism, CKF_SIGN, key, true, CKA_SIGN);
}

QELT_P11_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG dataLength,
                             CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength) {
  LOCKED();
  SESSION(handle);
  Operation &op = session->sign;
  if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
  if (data == nullptr && dataLength != 0) {
    op.Reset();
    return CKR_ARGUMENTS_BAD;
  }
  if (signatureLength == nullptr) {
    op.Reset();
    return CKR_ARGUMENTS_BAD;
  }
  // A length query, or a buffer too small, leaves the data to the call that
  // signs: nothing is hashed yet.
  if (signature == nullptr || *signatureLength < ModulusBytes(op))
    return FinishSign(*session, signature, signatureLength);
  // Reached only with a buffer of sufficient size, so the data enters the digest once. FinishSign
  // then repeats the size checks, which pass.
  if (CK_RV rv = Update(op, data, dataLength)) return rv;
  return FinishSign(*session, signature, signatureLength);
}

QELT_P11_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG length) {
  LOCKED();
  SESSION(handle);
  // Hashing mechanisms digest each part here; CKM_RSA_PKCS gathers the parts, and FinishSign tests
  // the total length.
  return Update(session->sign, part, length);
}

QELT_P11_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR signature,
                                  CK_ULONG_PTR signatureLength) {
  LOCKED();
  SESSION(handle);
  // A call with a null signature may come first to learn the size; the digest stays open for the
  // call that follows.
  return FinishSign(*session, signature, signatureLength);
}

QELT_P11_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR,
                                        CK_OBJECT_HANDLE) {
  LOCKED();
  SESSION(handle);
  (void)session;
  return CKR_MECHANISM_INVALID;
}

QELT_P11_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                    CK_ULONG_PTR) {
  LOCKED();
  SESSION(handle);
  (void)session;
  return CKR_OPERATION_NOT_INITIALIZED;
}

QELT_P11_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                                   CK_OBJECT_HANDLE key) {
  LOCKED();
  SESSION(handle);
  // The false argument allows a private key object as well, whose public half then does the check.
  return InitWithKey(session->verify, mechanism, CKF_VERIFY, key, false, CKA_VERIFY);
}

QELT_P11_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG dataLength,
                               CK_BYTE_PTR signature, CK_ULONG signatureLength) {
  LOCKED();
  SESSION(handle);
  if (data == nullptr && dataLength != 0) {
    session->verify.Reset();
    return CKR_ARGUMENTS_BAD;
  }
  // Also catches a verification that was never started, since Update returns
  // CKR_OPERATION_NOT_INITIALIZED for it.
  if (CK_RV rv = Update(session->verify, data, dataLength)) return rv;
  return FinishVerify(session->verify, signature, signatureLength);
}

QELT_P11_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG length) {
  LOCKED();
  SESSION(handle);
  return Update(session->verify, part, length);
}

QELT_P11_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR signature,
                                    CK_ULONG signatureLength) {
  LOCKED();
  SESSION(handle);
  return FinishVerify(session->verify, signature, signatureLength);
}

QELT_P11_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR,
                                          CK_OBJECT_HANDLE) {
  LOCKED();
  SESSION(handle);
  (void)session;
  return CKR_MECHANISM_INVALID;
}

QELT_P11_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                      CK_ULONG_PTR) {
  LOCKED();
  SESSION(handle);
  (void)session;
  return CKR_OPERATION_NOT_INITIALIZED;
}

// --- dual-function operations: not offered ------------------------------------------

#define QELT_P11_NO_DUAL(name)                                                             \
  QELT_P11_EXPORT CK_RV name(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, \
                             CK_ULONG_PTR) {                                               \
    LOCKED();                                                                              \
    SESSION(handle);                                                                       \
    (void)session;                                                                         \
    return CKR_FUNCTION_NOT_SUPPORTED;                                                     \
  }
// Each line expands to an entry point that still checks the module and the session, so a bad
// handle gets its own error before the refusal.
QELT_P11_NO_DUAL(C_DigestEncryptUpdate)
QELT_P11_NO_DUAL(C_DecryptDigestUpdate)
QELT_P11_NO_DUAL(C_SignEncryptUpdate)
QELT_P11_NO_DUAL(C_DecryptVerifyUpdate)

// --- keys ----------------------------------------------------------------------------

QELT_P11_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR,
                                    CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  LOCKED();
  SESSION(handle);
  (void)session;
  return CKR_MECHANISM_INVALID;
}

QELT_P11_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                                        CK_ATTRIBUTE_PTR publicTemplate, CK_ULONG publicCount,
                                        CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                                        CK_OBJECT_HANDLE_PTR publicKey,
                                        CK_OBJECT_HANDLE_PTR privateKey) {
  LOCKED();
  SESSION(handle);
  // Generates an RSA pair on the key. The checks on arguments, session, login and templates all
  // come first, because generation changes the key and cannot be undone.
  if (mechanism == nullptr || publicKey == nullptr || privateKey == nullptr ||
      (publicTemplate == nullptr && publicCount != 0) ||
      (privateTemplate == nullptr && privateCount != 0))
    return CKR_ARGUMENTS_BAD;
  if (mechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
  if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0)
    return CKR_MECHANISM_PARAM_INVALID;
  if (!session->readWrite()) return CKR_SESSION_READ_ONLY;
  if (!s.userLoggedIn) return CKR_USER_NOT_LOGGED_IN;
  // Key pairs live on the key only.
  if (CK_RV rv = CheckTokenTrue(publicTemplate, publicCount)) return rv;
  if (CK_RV rv = CheckTokenTrue(privateTemplate, privateCount)) return rv;
  const CK_ATTRIBUTE *bitsAttribute = FindAttribute(publicTemplate, publicCount, CKA_MODULUS_BITS);
  // The modulus size has no default; the public template must give it.
  if (bitsAttribute == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  const std::optional<CK_ULONG> bits = UlongOf(*bitsAttribute);
  if (!bits) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (*bits != 1024 && *bits != 2048) return CKR_KEY_SIZE_RANGE;
  if (const CK_ATTRIBUTE *e = FindAttribute(publicTemplate, publicCount, CKA_PUBLIC_EXPONENT)) {
    if (e->pValue == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
    const uint8_t *p = static_cast<const uint8_t *>(e->pValue);
    // Leading zeros are skipped so that 00 01 00 01 equals 01 00 01, which is 65537. That is the
    // one exponent accepted; the template may also leave it out.
    CK_ULONG i = 0;
    while (i < e->ulValueLen && p[i] == 0) ++i;
    const Bytes exponent(p + i, p + e->ulValueLen);
    if (exponent != Bytes{0x01, 0x00, 0x01}) return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  for (CK_ATTRIBUTE_TYPE type : {CKA_SENSITIVE, CKA_EXTRACTABLE}) {
    if (const CK_ATTRIBUTE *a = FindAttribute(privateTemplate, privateCount, type)) {
      const std::optional<bool> value = BoolOf(*a);
      // A template may leave these out, but cannot ask for a private key that is readable:
      // sensitive must be true and extractable false.
      if (!value || *value != (type == CKA_SENSITIVE)) return CKR_TEMPLATE_INCONSISTENT;
    }
  }
  int fromPublic = 0;
  int fromPrivate = 0;
  if (CK_RV rv = CertNoFromId(publicTemplate, publicCount, fromPublic)) return rv;
  if (CK_RV rv = CertNoFromId(privateTemplate, privateCount, fromPrivate)) return rv;
  // An id in one template is enough; with two they must agree, since both halves share one
  // certificate number.
  if (fromPublic != 0 && fromPrivate != 0 && fromPublic != fromPrivate)
    return CKR_TEMPLATE_INCONSISTENT;
  int number = fromPublic != 0 ? fromPublic : fromPrivate;
  // Without an id: the first certificate number holding nothing.
  for (int n = 1; n <= kCertSlots && number == 0; ++n) {
    // A number with a lone certificate is passed over as well, since a new pair would not match
    // it.
    if (HandleOf(n, CKO_CERTIFICATE) == CK_INVALID_HANDLE &&
        HandleOf(n, CKO_PRIVATE_KEY) == CK_INVALID_HANDLE)
      number = n;
  }
  // All eight numbers are in use and none was named.
  if (number == 0) return CKR_DEVICE_MEMORY;
  const uint32_t c = s.key.GenerateKey(number, static_cast<int>(*bits));
  if (c != code::kOk) return RvOf(c, CKR_FUNCTION_FAILED, CKR_KEY_SIZE_RANGE);
  // Set before LoadSlot, which for family M relies on it to show a pair that has no certificate
  // yet.
  s.generated[number] = true;
  if (const uint32_t lost = LoadSlot(number)) return RvOf(lost);
  *publicKey = HandleOf(number, CKO_PUBLIC_KEY);
  *privateKey = HandleOf(number, CKO_PRIVATE_KEY);
  // The key reported success, but the pair could not be read back into objects.
  return (*publicKey == CK_INVALID_HANDLE || *privateKey == CK_INVALID_HANDLE) ? CKR_DEVICE_ERROR
                                                                               : CKR_OK;
}

QELT_P11_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                                CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  LOCKED();
  SESSION(handle);
  (void)session;
  return CKR_MECHANISM_INVALID;
}

QELT_P11_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                                  CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG,
                                  CK_OBJECT_HANDLE_PTR) {
  LOCKED();
  SESSION(handle);
  (void)session;
  return CKR_MECHANISM_INVALID;
}

QELT_P11_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                                  CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  LOCKED();
  SESSION(handle);
  (void)session;
  return CKR_MECHANISM_INVALID;
}

// --- random ----------------------------------------------------------------------------

QELT_P11_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG) {
  LOCKED();
  SESSION(handle);
  (void)session;
  // Keys with a random generator take no outside seed; the two codes tell that apart from having
  // no generator at all.
  return s.key.HasRandom() ? CKR_RANDOM_SEED_NOT_SUPPORTED : CKR_RANDOM_NO_RNG;
}

QELT_P11_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG length) {
  LOCKED();
  SESSION(handle);
  (void)session;
  if (out == nullptr && length != 0) return CKR_ARGUMENTS_BAD;
  // Checked here to give the proper answer; KeyLink::Random would report a missing generator as an
  // invalid parameter.
  if (!s.key.HasRandom()) return CKR_RANDOM_NO_RNG;
  return RvOf(s.key.Random(out, length));
}

// --- legacy parallel functions ---------------------------------------------------------

QELT_P11_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE handle) {
  LOCKED();
  SESSION(handle);
  (void)session;
  return CKR_FUNCTION_NOT_PARALLEL;
}

QELT_P11_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE handle) {
  LOCKED();
  SESSION(handle);
  (void)session;
  return CKR_FUNCTION_NOT_PARALLEL;
}

// --- the function list -------------------------------------------------------------------

namespace {

// Filled by position, so the order must stay that of CK_FUNCTION_LIST in the PKCS #11 header: two
// entries of the same signature swapped would compile and misroute calls. It stands last because
// it needs each function declared.
CK_FUNCTION_LIST kFunctions = {
    {2, 40},
    C_Initialize,
    C_Finalize,
    C_GetInfo,
    C_GetFunctionList,
    C_GetSlotList,
    C_GetSlotInfo,
    C_GetTokenInfo,
    C_GetMechanismList,
    C_GetMechanismInfo,
    C_InitToken,
    C_InitPIN,
    C_SetPIN,
    C_OpenSession,
    C_CloseSession,
    C_CloseAllSessions,
    C_GetSessionInfo,
    C_GetOperationState,
    C_SetOperationState,
    C_Login,
    C_Logout,
    C_CreateObject,
    C_CopyObject,
    C_DestroyObject,
    C_GetObjectSize,
    C_GetAttributeValue,
    C_SetAttributeValue,
    C_FindObjectsInit,
    C_FindObjects,
    C_FindObjectsFinal,
    C_EncryptInit,
    C_Encrypt,
    C_EncryptUpdate,
    C_EncryptFinal,
    C_DecryptInit,
    C_Decrypt,
    C_DecryptUpdate,
    C_DecryptFinal,
    C_DigestInit,
    C_Digest,
    C_DigestUpdate,
    C_DigestKey,
    C_DigestFinal,
    C_SignInit,
    C_Sign,
    C_SignUpdate,
    C_SignFinal,
    C_SignRecoverInit,
    C_SignRecover,
    C_VerifyInit,
    C_Verify,
    C_VerifyUpdate,
    C_VerifyFinal,
    C_VerifyRecoverInit,
    C_VerifyRecover,
    C_DigestEncryptUpdate,
    C_DecryptDigestUpdate,
    C_SignEncryptUpdate,
    C_DecryptVerifyUpdate,
    C_GenerateKey,
    C_GenerateKeyPair,
    C_WrapKey,
    C_UnwrapKey,
    C_DeriveKey,
    C_SeedRandom,
    C_GenerateRandom,
    C_GetFunctionStatus,
    C_CancelFunction,
    C_WaitForSlotEvent,
};

}  // namespace

// Takes no lock and needs no initialisation, since an application calls it first to find
// C_Initialize. The table is the module's own and is not to be freed.
QELT_P11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  *list = &kFunctions;
  return CKR_OK;
}
