// Sessions, login and PINs.
#include <string.h>

#include "ModuleState.h"
#include "QELTSCardCert.h"

namespace qelt_p11 {
namespace {

// The lengths the family's exports take. Family M takes any bytes: the
// library encodes them for the card, as for qelt.
CK_RV UserPinFits(const StateLock &state, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  // Lengths count bytes, so a multi-byte UTF-8 character uses up more than one. The family is read
  // from the shared state, which is why callers pass their StateLock. With 7 bytes, family kM
  // gives CKR_PIN_LEN_RANGE and the others pass.
  const CK_ULONG most = state->family == Family::kM ? 6 : 16;
  // Tested before the length, so a null PIN of length 0 is a bad argument and not a bad length.
  if (pin == nullptr) return CKR_ARGUMENTS_BAD;
  if (length < 2 || length > most) return CKR_PIN_LEN_RANGE;
  return CKR_OK;
}

// A refused user PIN: what the key told about the tries goes into the
// token's flags.
CK_RV PinRefused(KeyLock &key, uint32_t c, const std::optional<int> &tries) {
  // A length refusal comes first because it says nothing about the tries: triesLeft and pinFailed
  // stay as they were.
  if (c == QELT_ERROR_BAD_PIN_LENGTH) return CKR_PIN_LEN_RANGE;
  // An empty optional means the key told no count, which differs from a count of 0. With 2 tries
  // left the answer is CKR_PIN_INCORRECT, with 0 it is CKR_PIN_LOCKED. Callers hold the KeyLock
  // but no StateLock, since one is taken here.
  if (tries) {
    StateLock state;
    state->triesLeft = tries;
    state->pinFailed = true;
    return *tries == 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
  }
  if (code::IsWrongPin(c)) return CKR_PIN_INCORRECT;
  return RvOf(key, c, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT);
}

// The count is reset to unknown, not to a number, because a success brings no count with it.
void PinAccepted(StateLock &state) {
  state->triesLeft.reset();
  state->pinFailed = false;
}

// Callers use the session pointer only while the same StateLock lives; once it is released,
// another thread may close the session.
CK_RV CheckSession(StateLock &state, CK_SESSION_HANDLE handle, Session *&session) {
  if (CK_RV rv = state.Initialized()) return rv;
  return FindSession(state, handle, session);
}

// The user PIN checked by the key; the tries it tells go into the flags.
CK_RV VerifyUserPin(KeyLock &key, const SecureBuffer &secret) {
  // The exchange with the key runs without a StateLock, which is taken only to record the outcome.
  // The login flag is left to C_Login, so a context-specific check can share this path.
  std::optional<int> tries;
  const uint32_t c = key.link().VerifyPin(secret, tries);
  if (c != code::kOk) return PinRefused(key, c, tries);
  StateLock state;
  PinAccepted(state);
  return CKR_OK;
}

}  // namespace
}  // namespace qelt_p11

using namespace qelt_p11;

QELT_P11_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                                    CK_SESSION_HANDLE_PTR handle) noexcept {
  return Guarded([&]() -> CK_RV {
    {
      StateLock state;
      if (CK_RV rv = state.Initialized()) return rv;
      if (slot != kSlot) return CKR_SLOT_ID_INVALID;
      if (handle == nullptr) return CKR_ARGUMENTS_BAD;
      if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    }
    // The block above has ended, so no StateLock is held during the poll.
    PollIfFree();
    StateLock state;
    // The state was unlocked during the poll, so another thread may have finalized the module; the
    // check has to be made again.
    if (CK_RV rv = state.Initialized()) return rv;
    if (!state->present) return CKR_TOKEN_NOT_PRESENT;
    // Counterpart of the check in C_Login: together they keep an SO login and read-only sessions
    // from existing side by side.
    if (state->soLoggedIn && (flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_WRITE_SO_EXISTS;
    Session session;
    // Other bits from the caller are dropped, since C_GetSessionInfo hands these flags back: 0x16
    // is stored as 0x06.
    session.flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
    *handle = state->nextSession++;
    state->sessions[*handle] = std::move(session);
    return CKR_OK;
  });
}

QELT_P11_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE handle) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    if (CK_RV rv = state.Initialized()) return rv;
    // Looked up directly because CloseSession needs the iterator. The removed mark is not
    // consulted here, so a session that carries it can still be closed.
    const auto it = state->sessions.find(handle);
    if (it == state->sessions.end()) return CKR_SESSION_HANDLE_INVALID;
    CloseSession(state, it);
    return CKR_OK;
  });
}

QELT_P11_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slot) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    if (CK_RV rv = state.Initialized()) return rv;
    // The loop below takes begin() afresh each round and relies on CloseSession erasing the entry;
    // otherwise it would not end.
    if (slot != kSlot) return CKR_SLOT_ID_INVALID;
    while (!state->sessions.empty()) CloseSession(state, state->sessions.begin());
    return CKR_OK;
  });
}

QELT_P11_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE handle,
                                       CK_SESSION_INFO_PTR info) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    info->slotID = kSlot;
    info->flags = session->flags;
    info->ulDeviceError = 0;
    // Login belongs to the whole token, not to one session, so one login changes the state
    // reported for every session. An SO login has no read-only variant. After a user login, a
    // session opened with CKF_SERIAL_SESSION alone reports CKS_RO_USER_FUNCTIONS.
    if (state->soLoggedIn) {
      info->state = CKS_RW_SO_FUNCTIONS;
    } else if (state->userLoggedIn) {
      info->state = session->readWrite() ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    } else {
      info->state = session->readWrite() ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    }
    return CKR_OK;
  });
}

QELT_P11_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE handle, CK_BYTE_PTR,
                                          CK_ULONG_PTR) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    // An invalid handle is reported ahead of the missing support.
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    return CKR_FUNCTION_NOT_SUPPORTED;
  });
}

QELT_P11_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG,
                                          CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    return CKR_FUNCTION_NOT_SUPPORTED;
  });
}

// --- login and PINs ------------------------------------------------------------

QELT_P11_EXPORT CK_RV C_Login(CK_SESSION_HANDLE handle, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin,
                              CK_ULONG pinLength) noexcept {
  return Guarded([&]() -> CK_RV {
    // The KeyLock is taken before any StateLock and held to the end; the reverse order in one
    // function could deadlock with the others. The StateLock is held only in short blocks, not
    // across the exchange with the key.
    KeyLock key;
    SecureBuffer secret;
    {
      StateLock state;
      Session *session = nullptr;
      if (CK_RV rv = CheckSession(state, handle, session)) return rv;
      if (userType == CKU_SO) {
        if (state->soLoggedIn) return CKR_USER_ALREADY_LOGGED_IN;
        if (state->userLoggedIn) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        // One live read-only session blocks the SO login; sessions marked removed do not count.
        for (const auto &entry : state->sessions) {
          if (!entry.second.removed && !entry.second.readWrite())
            return CKR_SESSION_READ_ONLY_EXISTS;
        }
        if (pin == nullptr) return CKR_ARGUMENTS_BAD;
        if (pinLength < 4 || pinLength > 16) return CKR_PIN_LEN_RANGE;
        // No export checks the admin PIN alone: it is kept, for this SO
        // session only, and the key checks it when C_InitPIN uses it.
        state->soPin = SecureBuffer(pin, pinLength);
        // Set after the PIN is stored, so an exception during the copy leaves no SO login without
        // a PIN.
        state->soLoggedIn = true;
        return CKR_OK;
      }
      if (userType == CKU_CONTEXT_SPECIFIC) {
        // The PIN again for the operation at hand, checked by the key.
        if (!state->userLoggedIn) return CKR_USER_NOT_LOGGED_IN;
        // The active operation must belong to this very session; one in another session does not
        // count.
        if (!session->sign.active && !session->decrypt.active) return CKR_OPERATION_NOT_INITIALIZED;
      } else {
        if (userType != CKU_USER) return CKR_USER_TYPE_INVALID;
        if (state->userLoggedIn) return CKR_USER_ALREADY_LOGGED_IN;
        if (state->soLoggedIn) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
      }
      if (CK_RV rv = UserPinFits(state, pin, pinLength)) return rv;
      secret = SecureBuffer(pin, pinLength);
    }
    // A refusal leaves before the flag below is set. For a context-specific check, the existing
    // user login stays.
    if (CK_RV rv = VerifyUserPin(key, secret)) return rv;
    if (userType == CKU_USER) {
      StateLock state;
      state->userLoggedIn = true;
    }
    return CKR_OK;
  });
}

QELT_P11_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE handle) noexcept {
  return Guarded([&]() -> CK_RV {
    StateLock state;
    Session *session = nullptr;
    if (CK_RV rv = CheckSession(state, handle, session)) return rv;
    if (!state->userLoggedIn && !state->soLoggedIn) return CKR_USER_NOT_LOGGED_IN;
    Logout(state);
    return CKR_OK;
  });
}

QELT_P11_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR pin,
                                CK_ULONG pinLength) noexcept {
  return Guarded([&]() -> CK_RV {
    KeyLock key;
    SecureBuffer admin;
    {
      StateLock state;
      Session *session = nullptr;
      if (CK_RV rv = CheckSession(state, handle, session)) return rv;
      if (!state->soLoggedIn) return CKR_USER_NOT_LOGGED_IN;
      if (CK_RV rv = UserPinFits(state, pin, pinLength)) return rv;
      // A private copy, made under the StateLock, so the exchange with the key does not read
      // shared state.
      admin = SecureBuffer(state->soPin.data(), state->soPin.size());
    }
    // UserPinFits has already ruled out a null pointer and a length out of range.
    const SecureBuffer next(pin, pinLength);
    const uint32_t c = key.link().InstallPin(admin, next);
    // The user PIN is new, so what was known of the old one's tries no longer holds. The SO stays
    // logged in and may call again.
    if (c == code::kOk) {
      StateLock state;
      PinAccepted(state);
      return CKR_OK;
    }
    // A refused admin PIN is not tried again behind the user's back.
    if (code::IsWrongPin(c) || c == code::kBlocked) {
      StateLock state;
      Logout(state);
      // Of the codes that IsWrongPin accepts, kWrongPin alone counts as locked; the rest give
      // CKR_PIN_INCORRECT.
      return c == code::kBlocked || c == code::kWrongPin  // no tries left
                 ? CKR_PIN_LOCKED
                 : CKR_PIN_INCORRECT;
    }
    // Failures that do not concern the admin PIN end here and keep the SO login.
    return RvOf(key, c, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE);
  });
}

QELT_P11_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength,
                               CK_UTF8CHAR_PTR newPin, CK_ULONG newLength) noexcept {
  return Guarded([&]() -> CK_RV {
    KeyLock key;
    {
      StateLock state;
      Session *session = nullptr;
      if (CK_RV rv = CheckSession(state, handle, session)) return rv;
      // No user login is asked for: the old PIN, checked by the key, is the proof.
      if (!session->readWrite()) return CKR_SESSION_READ_ONLY;
      // The admin PIN has no change operation.
      if (state->soLoggedIn) return CKR_FUNCTION_NOT_SUPPORTED;
      if (CK_RV rv = UserPinFits(state, oldPin, oldLength)) return rv;
      // Both lengths are checked before the key is involved, so a new PIN of 1 byte does not cost
      // a try on the old one.
      if (CK_RV rv = UserPinFits(state, newPin, newLength)) return rv;
    }
    const SecureBuffer current(oldPin, oldLength);
    const SecureBuffer next(newPin, newLength);
    std::optional<int> tries;
    const uint32_t c = key.link().ChangePin(current, next, tries);
    // A refused old PIN updates the same tries and flags as a refused login.
    if (c != code::kOk) return PinRefused(key, c, tries);
    StateLock state;
    PinAccepted(state);
    return CKR_OK;
  });
}
