/*
 * Wraps one session with a key: the constructor opens the library and binds a key family, and the
 * destructor closes it. Methods hand addresses to the QELT_ calls as integers, and a failure
 * becomes a ToolError with an exit status and a message for people. The library reports the reason
 * through the last-error value, so it is cleared before a call and read before anything else can
 * replace it. SelectCert picks the slot that later certificate and key pair operations work on,
 * and currentCert_ remembers it for their messages. Answers of unknown size go through FillBuffer,
 * and PIN failures through FailPin.
 */
#include "Key.h"

#include <openssl/crypto.h>
#include <stdio.h>

#include "BayCheck.h"
#include "Certificates.h"
#include "Codes.h"
#include "ContainerName.h"
#include "ExitStatus.h"
#include "QELTSCardCert.h"
#include "Readers.h"
#include "wincompat.h"

namespace qelt_tool {
namespace {

namespace code = qelt_client::code;

// Larger answers than this are not believed.
constexpr uint32_t kMaxAnswer = 1u << 20;

// The library takes addresses as integers, so the types no longer show constness or ownership; the
// buffer has to outlive the call.
intptr_t Addr(const void *p) { return reinterpret_cast<intptr_t>(p); }

std::string Hex32(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "0x%X", v);
  return text;
}

// Calls an operation that fills a buffer and its length, growing the buffer
// once when the key says how much it needs.
template <typename Buffer, typename Call>
bool FillBuffer(Buffer &out, uint32_t initial, Call call) {
  // With initial 512 and a key that asks for 3000, the first call fails, capacity becomes 3000 and
  // the second call gets a new buffer of that size. A second refusal ends in false, whatever
  // length it names. On false, out is untouched and the last error is left for the caller to read.
  uint32_t capacity = initial;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Buffer buffer(capacity);
    uint32_t length = capacity;
    // Without this, a code left by an earlier call could pass for this call's reason, or even
    // start a needless second attempt.
    SetLastError(0);
    if (call(Addr(buffer.data()), Addr(&length)) != 0) {
      // A success that claims more bytes than were offered is refused; resizing up to that length
      // would pass filler off as data.
      if (length > capacity) return false;
      buffer.resize(length);
      out = std::move(buffer);
      return true;
    }
    // A retry needs the right code, a length above what was offered and one within kMaxAnswer, so
    // a bad length from the key can neither repeat the same call nor force a huge allocation.
    if (GetLastError() != code::kInsufficientBuffer || length <= capacity || length > kMaxAnswer) {
      return false;
    }
    capacity = length;
  }
  return false;
}

// SecureBuffer has Resize, not resize; this lets FillBuffer serve both.
struct SecureOut {
  explicit SecureOut(uint32_t capacity) : bytes(capacity) { bytes.Resize(capacity); }
  uint8_t *data() { return bytes.data(); }
  void resize(uint32_t n) { bytes.Resize(n); }
  SecureBuffer bytes;
};

}  // namespace

std::string TriesLeftText(int tries) {
  return std::to_string(tries) + (tries == 1 ? " try left" : " tries left");
}

std::string BlockedAdminHelp() {
  return "nothing here unblocks it: for a simulated key, plug in a new one (qelt sim plug) or "
         "start the bay afresh (qelt sim reset); for a card, ask its issuer";
}

// A blocked user PIN has one way out; a blocked admin PIN has none here.
std::string BlockedText(const std::string &pin) {
  // The name is compared with the role names, so the advice depends on the caller passing
  // PinRoleName's exact text; another name gets just the bare statement.
  std::string text = "the " + pin + " is blocked";
  if (pin == PinRoleName(PinRole::kUser)) {
    text += ": qelt pin install sets a new one with the admin PIN and unblocks it";
  } else if (pin == PinRoleName(PinRole::kAdmin)) {
    text += "; " + BlockedAdminHelp();
  }
  return text;
}

std::optional<int> PinTriesLeft() {
  // Overwritten when the call succeeds. An empty result means that no count could be had, which is
  // not the same as 0 tries.
  uint8_t tries = 0xFF;
  if (QELT_GetPinTimes(&tries) != 1) return std::nullopt;
  return tries;
}

// Turns a library code into a ToolError and never returns. The third ToolError argument, where
// given, is the number of tries left. certNumber matters only to the message for an empty slot.
[[noreturn]] void ThrowForLastError(const std::string &what, uint32_t code, int certNumber,
                                    const char *pinName) {
  const std::string pin = pinName;
  // Tested ahead of the switch because a wrong-PIN code carries the count within it. With 2 left
  // the status is kExitRefused and the text ends in "2 tries left"; with 0 it is kExitBlocked,
  // since that try used up the last one.
  if (code::IsWrongPin(code)) {
    const int tries = code::TriesLeft(code);
    if (tries == 0) {
      throw ToolError(kExitBlocked, what + ": wrong " + pin + ", now " + BlockedText(pin), 0);
    }
    throw ToolError(kExitRefused, what + ": wrong " + pin + ", " + TriesLeftText(tries), tries);
  }
  switch (code) {
    case code::kBlocked:
      throw ToolError(kExitBlocked, what + ": " + BlockedText(pin), 0);
    case code::kNotVerified:
      throw ToolError(kExitRefused, what + ": the key wants the user PIN verified first");
    case code::kNotFound:
      throw ToolError(kExitRefused, what + ": certificate slot " + std::to_string(certNumber) +
                                        " holds no certificate or key pair");
    case code::kInvalidData:
      throw ToolError(kExitRefused, what + ": the key found the data not valid");
    case code::kInvalidParameter:
      throw ToolError(kExitUsage,
                      what + ": the key rejected a parameter (a length, algorithm or key size)");
    case QELT_ERROR_BAD_PIN_LENGTH:
      throw ToolError(kExitUsage, what + ": a PIN of this key must be " +
                                      std::to_string(QELT_PIN_LENGTH_MIN) + " to " +
                                      std::to_string(QELT_PIN_LENGTH_MAX) + " bytes long");
    case code::kRemoved:
      throw ToolError(kExitNoKey, what + ": the key was removed");
    case code::kNoKey:
      throw ToolError(kExitNoKey, what + ": no key is connected");
    case code::kBusy:
      throw ToolError(kExitRefused, what + ": the key is in use by another program; try again");
    case code::kInternal:
      throw ToolError(kExitRefused, what + ": the key's stored state could not be read or written");
    // Callers clear the last error first, so 0 here means the call failed without giving a reason.
    case 0:
      throw ToolError(kExitRefused, what + ": the key refused");
    default:
      throw ToolError(kExitRefused, what + ": the key refused (code " + Hex32(code) + ")");
  }
}

Key::Key() {
  if (QELT_InitSCard() != 1) {
    // Causes are tried from the particular to the general: a busy bay, then an unreadable one,
    // then plain advice that no key was found.
    if (const std::optional<std::string> busy = BayBusy()) throw ToolError(kExitRefused, *busy);
    const BayTrouble problem = BayProblem();
    if (!problem.what.empty())
      throw ToolError(kExitNoKey,
                      "no key found: the simulated key bay cannot be read: " + problem.what +
                          (problem.resetMends ? " (qelt sim reset starts it afresh)" : ""));
    throw ToolError(kExitNoKey, "no key found: " + NoKeyAdvice());
  }
  family_ = qelt_client::FamilyOfKeyType(QELT_GetKeyType());
  if (family_ == Family::kNone) {
    // A constructor that throws gets no destructor call, so the library opened above has to be
    // closed here.
    QELT_ExitSCard();
    throw ToolError(kExitNoKey, "the library bound no known key family");
  }
}

Key::~Key() { QELT_ExitSCard(); }

void Key::Fail(const std::string &what) const {
  // Call this straight after the failing call; another library call in between could replace the
  // code it reads.
  ThrowForLastError(what, GetLastError(), currentCert_);
}

// Limits are in bytes and inclusive. The admin PIN's do not depend on the family; the user PIN and
// a new user PIN share the same range.
PinLimits PinLimitsOf(Family family, PinRole role) {
  if (role == PinRole::kAdmin) return {4, 16};
  if (family == Family::kM) return {QELT_PIN_LENGTH_MIN, QELT_PIN_LENGTH_MAX};
  return {2, 16};
}

// role is the PIN that the key checked, the one a wrong try counts against. given lists the PINs
// handed over with their lengths, so that a bad length can be pinned on the right one.
void Key::FailPin(const std::string &what, PinRole role,
                  std::initializer_list<std::pair<PinRole, size_t>> given) const {
  try {
    ThrowPinFailure(what, role, given);
  } catch (const ToolError &e) {
    // A blocked user PIN's way out needs the admin PIN: say so when that one
    // is blocked too.
    if (e.status() != kExitBlocked || role == PinRole::kAdmin) throw;
    const PinsBlocked bay = SimulatedPinsBlocked(family_, ReaderMode() != "pcsc");
    // An empty bay.admin, or one that holds false, lets the first error out unchanged, with its
    // advice to use the admin PIN.
    if (!bay.admin || !*bay.admin) throw;
    throw ToolError(kExitBlocked,
                    what + ": the PIN is blocked, and so is the admin PIN; " + BlockedAdminHelp(),
                    0);
  }
}

void Key::ThrowPinFailure(const std::string &what, PinRole role,
                          std::initializer_list<std::pair<PinRole, size_t>> given) const {
  // Taken first, because PinTriesLeft below calls the library again and may change the last error.
  const uint32_t code = GetLastError();
  if (code == QELT_ERROR_BAD_PIN_LENGTH) ThrowForLastError(what, code, currentCert_);
  // A backend says only that a parameter was wrong: name the PIN whose
  // length is outside its family's limits.
  if (code == code::kInvalidParameter) {
    // The first PIN outside its range is named. A 1-byte user PIN on a family other than M is
    // checked against 2 to 16 and ends as a usage error saying "not 1". If the lengths all fit,
    // the search for a reason goes on below.
    for (const auto &[pinRole, length] : given) {
      const PinLimits limits = PinLimitsOf(family_, pinRole);
      if (length < limits.min || length > limits.max) {
        throw ToolError(kExitUsage,
                        what + ": a" + (pinRole == PinRole::kAdmin ? "n " : " ") +
                            PinRoleName(pinRole) + " of a family-" + FamilyLetter(family_) +
                            " key is " + std::to_string(limits.min) + " to " +
                            std::to_string(limits.max) + " bytes, not " + std::to_string(length));
      }
    }
  }
  // The admin PIN's count comes with the backend's code; the library's retry
  // count after a failed family-M install is the user PIN's.
  const bool pinCode = code::IsWrongPin(code) || code == code::kBlocked;
  if (role == PinRole::kAdmin && pinCode) {
    ThrowForLastError(what, code, currentCert_, PinRoleName(role));
  }
  const std::optional<int> tries = PinTriesLeft();
  if (tries) {
    const std::string name = PinRoleName(role);
    if (*tries == 0) {
      // The try that used up the last one, or a try on a PIN blocked before.
      if (code::IsWrongPin(code))
        throw ToolError(kExitBlocked, what + ": wrong " + name + ", now " + BlockedText(name), 0);
      throw ToolError(kExitBlocked, what + ": " + BlockedText(name), 0);
    }
    throw ToolError(kExitRefused, what + ": wrong " + name + ", " + TriesLeftText(*tries), *tries);
  }
  // Reached when the library gives no retry count; the code alone then picks the message.
  ThrowForLastError(what, code, currentCert_, PinRoleName(role));
}

// Asks the family table before the key is called, so the user reads that the family lacks the
// operation and not a bare refusal code.
void Key::Need(Operation operation, const char *what) const {
  if (!FamilyHas(family_, operation)) {
    throw ToolError(kExitRefused, std::string(what) + ": keys of family " + FamilyLetter(family_) +
                                      " do not offer this");
  }
}

std::optional<std::string> Key::DeviceState() const {
  if (!FamilyHas(family_, Operation::kGetDevState)) return std::nullopt;
  char state[qelt::DEVICE_STATE_CAPACITY] = {0};
  if (QELT_SCardGetDevState(sizeof state, Addr(state)) == 0) return std::nullopt;
  // Takes exactly SLOT_COUNT characters and does not stop at a NUL, so the state buffer must be at
  // least that long. Each slot becomes one digit: "01..." means the first is not present and the
  // second is.
  std::string text(state, qelt::SLOT_COUNT);
  for (char &c : text) c = (c == qelt::DEVICE_PRESENT) ? '1' : '0';
  return text;
}

std::optional<std::string> Key::ContainerName() const {
  if (family_ != Family::kM) return std::nullopt;
  return qelt_client::ReadContainerName();
}

void Key::VerifyPin(const SecureBuffer &pin) {
  SetLastError(0);
  // Only 1 counts as success here, whereas InstallPin accepts any nonzero result.
  if (QELT_SCardVerifyUserPin(pin.data(), static_cast<uint32_t>(pin.size())) == 1) return;
  FailPin("PIN verification", PinRole::kUser, {{PinRole::kUser, pin.size()}});
}

void Key::ChangePin(const SecureBuffer &current, const SecureBuffer &next) {
  SetLastError(0);
  if (QELT_SCardChangeUserPin(current.data(), static_cast<uint32_t>(current.size()), next.data(),
                              static_cast<uint32_t>(next.size())) == 1) {
    return;
  }
  // The current PIN is the one being tried, so it takes the role; the new one is listed only for
  // its length.
  FailPin("PIN change", PinRole::kUser,
          {{PinRole::kUser, current.size()}, {PinRole::kNewUser, next.size()}});
}

void Key::InstallPin(const SecureBuffer &admin, const SecureBuffer &next) {
  // Family M takes the PIN as typed (its backend encodes it for the card),
  // but only of the length its VERIFY accepts.
  if (family_ == Family::kM &&
      (next.size() < QELT_PIN_LENGTH_MIN || next.size() > QELT_PIN_LENGTH_MAX)) {
    // The key has not been called yet, so there is no last error to read and the code is passed in
    // directly.
    ThrowForLastError("PIN install", QELT_ERROR_BAD_PIN_LENGTH, currentCert_);
  }
  SetLastError(0);
  if (QELT_SCardInstallUserPin(Addr(admin.data()), static_cast<intptr_t>(admin.size()),
                               Addr(next.data()), static_cast<intptr_t>(next.size())) != 0) {
    return;
  }
  // Here the admin PIN is the one tried, so the failure must not be reported with the user PIN's
  // retry count.
  FailPin("PIN install", PinRole::kAdmin,
          {{PinRole::kAdmin, admin.size()}, {PinRole::kNewUser, next.size()}});
}

void Key::SelectCert(int number) {
  // Slots count from 1, so 0 is rejected before the key sees it.
  if (number < 1 || number > kCertSlots) {
    UsageError("certificate numbers run from 1 to " + std::to_string(kCertSlots));
  }
  SetLastError(0);
  if (QELT_SCardSetCertNo(number) == 0) Fail("selecting certificate " + std::to_string(number));
  // Set only after the key has accepted the number; after a failure, messages go on naming the
  // slot that was selected before.
  currentCert_ = number;
}

int Key::CertNumber() {
  // A family that cannot tell its slot gets the last one remembered here. For the others the key's
  // answer also refreshes currentCert_.
  if (!FamilyHas(family_, Operation::kGetCertNo)) return currentCert_;
  uint32_t number = 0;
  SetLastError(0);
  if (QELT_SCardGetCertNo(Addr(&number)) == 0) Fail("reading the certificate number");
  currentCert_ = static_cast<int>(number);
  return currentCert_;
}

std::vector<uint8_t> Key::ReadCert(int number) {
  // The selection outlasts the read: later operations work on this slot until another is selected.
  SelectCert(number);
  std::vector<uint8_t> der;
  if (!FillBuffer(der, 4096, [](intptr_t b, intptr_t l) { return QELT_SCardReadCert(b, l); })) {
    Fail("reading certificate " + std::to_string(number));
  }
  return der;
}

void Key::WriteCert(const std::vector<uint8_t> &der) {
  SetLastError(0);
  // Only the address is passed, not the size, so der has to hold a whole certificate.
  if (QELT_SCardWriteCert(Addr(der.data())) == 0) {
    Fail("writing certificate " + std::to_string(currentCert_));
  }
}

void Key::GenerateKey(int bits) {
  SetLastError(0);
  if (QELT_SCardGenRSAKey(bits, 0) == 0) {
    Fail("generating a key pair in slot " + std::to_string(currentCert_));
  }
}

std::vector<uint8_t> Key::PublicKey() {
  Need(Operation::kGetPubKey, "reading the public key");
  std::vector<uint8_t> der;
  if (!FillBuffer(der, 1024, [](intptr_t b, intptr_t l) { return QELT_SCardGetPubKey(b, l); })) {
    Fail("reading the public key of slot " + std::to_string(currentCert_));
  }
  return der;
}

// Differs from PublicKey in what counts as failure: a family without the operation and a slot
// without a key pair both give an empty result, while other errors still throw.
std::optional<std::vector<uint8_t>> Key::PublicKeyIfAny() {
  if (!FamilyHas(family_, Operation::kGetPubKey)) return std::nullopt;
  std::vector<uint8_t> der;
  if (FillBuffer(der, 1024, [](intptr_t b, intptr_t l) { return QELT_SCardGetPubKey(b, l); })) {
    return der;
  }
  if (GetLastError() == code::kNotFound) return std::nullopt;
  Fail("reading the public key of slot " + std::to_string(currentCert_));
}

void Key::NeedKeyPair(const std::string &what) {
  // A family that cannot read public keys passes unchecked, since a missing pair cannot be seen
  // there beforehand.
  if (!FamilyHas(family_, Operation::kGetPubKey) || PublicKeyIfAny()) return;
  throw ToolError(kExitRefused, what + ": certificate slot " + std::to_string(currentCert_) +
                                    " holds no key pair (qelt key gen makes one)");
}

void Key::CheckCiphertextLength(size_t length) {
  const int bits = KeyPairBits();
  // An RSA ciphertext is exactly as long as the key pair's modulus.
  if (bits <= 0 || length == static_cast<size_t>(bits) / 8) return;
  UsageError("decrypting: the ciphertext is " + std::to_string(length) + " bytes; one of this " +
             std::to_string(bits) + "-bit key pair is " + std::to_string(bits / 8) +
             " bytes (the key size in bytes)");
}

std::optional<std::vector<uint8_t>> Key::SignDigestIfAny(int hashAlgorithm,
                                                         const std::vector<uint8_t> &digest) {
  std::vector<uint8_t> signature;
  // 512 bytes hold a signature of up to 4096 bits, so the second call in FillBuffer is needed only
  // beyond that.
  const bool ok = FillBuffer(signature, 512, [&](intptr_t b, intptr_t l) {
    return QELT_SCardSignDigest(hashAlgorithm, Addr(digest.data()),
                                static_cast<intptr_t>(digest.size()), b, l);
  });
  if (ok) return signature;
  // An empty slot is an answer here, not an error, so a caller can go on to another slot;
  // SignDigest makes the same call but throws.
  if (GetLastError() == code::kNotFound) return std::nullopt;
  Fail("signing");
}

std::vector<uint8_t> Key::SignDigestInfo(const std::vector<uint8_t> &digestInfo) {
  std::vector<uint8_t> signature;
  // No hash algorithm goes with this call, so the caller's bytes must already name it, as a
  // DigestInfo does.
  const bool ok = FillBuffer(signature, 512, [&](intptr_t b, intptr_t l) {
    return QELT_SCardSign(Addr(digestInfo.data()), static_cast<intptr_t>(digestInfo.size()), b, l);
  });
  if (!ok) Fail("signing");
  return signature;
}

std::vector<uint8_t> Key::SignDigest(int hashAlgorithm, const std::vector<uint8_t> &digest) {
  std::vector<uint8_t> signature;
  const bool ok = FillBuffer(signature, 512, [&](intptr_t b, intptr_t l) {
    return QELT_SCardSignDigest(hashAlgorithm, Addr(digest.data()),
                                static_cast<intptr_t>(digest.size()), b, l);
  });
  if (!ok) Fail("signing");
  return signature;
}

bool Key::VerifyDigest(int hashAlgorithm, const std::vector<uint8_t> &digest,
                       const std::vector<uint8_t> &signature) {
  // A leftover kInvalidData would otherwise make an unrelated failure look like a signature that
  // does not match.
  SetLastError(0);
  if (QELT_SCardVerifyDigest(hashAlgorithm, Addr(digest.data()),
                             static_cast<intptr_t>(digest.size()), Addr(signature.data()),
                             static_cast<intptr_t>(signature.size())) != 0) {
    return true;
  }
  // This code means the signature does not fit the digest, which is a result; other codes mean the
  // check could not be made, and they throw.
  if (GetLastError() == code::kInvalidData) return false;
  Fail("verifying");
}

int Key::KeyPairBits() {
  if (!FamilyHas(family_, Operation::kGetPubKey)) return 0;
  try {
    return PublicKeyBits(PublicKey());
  } catch (const ToolError &) {
    // 0 stands for "not known", whatever the cause, including a slot without a key pair. Callers
    // must test for it before they calculate with the size.
    return 0;
  }
}

std::vector<uint8_t> Key::Encrypt(const std::vector<uint8_t> &plain) {
  std::vector<uint8_t> cipher;
  const bool ok = FillBuffer(cipher, 512, [&](intptr_t b, intptr_t l) {
    return QELT_SCardRSAEncrypt(Addr(plain.data()), static_cast<intptr_t>(plain.size()), b, l);
  });
  if (ok) return cipher;
  // PKCS #1 v1.5 padding takes 11 bytes of the key's size.
  constexpr size_t kPadding = 11;
  // An input that would fit even the small key size cannot have failed for its length, so it goes
  // on to the general message.
  if (GetLastError() == code::kInvalidParameter &&
      (plain.empty() || plain.size() > kSmallKeyBits / 8 - kPadding)) {
    // This calls the library again and may replace the last error, which is why both ways out of
    // this block are usage errors that do not read it.
    const int bits = KeyPairBits();
    const size_t keyBytes = bits > 0 ? static_cast<size_t>(bits) / 8 : 0;
    // A known 2048-bit pair gives 256 - 11 = 245 bytes. With the size unknown, the limits for both
    // key sizes are named.
    const std::string limit =
        keyBytes > kPadding
            ? std::to_string(keyBytes - kPadding) + " bytes for this " + std::to_string(bits) +
                  "-bit key pair (its size in bytes less 11)"
            : std::to_string(kLargeKeyBits / 8 - kPadding) + " bytes for a " +
                  std::to_string(kLargeKeyBits) + "-bit key pair, " +
                  std::to_string(kSmallKeyBits / 8 - kPadding) + " for a " +
                  std::to_string(kSmallKeyBits) + "-bit one (the key size in bytes less 11)";
    if (plain.empty()) UsageError("encrypting: the input is empty; the key takes 1 to " + limit);
    UsageError("encrypting: the input is " + std::to_string(plain.size()) +
               " bytes, more than the key takes: at most " + limit);
  }
  Fail("encrypting");
}

SecureBuffer Key::Decrypt(const std::vector<uint8_t> &cipher) {
  // Collects the plaintext in a SecureBuffer from the start, so no ordinary vector holds it on the
  // way.
  SecureOut plain(0);
  const bool ok = FillBuffer(plain, 512, [&](intptr_t b, intptr_t l) {
    return QELT_SCardRSADecrypt(Addr(cipher.data()), static_cast<intptr_t>(cipher.size()), b, l);
  });
  // bytes is a member, not a local variable, so it would not be moved out without being asked.
  if (ok) return std::move(plain.bytes);
  // Family M tells no key size; a length that fits no key pair is named.
  if (GetLastError() == code::kInvalidParameter && cipher.size() != kSmallKeyBits / 8 &&
      cipher.size() != kLargeKeyBits / 8) {
    UsageError(
        "decrypting: the ciphertext is " + std::to_string(cipher.size()) +
        " bytes; a ciphertext is as long as the key pair: " + std::to_string(kLargeKeyBits / 8) +
        " bytes for " + std::to_string(kLargeKeyBits) + " bits, " +
        std::to_string(kSmallKeyBits / 8) + " for " + std::to_string(kSmallKeyBits));
  }
  Fail("decrypting");
}

std::vector<uint8_t> Key::Random(uint32_t count) {
  Need(Operation::kGetRandom, "drawing random bytes");
  std::vector<uint8_t> bytes(count);
  SetLastError(0);
  // The length goes in by value and none comes back, so success is taken to mean that the whole
  // buffer was filled.
  const intptr_t length = static_cast<intptr_t>(bytes.size());
  if (QELT_SCardGetRandom(Addr(bytes.data()), length) == 0) Fail("drawing random bytes");
  return bytes;
}

void Key::Blank(const SecureBuffer &admin) {
  Need(Operation::kBlank, "blanking");
  SetLastError(0);
  if (QELT_SCardBlankEKey(Addr(admin.data()), static_cast<intptr_t>(admin.size())) == 1) return;
  FailPin("blanking", PinRole::kAdmin, {{PinRole::kAdmin, admin.size()}});
}

void Key::Format(const SecureBuffer &admin, const SecureBuffer &newUser,
                 const std::vector<uint8_t> &containerName, int userPinTries) {
  Need(Operation::kFormat, "formatting");
  // Checked ahead of the call, so a new PIN of the wrong length is turned down before the key is
  // asked to format.
  if (newUser.size() < QELT_PIN_LENGTH_MIN || newUser.size() > QELT_PIN_LENGTH_MAX) {
    ThrowForLastError("formatting", QELT_ERROR_BAD_PIN_LENGTH, currentCert_);
  }
  SetLastError(0);
  if (QELT_SCardFormatEKey(Addr(admin.data()), static_cast<intptr_t>(admin.size()),
                           Addr(newUser.data()), static_cast<intptr_t>(newUser.size()),
                           Addr(containerName.data()), static_cast<intptr_t>(containerName.size()),
                           userPinTries) == 1) {
    return;
  }
  // The admin PIN authorizes the format and so takes the blame for a wrong try; the new user PIN
  // is listed for its length.
  FailPin("formatting", PinRole::kAdmin,
          {{PinRole::kAdmin, admin.size()}, {PinRole::kNewUser, newUser.size()}});
}

}  // namespace qelt_tool
