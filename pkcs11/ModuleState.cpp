/*
 * Holds the process-wide module state and the link to the key, each behind its own mutex, with the
 * helpers that change sessions and objects by handle. Callers take a KeyLock to talk to the key
 * and a StateLock to touch the state; where both are needed, the key's mutex comes first, as in
 * the fork handlers. Token objects are found by certificate number and class, session objects by
 * the session that owns them. Closing the last live session logs out; losing the token also marks
 * the sessions removed and wipes the objects.
 */
#include "ModuleState.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <string.h>

namespace qelt_p11 {
namespace {

// Never destroyed: a thread may still be in a call while the process exits.
struct Module {
  std::mutex keyMutex;
  std::mutex stateMutex;
  KeyLink key;
  State state;
};

Module &TheModule() {
  static Module *module = new Module;
  return *module;
}

// Both mutexes are held across the fork, so the child does not inherit one locked by a thread it
// lacks. Taking them in the reverse order could deadlock with C_GenerateKeyPair.
void AtForkPrepare() {
  TheModule().keyMutex.lock();
  TheModule().stateMutex.lock();
}
void AtForkParent() {
  TheModule().stateMutex.unlock();
  TheModule().keyMutex.unlock();
}
// The child shares nothing with the parent's connection: it must call
// C_Initialize, which makes its own.
void AtForkChild() {
  TheModule().state.initialized = false;
  TheModule().stateMutex.unlock();
  TheModule().keyMutex.unlock();
}

void WipeObject(Object &object) {
  for (auto &entry : object.attributes) {
    if (!entry.second.empty()) OPENSSL_cleanse(entry.second.data(), entry.second.size());
  }
}

}  // namespace

void Operation::Reset() {
  active = false;
  mechanism = 0;
  certNo = 0;
  publicKey.reset();
  modulusBytes = 0;
  md.reset();
  data.Clear();
  result.Clear();
  haveResult = false;
}

void Session::ResetOperations() {
  sign.Reset();
  verify.Reset();
  encrypt.Reset();
  decrypt.Reset();
  digest.Reset();
  finding = false;
  found.clear();
}

int ClassIndex(CK_OBJECT_CLASS objectClass) {
  return objectClass == CKO_CERTIFICATE ? 0 : objectClass == CKO_PUBLIC_KEY ? 1 : 2;
}

StateLock::StateLock() : guard_(TheModule().stateMutex), state_(&TheModule().state) {}

KeyLock::KeyLock() : lock_(TheModule().keyMutex), link_(&TheModule().key) {}
KeyLock::KeyLock(std::try_to_lock_t)
    : lock_(TheModule().keyMutex, std::try_to_lock), link_(&TheModule().key) {}

void WatchForks() {
  // Handlers add up with each registration: a second set would lock the same mutexes twice before
  // a fork and hang.
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild); });
}

CK_RV FindSession(StateLock &state, CK_SESSION_HANDLE handle, Session *&out) {
  const auto it = state->sessions.find(handle);
  if (it == state->sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  // A session marked by ForgetToken reports the removal once; its entry then goes, so the next
  // call with that handle gets CKR_SESSION_HANDLE_INVALID.
  if (it->second.removed) {
    state->sessions.erase(it);
    return CKR_DEVICE_REMOVED;
  }
  out = &it->second;
  return CKR_OK;
}

bool Visible(const StateLock &state, const Object &object) {
  return !object.isPrivate || state->userLoggedIn;
}

CK_RV FindObject(StateLock &state, CK_OBJECT_HANDLE handle, Object *&out) {
  const auto it = state->objects.find(handle);
  if (it == state->objects.end() || !Visible(state, it->second)) return CKR_OBJECT_HANDLE_INVALID;
  out = &it->second;
  return CKR_OK;
}

CK_OBJECT_HANDLE HandleOf(const StateLock &state, int certNo, CK_OBJECT_CLASS objectClass) {
  for (const auto &entry : state->objects) {
    // The token test keeps out session copies of a public key, which carry the same certNo and
    // class.
    if (entry.second.token && entry.second.certNo == certNo &&
        entry.second.objectClass == objectClass)
      return entry.first;
  }
  return CK_INVALID_HANDLE;
}

void PutTokenObject(StateLock &state, Object object) {
  const CK_OBJECT_HANDLE old = HandleOf(state, object.certNo, object.objectClass);
  if (old != CK_INVALID_HANDLE) {
    // The new object goes under the old handle, so handles an application already has stay usable.
    WipeObject(state->objects[old]);
    state->objects[old] = std::move(object);
    return;
  }
  state->objects[state->nextObject++] = std::move(object);
}

void DropTokenObject(StateLock &state, int certNo, CK_OBJECT_CLASS objectClass) {
  const CK_OBJECT_HANDLE old = HandleOf(state, certNo, objectClass);
  if (old != CK_INVALID_HANDLE) EraseObject(state, state->objects.find(old));
}

void EraseObject(StateLock &state, std::map<CK_OBJECT_HANDLE, Object>::iterator it) {
  WipeObject(it->second);
  state->objects.erase(it);
}

void CloseSession(StateLock &state, std::map<CK_SESSION_HANDLE, Session>::iterator it) {
  const CK_SESSION_HANDLE handle = it->first;
  state->sessions.erase(it);
  for (auto o = state->objects.begin(); o != state->objects.end();) {
    if (!o->second.token && o->second.owner == handle) {
      EraseObject(state, o++);
    } else {
      ++o;
    }
  }
  // Closing the last session logs the token out.
  bool any = false;
  for (const auto &entry : state->sessions) any = any || !entry.second.removed;
  if (!any) Logout(state);
}

void Logout(StateLock &state) {
  state->userLoggedIn = false;
  state->soLoggedIn = false;
  state->soPin.Clear();
  // Only operations that use the private key end here. Private objects stay in the map, and
  // Visible hides them until the next login.
  for (auto &entry : state->sessions) {
    entry.second.sign.Reset();
    entry.second.decrypt.Reset();
  }
}

void ForgetToken(StateLock &state) {
  // Set only when a token was present, so a repeated call raises no second event.
  if (state->present) state->event = true;
  state->present = false;
  state->family = Family::kNone;
  Logout(state);
  state->triesLeft.reset();
  state->pinFailed = false;
  for (auto &entry : state->sessions) {
    entry.second.removed = true;
    entry.second.ResetOperations();
  }
  for (auto it = state->objects.begin(); it != state->objects.end();) EraseObject(state, it++);
  for (NumberState &n : state->numbers) n = NumberState{};
}

void Pad(CK_UTF8CHAR *out, size_t size, const std::string &text) {
  // Fills with blanks and writes no terminator: "ab" in a field of 4 becomes "ab" and two blanks;
  // longer text is cut.
  memset(out, ' ', size);
  memcpy(out, text.data(), text.size() < size ? text.size() : size);
}

const CK_ATTRIBUTE *FindAttribute(const CK_ATTRIBUTE *tmpl, CK_ULONG count,
                                  CK_ATTRIBUTE_TYPE type) {
  for (CK_ULONG i = 0; i < count; ++i) {
    if (tmpl[i].type == type) return &tmpl[i];
  }
  return nullptr;
}

}  // namespace qelt_p11
