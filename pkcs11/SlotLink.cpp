// The slot and its link to the key: initialisation, the token as the key
// tells it, hot-plug, the slot and mechanism lists, the function list.
#include <openssl/evp.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ModuleState.h"

namespace qelt_p11 {
namespace {

// Limits in bits that C_GetMechanismInfo reports for rows without CKF_DIGEST; rows with that flag
// report 0 for both.
constexpr CK_ULONG kMinKeyBits = 1024;
constexpr CK_ULONG kMaxKeyBits = 2048;
// Pause between two turns of a blocking C_WaitForSlotEvent. It sets how long a plug, a pull or a
// C_Finalize can go unnoticed by a waiting thread.
const std::chrono::milliseconds kPollInterval(100);

bool KeyGone(uint32_t c) { return c == code::kRemoved || c == code::kNoKey; }

// Makes a container name fit to be a token label: one byte out for each byte in, cut at 32, the
// size of the label field. Trailing spaces go last, so a name of spaces alone comes back empty and
// TokenArrived falls back to its fixed label. Team:Alpha becomes Team-Alpha; a two-byte UTF-8
// character becomes two question marks.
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

// The token's label, and its serial number: the first 8 bytes of SHA-256
// over what the key tells of itself, the same each time the same key is
// bound.
void TokenArrived(KeyLock &key) {
  const Family family = key.link().family();
  std::string label;
  std::string identity = std::string("QELT ") + FamilyLetter(family);
  if (family == Family::kM) {
    const std::optional<std::string> name = key.link().ContainerName();
    if (name) {
      // The label takes the cleaned name but the identity takes the raw one, so A:B and A-B look
      // alike as labels and still hash different bytes. The zero byte keeps a key with an empty
      // name apart from a key with no name.
      label = SafeLabel(*name);
      identity += '\0';
      identity += *name;
    }
    if (label.empty()) label = "QELT family M";
  } else {
    const int slot = key.link().FirstSlot();
    label = std::string("QELT family ") + FamilyLetter(family);
    if (slot != 0) label += " USB" + std::to_string(slot);
    identity += '\0';
    identity += std::to_string(slot);
  }
  unsigned char digest[32];
  EVP_Digest(identity.data(), identity.size(), digest, nullptr, EVP_sha256(), nullptr);
  {
    // The key has answered by now, so the state is locked just for the copy. The block ends before
    // LoadToken, whose LoadSlot takes a StateLock of its own for each number.
    StateLock state;
    state->present = true;
    state->event = true;
    state->family = family;
    Pad(reinterpret_cast<CK_UTF8CHAR *>(state->label), sizeof state->label, label);
    static const char kHex[] = "0123456789ABCDEF";
    // Eight digest bytes fill sixteen characters, high half first and with no terminator: 0xA7 is
    // written as A, then 7.
    for (int i = 0; i < 8; ++i) {
      state->serial[2 * i] = kHex[digest[i] >> 4];
      state->serial[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
  }
  if (!LoadToken(key)) TokenLost(key);
}

// Writes the attributes an application set over those built from the key. LoadSlot calls it once
// the object is complete, so the application's value wins and lasts through a reload of the
// number.
void ApplySet(Object &object, const std::map<CK_ATTRIBUTE_TYPE, Bytes> &set) {
  for (const auto &entry : set) object.attributes[entry.first] = entry.second;
}

}  // namespace

// Drops the connection and then what the state holds of the token. It serves a pulled key as well
// as a wanted end, in C_Finalize and in a forked child's C_Initialize. The caller already owns the
// key through its KeyLock; the StateLock is taken here.
void TokenLost(KeyLock &key) {
  key.link().Release();
  StateLock state;
  ForgetToken(state);
}

// Reads one certificate number from the key and rebuilds its token objects to match. The questions
// to the key come first and the state is locked afterwards, so a slow key does not hold up calls
// that need the state alone. Returns 0 also for an empty or unreadable number; a nonzero result
// means that the key is gone and that this call changed no objects.
uint32_t LoadSlot(KeyLock &key, int number) {
  KeyLink &link = key.link();
  Bytes der;
  bool selected = false;
  uint32_t c = link.ReadCert(number, der, &selected);
  if (KeyGone(c)) return c;
  const bool haveCert = c == code::kOk && !der.empty();
  std::optional<RsaPublic> publicKey;
  size_t modulusBytes = 0;
  bool keyPair = false;
  // For family M the public key comes out of the certificate, and the probe tells whether a pair
  // exists and how long its modulus is. For the other families the pair counts as present when its
  // public key was read and parsed.
  if (link.family() == Family::kM) {
    if (haveCert) publicKey = RsaFromCertificate(der);
    // Asked of the key, so that every process sees the same pairs.
    c = link.ProbeKeyPair(number, modulusBytes, selected);
    if (KeyGone(c)) return c;
    keyPair = c == code::kOk;
  } else {
    Bytes spki;
    c = link.PublicKey(number, spki, selected);
    if (KeyGone(c)) return c;
    if (c == code::kOk) publicKey = RsaFromSpki(spki);
    keyPair = publicKey.has_value();
  }

  StateLock state;
  NumberState &ns = state->numbers[number];
  // A certificate makes its pair one the application keeps.
  if (haveCert) {
    ns.released = false;
    ns.publicHidden = false;
  }
  // The key may still answer for a released pair, so the flag has to overrule what was read, or
  // the dropped objects would return with the next load.
  if (ns.released) keyPair = false;
  const Bytes subject = haveCert ? CertificateSubject(der) : Bytes{};
  if (haveCert) {
    Object cert = CertificateObject(number, der);
    ApplySet(cert, ns.set[0]);
    PutTokenObject(state, std::move(cert));
  } else {
    DropTokenObject(state, number, CKO_CERTIFICATE);
  }
  if (!keyPair) {
    DropTokenObject(state, number, CKO_PUBLIC_KEY);
    DropTokenObject(state, number, CKO_PRIVATE_KEY);
    return 0;
  }
  Object pub = PublicKeyObject(number, publicKey, subject);
  Object priv = PrivateKeyObject(number, publicKey, subject);
  // Without a certificate a family M pair has no modulus to show, but its size is known: 128 bytes
  // give CKA_MODULUS_BITS 1024.
  if (!publicKey && modulusBytes != 0) {
    pub.SetUlong(CKA_MODULUS_BITS, modulusBytes * 8);
    priv.SetUlong(CKA_MODULUS_BITS, modulusBytes * 8);
  }
  const bool destroyable = ns.madeHere && !haveCert;
  pub.SetBool(CKA_DESTROYABLE, destroyable);
  priv.SetBool(CKA_DESTROYABLE, destroyable);
  ApplySet(pub, ns.set[1]);
  ApplySet(priv, ns.set[2]);
  if (ns.publicHidden) {
    DropTokenObject(state, number, CKO_PUBLIC_KEY);
  } else {
    PutTokenObject(state, std::move(pub));
  }
  PutTokenObject(state, std::move(priv));
  return 0;
}

// Loads the numbers from 1 to kCertSlots and stops at the first sign that the key is gone. On
// false the numbers before it are already in the state, so the caller has to clear them with
// TokenLost.
bool LoadToken(KeyLock &key) {
  for (int n = 1; n <= kCertSlots; ++n) {
    if (LoadSlot(key, n) != 0) return false;
  }
  return true;
}

// A bound key is only asked a question that leaves its login and
// certificate number alone.
void Poll(KeyLock &key) {
  bool present = false;
  {
    StateLock state;
    if (!state->initialized) return;
    present = state->present;
  }
  if (present) {
    if (key.link().StillThere()) return;
    TokenLost(key);
  }
  // Reached with no token, or right after one was lost, so a key swapped for another between two
  // polls is dropped and replaced in a single call.
  if (key.link().Bind()) TokenArrived(key);
}

// Skips the poll when another thread is using the key, so a plain slot query does not wait for a
// signature or a key generation. The caller then answers from the state as it was last seen.
void PollIfFree() {
  KeyLock key(std::try_to_lock);
  if (key.held()) Poll(key);
}

// Turns a key's code into the result of a PKCS #11 call. Invalid data and invalid parameter mean
// different things to different calls, so the caller names the results for them. If the key is
// gone, its token is dropped here before the result is returned.
CK_RV RvOf(KeyLock &key, uint32_t c, CK_RV invalidData, CK_RV invalidParameter) {
  switch (c) {
    case code::kOk:
      return CKR_OK;
    case code::kRemoved:
    case code::kNoKey:
      TokenLost(key);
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
      // An unlisted code may be the first sign of a pull, so the key is asked before the function
      // is said to have failed.
      if (!key.link().StillThere()) {
        TokenLost(key);
        return CKR_DEVICE_REMOVED;
      }
      return CKR_FUNCTION_FAILED;
  }
}

}  // namespace qelt_p11

using namespace qelt_p11;

// --- general -------------------------------------------------------------------

QELT_P11_EXPORT CK_RV C_Initialize(CK_VOID_PTR initArgs) noexcept {
  return Guarded([&]() -> CK_RV {
    WatchForks();
    if (initArgs != nullptr) {
      const CK_C_INITIALIZE_ARGS *args = static_cast<const CK_C_INITIALIZE_ARGS *>(initArgs);
      if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
      // Each comparison counts as 0 or 1: the four callbacks come together or not at all, so a sum
      // of 1 to 3 is refused.
      const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                        (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
      if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
      // The module's own locks are OS locks: callbacks are fine beside
      // them, but they cannot use callbacks alone.
      if (given == 4 && (args->flags & CKF_OS_LOCKING_OK) == 0) return CKR_CANT_LOCK;
    }
    KeyLock key;
    bool forked = false;
    {
      StateLock state;
      if (state->initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
      forked = state->pid != 0 && state->pid != getpid();
    }
    if (forked) {
      // A forked child: forget the parent's sessions and make a connection
      // of its own.
      TokenLost(key);
      StateLock state;
      state->sessions.clear();
    }
    {
      StateLock state;
      state->pid = getpid();
      // Set before Poll, which returns at once while the module is not initialised. The new
      // initCount ends waits that began under an earlier initialisation.
      state->initialized = true;
      ++state->initCount;
      state->event = false;
    }
    Poll(key);
    StateLock state;
    // TokenArrived raised the event for the key found just now; a key present from the start is
    // not a change to report.
    state->event = false;
    return CKR_OK;
  });
}

QELT_P11_EXPORT CK_RV C_Finalize(CK_VOID_PTR reserved) noexcept {
  return Guarded([&]() -> CK_RV {
    if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
    KeyLock key;
    {
      StateLock state;
      if (CK_RV rv = state.Initialized()) return rv;
    }
    TokenLost(key);
    StateLock state;
    state->sessions.clear();
    state->event = false;
    state->initialized = false;
    // A waiter that sleeps through this call and a following C_Initialize would find an
    // initialised module again; the changed count tells it that its own initialisation ended.
    ++state->initCount;
    return CKR_OK;
  });
}

QELT_P11_EXPORT CK_RV C_GetInfo(CK_INFO_PTR info) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    if (CK_RV rv = state.Initialized()) return rv;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    memset(info, 0, sizeof *info);
    info->cryptokiVersion.major = 2;
    info->cryptokiVersion.minor = 40;
    Pad(info->manufacturerID, sizeof info->manufacturerID, "QELTSCardCert");
    Pad(info->libraryDescription, sizeof info->libraryDescription, "QELT USB security keys");
    info->libraryVersion.major = 1;
    info->libraryVersion.minor = 0;
    return CKR_OK;
  });
}

// --- slot and token ----------------------------------------------------------

QELT_P11_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list,
                                    CK_ULONG_PTR count) noexcept {
  return Guarded([&]() -> CK_RV {
    {
      StateLock state;
      if (CK_RV rv = state.Initialized()) return rv;
      if (count == nullptr) return CKR_ARGUMENTS_BAD;
    }
    PollIfFree();
    StateLock state;
    // The module has one slot. It is listed with or without a key, unless the caller asks for
    // slots with a token: then n is 0 while no key is bound, and the list is left untouched.
    const CK_ULONG n = (tokenPresent == CK_FALSE || state->present) ? 1 : 0;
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
  });
}

QELT_P11_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) noexcept {
  return Guarded([&]() -> CK_RV {
    {
      StateLock state;
      if (CK_RV rv = state.Initialized()) return rv;
      if (slot != kSlot) return CKR_SLOT_ID_INVALID;
      if (info == nullptr) return CKR_ARGUMENTS_BAD;
    }
    PollIfFree();
    StateLock state;
    memset(info, 0, sizeof *info);
    Pad(info->slotDescription, sizeof info->slotDescription, "QELT USB security key");
    Pad(info->manufacturerID, sizeof info->manufacturerID, "QELTSCardCert");
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (state->present ? CKF_TOKEN_PRESENT : 0);
    info->hardwareVersion.major = 1;
    info->firmwareVersion.major = 1;
    return CKR_OK;
  });
}

QELT_P11_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) noexcept {
  return Guarded([&]() -> CK_RV {
    {
      StateLock state;
      if (CK_RV rv = state.Initialized()) return rv;
      if (slot != kSlot) return CKR_SLOT_ID_INVALID;
      if (info == nullptr) return CKR_ARGUMENTS_BAD;
    }
    PollIfFree();
    StateLock state;
    if (!state->present) return CKR_TOKEN_NOT_PRESENT;
    const Family family = state->family;
    memset(info, 0, sizeof *info);
    memcpy(info->label, state->label, sizeof info->label);
    Pad(info->manufacturerID, sizeof info->manufacturerID, "QELTSCardCert");
    Pad(info->model, sizeof info->model, std::string("family ") + FamilyLetter(family));
    memcpy(info->serialNumber, state->serial, sizeof info->serialNumber);
    CK_FLAGS flags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    if (family != Family::kM) flags |= CKF_RNG;
    // Without a known count of tries no PIN flag is set. With 0 left the PIN is locked, with 1
    // both the final-try and the low flag are set, and with 2 or more the low flag appears after a
    // failed PIN.
    if (state->triesLeft) {
      if (*state->triesLeft == 0) {
        flags |= CKF_USER_PIN_LOCKED;
      } else if (*state->triesLeft == 1) {
        flags |= CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW;
      } else if (state->pinFailed) {
        flags |= CKF_USER_PIN_COUNT_LOW;
      }
    }
    info->flags = flags;
    CK_ULONG all = 0;
    CK_ULONG rw = 0;
    for (const auto &entry : state->sessions) {
      // Sessions marked as removed can still be in the map, but they no longer count as open.
      if (entry.second.removed) continue;
      ++all;
      if (entry.second.readWrite()) ++rw;
    }
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulSessionCount = all;
    info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulRwSessionCount = rw;
    info->ulMaxPinLen = family == Family::kM ? 6 : 16;
    info->ulMinPinLen = 2;
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion.major = 1;
    info->firmwareVersion.major = 1;
    memset(info->utcTime, ' ', sizeof info->utcTime);
    return CKR_OK;
  });
}

// Waits by polling: a turn checks the initialisation, looks at the key, then takes a pending
// event. No lock is held during the sleep, so C_Finalize and other calls can run meanwhile.
QELT_P11_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot,
                                         CK_VOID_PTR reserved) noexcept {
  return Guarded([&]() -> CK_RV {
    if (slot == nullptr || reserved != nullptr) return CKR_ARGUMENTS_BAD;
    uint64_t initCount = 0;
    for (;;) {
      {
        StateLock state;
        if (!state->initialized || (initCount != 0 && initCount != state->initCount))
          return CKR_CRYPTOKI_NOT_INITIALIZED;
        initCount = state->initCount;
      }
      PollIfFree();
      {
        StateLock state;
        if (!state->initialized || initCount != state->initCount)
          return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (state->event) {
          // Taking the event clears it, so it goes to one caller; two changes before a call are
          // reported as one.
          state->event = false;
          *slot = kSlot;
          return CKR_OK;
        }
      }
      if ((flags & CKF_DONT_BLOCK) != 0) return CKR_NO_EVENT;
      std::this_thread::sleep_for(kPollInterval);
    }
  });
}

QELT_P11_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list,
                                         CK_ULONG_PTR count) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    if (CK_RV rv = state.Initialized()) return rv;
    if (slot != kSlot) return CKR_SLOT_ID_INVALID;
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_ULONG n = kMechanismCount;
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
  });
}

QELT_P11_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type,
                                         CK_MECHANISM_INFO_PTR info) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    if (CK_RV rv = state.Initialized()) return rv;
    if (slot != kSlot) return CKR_SLOT_ID_INVALID;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    const MechanismRow *row = Mechanism(type);
    if (row == nullptr) return CKR_MECHANISM_INVALID;
    const bool digestOnly = (row->flags & CKF_DIGEST) != 0;
    info->ulMinKeySize = digestOnly ? 0 : kMinKeyBits;
    info->ulMaxKeySize = digestOnly ? 0 : kMaxKeyBits;
    info->flags = row->flags;
    return CKR_OK;
  });
}

QELT_P11_EXPORT CK_RV C_InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR, CK_ULONG,
                                  CK_UTF8CHAR_PTR) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    if (CK_RV rv = state.Initialized()) return rv;
    if (slot != kSlot) return CKR_SLOT_ID_INVALID;
    return CKR_FUNCTION_NOT_SUPPORTED;
  });
}

// --- the function list -------------------------------------------------------------------

namespace {

// The members are filled by position, in the order the standard gives the structure. Many
// functions share a signature, so two swapped entries could compile and send callers to the wrong
// function.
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

// Works before C_Initialize, since this is how an application gets the pointer to C_Initialize;
// hence no check of the state.
QELT_P11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) noexcept {
  return Guarded([&]() -> CK_RV {
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    *list = &kFunctions;
    return CKR_OK;
  });
}
