/*
 * Turns the flat integer-argument calls of a token library into operations on a Token whose state
 * lives in the key bay. Connect picks a plugged key and remembers its bay directory, id, slot and
 * insertion count; each later operation on the key goes through Run or RunOnSession, which first
 * check that this very key is still in place. Run loads the key's state, hands a Token to a small
 * lambda and stores what changed. Inside, failures travel as exceptions; at the entry point they
 * become a return value of 0 and a last-error code.
 */
#include "TokenBackend.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "Backends.h"
#include "TokenState.h"
#include "wincompat.h"

namespace qsim {

using nlohmann::json;

namespace {

// Call it only beneath an entry point's try block, where the code is caught and becomes the last
// error.
[[noreturn]] void Refuse(uint32_t code) { throw TokenError(code); }

// Beyond this a digest length is a bad argument; below it, a digest of the
// wrong length for its algorithm is bad data.
constexpr size_t kMaxDigestLength = 1024;

// Only when asked (QELT_TRACE): a library does not write to its caller's
// standard error, and the tool names the cause in one message of its own.
void Report(const std::string &message) {
  const char *trace = getenv("QELT_TRACE");
  if (trace == nullptr || trace[0] == '\0' || strcmp(trace, "0") == 0) return;
  fprintf(stderr, "qsim token: %s\n", message.c_str());
}

// "USB1" .. "USB8" to 1..8; nothing longer is read than the name can be.
int SlotNumber(const char *slotName) {
  if (slotName == nullptr) return 0;
  // A fifth character is enough to refuse: "USB3" gives 3, while "USB10" measures 5 and gives 0,
  // as do "USB0" and "USB9".
  if (strnlen(slotName, 5) != 4 || strncmp(slotName, "USB", 3) != 0) return 0;
  const char digit = slotName[3];
  return digit >= '1' && digit < '1' + qelt::SLOT_COUNT ? digit - '0' : 0;
}

// The sign is tested before the cast, since a negative value would turn into a huge size. A value
// equal to max passes.
size_t Length(intptr_t value, size_t max) {
  if (value < 0 || static_cast<uintptr_t>(value) > max) Refuse(qelt::LAST_ERROR_INVALID_PARAMETER);
  return static_cast<size_t>(value);
}

// A zero slot becomes a null pointer, unchecked here: whoever dereferences the result tests it
// first or passes it on.
template <typename T>
T *Address(intptr_t slot) {
  return reinterpret_cast<T *>(slot);
}

// An output buffer and its uint32_t capacity/length slot.
template <typename Bytes>
void Put(const Bytes &data, intptr_t buffer, intptr_t lengthSlot) {
  // On entry the slot holds the buffer's capacity, on return the data's size. With 256 bytes to
  // deliver and a capacity of 128, nothing is copied, the slot becomes 256 and the call is
  // refused. A null buffer with capacity 0 therefore asks for the size, and gets it along with
  // that same refusal.
  uint32_t *length = Address<uint32_t>(lengthSlot);
  if (length == nullptr || (buffer == 0 && *length != 0))
    Refuse(qelt::LAST_ERROR_INVALID_PARAMETER);
  if (*length < data.size()) {
    *length = static_cast<uint32_t>(data.size());
    Refuse(qelt::LAST_ERROR_INSUFFICIENT_BUFFER);
  }
  if (!data.empty()) memcpy(Address<uint8_t>(buffer), data.data(), data.size());
  *length = static_cast<uint32_t>(data.size());
}

// Declare it right after the value it refers to: destructors run in reverse order, so the wipe
// comes before the value frees its memory, on exceptions too.
struct WipeOnExit {
  json &value;
  ~WipeOnExit() { WipeJson(value); }
};

// The last-error code of the exception being handled, at an entry point:
// a refusal keeps its code, anything else is an internal error, and damaged
// bay or key files are reported on the way. keyFile names the key's state
// file once it is known (null before).
uint32_t CodeOfCurrentException(const std::string *keyFile) noexcept {
  // Rethrowing recovers the exception's type, so this works only when called from within a catch
  // block.
  try {
    throw;
  } catch (const TokenError &e) {
    return e.code();
  } catch (const BayBusy &) {
    // Nothing is wrong with the bay: the caller is told by the code.
    return qelt::LAST_ERROR_KEY_BUSY;
  } catch (const BayError &e) {
    Report(e.what());
  } catch (const StateError &e) {
    if (keyFile != nullptr) Report(*keyFile + ": damaged key state: " + e.what());
  } catch (const json::exception &) {
    if (keyFile != nullptr) Report(*keyFile + ": damaged key state: malformed fields");
  } catch (...) {
  }
  return qelt::LAST_ERROR_INTERNAL;
}

}  // namespace

// Results reach the caller's buffers inside op, so a buffer refused by Put is handled like a
// refusal by the Token itself.
int32_t TokenBackend::Run(TokenOp op, Access access) noexcept {
  uint32_t code = 0;
  std::string keyFile = "key state";
  try {
    // Held until the operation ends, so threads sharing this backend run their operations one
    // after another, reads included.
    std::lock_guard<std::mutex> guard(mutex_);
    if (!connected_) Refuse(qelt::LAST_ERROR_NO_KEY);
    // Asked before the Bay is opened, because opening a directory without a registry would set up
    // a fresh bay there.
    if (!Bay::Exists(bayDir_)) Refuse(qelt::LAST_ERROR_KEY_REMOVED);
    Bay bay(bayDir_);
    // One operation is one read, or read-modify-write, of the key's state:
    // another process may have changed it since the last call. A read that
    // tried to write would meet the read lock's refusal, never a race.
    Bay::Lock lock = access == Access::Write ? bay.Locked() : bay.ReadLocked();
    const std::optional<PluggedKey> key = bay.At(slot_);
    // The insertion count changes at every plug: a key connected at count 4, pulled and put back
    // into the same slot, has 5 and is refused until the next Connect.
    if (!key || key->id != keyId_ || key->insertion != insertion_)
      Refuse(qelt::LAST_ERROR_KEY_REMOVED);
    keyFile = bay.KeyFile(keyId_).string();
    // An empty result means the file still matches parsedDigest_, so parsed_ is current. Otherwise
    // the call has also updated the digest to go with the new value.
    if (std::optional<json> fresh = bay.LoadKeyIfChanged(keyId_, parsedDigest_)) {
      WipeJson(parsed_);
      parsed_ = std::move(*fresh);
    }
    // The operation works on a copy: what it changes is stored, or dropped.
    json state = parsed_;
    WipeOnExit wipe{state};
    // Also a copy: it replaces session_ only once any changed state has been saved, so a failed
    // save leaves the session as it was.
    TokenSession session = session_;
    // The callback lets the Token store its state in mid-operation. Storing takes the exclusive
    // lock, which the bay refuses under a read lock, so an operation that changes state must ask
    // for Access::Write.
    Token token(
        state, session, family_, [&] { bay.SaveKey(keyId_, state); }, &keys_);
    try {
      op(token);
    } catch (const TokenError &e) {
      // Caught here and not by the outer handler, so that what the Token changed before refusing,
      // such as a counter, is still saved below.
      code = e.code();
    }
    if (token.changed()) {
      // Forgotten before the save: whether that succeeds or fails, the next operation parses the
      // file again instead of trusting the old value.
      ForgetParsed();
      bay.SaveKey(keyId_, state);
    }
    session_ = session;
  } catch (...) {
    ForgetParsed();
    code = CodeOfCurrentException(&keyFile);
  }
  // Set last, when the bay, its lock and the copies are gone, so their clean-up cannot overwrite
  // the code. Success sets it to 0.
  SetLastError(code);
  return code == 0 ? 1 : 0;
}

// Value and digest must go together: a digest left behind would make the next load report
// "unchanged" with no state to work on. The wipe comes first because assignment alone would free
// the old contents unwiped.
void TokenBackend::ForgetParsed() noexcept {
  WipeJson(parsed_);
  parsed_ = json();
  parsedDigest_ = Bay::Digest{};
}

int32_t TokenBackend::RunOnSession(SessionOp op) noexcept {
  uint32_t code = 0;
  try {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!connected_) Refuse(qelt::LAST_ERROR_NO_KEY);
    if (!Bay::Exists(bayDir_)) Refuse(qelt::LAST_ERROR_KEY_REMOVED);
    Bay bay(bayDir_);
    const std::optional<PluggedKey> key = bay.At(slot_);
    if (!key || key->id != keyId_ || key->insertion != insertion_)
      Refuse(qelt::LAST_ERROR_KEY_REMOVED);
    // Unlike in Run, a refusal by op drops the copy, so session_ keeps its former values.
    TokenSession session = session_;
    op(session);
    session_ = session;
  } catch (...) {
    code = CodeOfCurrentException(nullptr);
  }
  SetLastError(code);
  return code == 0 ? 1 : 0;
}

int32_t TokenBackend::Connect(const char *slotName) noexcept {
  uint32_t code = 0;
  try {
    std::lock_guard<std::mutex> guard(mutex_);
    // A new connection forgets the old one, verified PIN and keys included.
    connected_ = false;
    session_ = TokenSession{};
    keys_.Clear();
    ForgetParsed();
    // Read only after the old connection is dropped, so even a malformed name leaves the backend
    // disconnected.
    const int number = SlotNumber(slotName);
    if (number == 0) Refuse(qelt::LAST_ERROR_INVALID_PARAMETER);
    Bay bay;
    // Held across the search and the load, so the key that is checked is the one that was found.
    Bay::Lock lock = bay.ReadLocked();
    std::optional<PluggedKey> found;
    int seen = 0;
    for (const PluggedKey &key : bay.Plugged()) {
      // Plugged() is in slot order. With family-S keys in slots 2 and 5, "USB2" means the second
      // of them, in slot 5; for another family it means slot 2 itself, and a key of a different
      // family there counts as no key.
      if (key.family != family_) continue;
      // Family S counts its own keys; the others name the bay's slot.
      if (family_ == Family::S ? ++seen == number : key.slot == number) {
        found = key;
        break;
      }
    }
    if (!found) Refuse(qelt::LAST_ERROR_NO_KEY);
    // A damaged key is reported now, not at its first operation.
    json state = bay.LoadKey(found->id);
    WipeOnExit wipe{state};
    // Building the Token is the whole check. It gets a throwaway session and no key cache, so
    // nothing of it stays with the connection.
    TokenSession probe;
    try {
      Token token(state, probe, family_);
    } catch (const StateError &e) {
      // Reported here because the outer handler is given no key file name and would stay silent
      // about a StateError.
      Report(bay.KeyFile(found->id).string() + ": damaged key state: " + e.what());
      Refuse(qelt::LAST_ERROR_INTERNAL);
    }
    bayDir_ = bay.dir();
    keyId_ = found->id;
    // The bay's slot, which for family S may differ from the number in the name; later checks look
    // the key up by it.
    slot_ = found->slot;
    insertion_ = found->insertion;
    connected_ = true;
  } catch (...) {
    code = CodeOfCurrentException(nullptr);
  }
  SetLastError(code);
  return code == 0 ? 1 : 0;
}

// Does not look at the bay, so it succeeds even after the key has been pulled.
int32_t TokenBackend::Disconnect() noexcept {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!connected_) {
    SetLastError(qelt::LAST_ERROR_NO_KEY);
    return 0;
  }
  connected_ = false;
  session_ = TokenSession{};
  keys_.Clear();
  ForgetParsed();
  SetLastError(0);
  return 1;
}

// Needs no connection. Characters stand for bay slots, for family S too: keys in slots 1 and 3
// give '1' at positions 0 and 2. A shorter capacity gets the first slots only, and no terminator
// is added.
int32_t TokenBackend::GetDevState(intptr_t capacity, intptr_t buffer) noexcept {
  uint32_t code = 0;
  try {
    if (capacity < 0 || (buffer == 0 && capacity != 0)) Refuse(qelt::LAST_ERROR_INVALID_PARAMETER);
    char state[qelt::DEVICE_STATE_CAPACITY];
    memset(state, '0', sizeof state);
    Bay bay;
    for (const PluggedKey &key : bay.Plugged()) {
      if (key.family == family_) state[key.slot - 1] = '1';
    }
    memcpy(Address<char>(buffer), state, std::min(static_cast<size_t>(capacity), sizeof state));
  } catch (...) {
    code = CodeOfCurrentException(nullptr);
  }
  SetLastError(code);
  return code == 0 ? 1 : 0;
}

int32_t TokenBackend::InstallUserPin(intptr_t adminPin, intptr_t adminLength, intptr_t userPin,
                                     intptr_t userLength) noexcept {
  // Lengths are checked inside the lambda, so a missing connection or key is reported ahead of a
  // bad argument.
  return Run(
      [&](Token &t) {
        t.InstallUserPin(Address<const uint8_t>(adminPin), Length(adminLength, kMaxAdminPin),
                         Address<const uint8_t>(userPin), Length(userLength, kMaxUserPin));
      },
      Access::Write);
}

int32_t TokenBackend::VerifyUserPin(const uint8_t *pin, uint32_t length) noexcept {
  // Takes the write lock although it only verifies, since checking a PIN can change the stored
  // counter.
  return Run([&](Token &t) { t.VerifyUserPin(pin, length); }, Access::Write);
}

int32_t TokenBackend::ChangeUserPin(const uint8_t *oldPin, uint32_t oldLength,
                                    const uint8_t *newPin, uint32_t newLength) noexcept {
  return Run([&](Token &t) { t.ChangeUserPin(oldPin, oldLength, newPin, newLength); },
             Access::Write);
}

int32_t TokenBackend::SetCertNo(intptr_t number) noexcept {
  return RunOnSession([&](TokenSession &s) { Token::SelectCert(s, number); });
}

int32_t TokenBackend::GetCertNo(intptr_t number) noexcept {
  return Run([&](Token &t) {
    uint32_t *out = Address<uint32_t>(number);
    if (out == nullptr) Refuse(qelt::LAST_ERROR_INVALID_PARAMETER);
    *out = static_cast<uint32_t>(t.CertNo());
  });
}

int32_t TokenBackend::ReadCert(intptr_t buffer, intptr_t length) noexcept {
  return Run([&](Token &t) { Put(t.ReadCert(), buffer, length); });
}

int32_t TokenBackend::WriteCert(intptr_t der) noexcept {
  // No length comes in, so the size can only be learned from the data: the caller must pass a
  // complete encoding.
  return Run([&](Token &t) { t.WriteCert(Address<const uint8_t>(der)); }, Access::Write);
}

int32_t TokenBackend::GenRSAKey(intptr_t bits, intptr_t publicExponent) noexcept {
  // The bay's exclusive lock is held for the whole generation, keeping other processes off the bay
  // meanwhile.
  return Run([&](Token &t) { t.GenerateRsaKey(bits, publicExponent); }, Access::Write);
}

int32_t TokenBackend::SignDigest(intptr_t hashAlgorithm, intptr_t digest, intptr_t digestLength,
                                 intptr_t signature, intptr_t signatureLength) noexcept {
  return Run([&](Token &t) {
    // The signature is computed before Put looks at the buffer, so a call that only asks for the
    // size costs a full signature.
    Put(t.SignDigest(hashAlgorithm, Address<const uint8_t>(digest),
                     Length(digestLength, kMaxDigestLength)),
        signature, signatureLength);
  });
}

int32_t TokenBackend::VerifyDigest(intptr_t hashAlgorithm, intptr_t digest, intptr_t digestLength,
                                   intptr_t signature, intptr_t signatureLength) noexcept {
  return Run([&](Token &t) {
    // Nothing is written back: a mismatch can show only as a refusal, in the return value and
    // last-error code.
    t.VerifyDigest(hashAlgorithm, Address<const uint8_t>(digest),
                   Length(digestLength, kMaxDigestLength), Address<const uint8_t>(signature),
                   Length(signatureLength, 1024));
  });
}

int32_t TokenBackend::RSAEncrypt(intptr_t input, intptr_t inputLength, intptr_t output,
                                 intptr_t outputLength) noexcept {
  return Run([&](Token &t) {
    Put(t.Encrypt(Address<const uint8_t>(input), Length(inputLength, 1024)), output, outputLength);
  });
}

int32_t TokenBackend::RSADecrypt(intptr_t input, intptr_t inputLength, intptr_t output,
                                 intptr_t outputLength) noexcept {
  return Run([&](Token &t) {
    Put(t.Decrypt(Address<const uint8_t>(input), Length(inputLength, 1024)), output, outputLength);
  });
}

int32_t TokenBackend::GetPubKey(intptr_t buffer, intptr_t length) noexcept {
  return Run([&](Token &t) { Put(t.PublicKeyDer(), buffer, length); });
}

int32_t TokenBackend::SignData(intptr_t hashAlgorithm, intptr_t data, intptr_t dataLength,
                               intptr_t signature, intptr_t signatureLength) noexcept {
  return Run([&](Token &t) {
    // With this limit only a negative length is refused here.
    Put(t.SignData(hashAlgorithm, Address<const uint8_t>(data),
                   Length(dataLength, static_cast<size_t>(INTPTR_MAX))),
        signature, signatureLength);
  });
}

int32_t TokenBackend::OpenEnvelope(intptr_t envelope, intptr_t envelopeLength, intptr_t output,
                                   intptr_t outputLength) noexcept {
  return Run([&](Token &t) {
    // The limit is 2^24 bytes, 16 MiB.
    Put(t.OpenEnvelope(Address<const uint8_t>(envelope), Length(envelopeLength, 1u << 24)), output,
        outputLength);
  });
}

int32_t TokenBackend::GetRandom(intptr_t buffer, intptr_t length) noexcept {
  // The Token goes unused, but going through Run still demands a connected key that is in its
  // slot.
  return Run([&](Token &) {
    // Here length is the count itself, not the address of a length slot as in the calls that use
    // Put.
    const size_t count = Length(length, kMaxRandomLength);
    if (buffer == 0 && count != 0) Refuse(qelt::LAST_ERROR_INVALID_PARAMETER);
    const SecretBytes bytes = RandomBytes(count);
    if (count != 0) memcpy(Address<uint8_t>(buffer), bytes.data(), count);
  });
}

int32_t TokenBackend::Sign(intptr_t digestInfo, intptr_t length, intptr_t signature,
                           intptr_t signatureLength) noexcept {
  return Run([&](Token &t) {
    Put(t.SignDigestInfo(Address<const uint8_t>(digestInfo), Length(length, 1024)), signature,
        signatureLength);
  });
}

}  // namespace qsim
