// One connection to the key through the library's exports: QELT_InitSCard
// when made, QELT_ExitSCard when it goes. Failures become ToolErrors with
// the exit status and a message a person can act on.
#ifndef QELT_TOOL_KEY_H
#define QELT_TOOL_KEY_H

#include <stdint.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BackendCodes.h"
#include "Families.h"
#include "PinInput.h"
#include "SecureBuffer.h"

namespace qelt_tool {

using qelt_client::Family;
using qelt_client::FamilyHas;
using qelt_client::FamilyLetter;
using qelt_client::Operation;
using qelt_client::SecureBuffer;

// The lengths a PIN of a family may have, in bytes (docs/backends.md).
struct PinLimits {
  size_t min;
  size_t max;
};
PinLimits PinLimitsOf(Family family, PinRole role);

// What the key reports about its PIN, in the same process only.
std::optional<int> PinTriesLeft();

class Key {
 public:
  static constexpr int kCertSlots = qelt::CERT_SLOT_COUNT;
  // The RSA key sizes `key gen` makes.
  static constexpr size_t kSmallKeyBits = 1024;
  static constexpr size_t kLargeKeyBits = 2048;

  // Exit status 3 when no key of any family answers.
  Key();
  ~Key();
  Key(const Key &) = delete;
  Key &operator=(const Key &) = delete;

  Family family() const { return family_; }

  // Throws when the bound family lacks the operation.
  void Need(Operation operation, const char *what) const;

  // Device state of the bound family (8 characters, '1' per occupied slot),
  // or nothing where the family does not report it.
  std::optional<std::string> DeviceState() const;
  std::optional<std::string> ContainerName() const;  // family M only

  void VerifyPin(const SecureBuffer &pin);
  void ChangePin(const SecureBuffer &current, const SecureBuffer &next);
  void InstallPin(const SecureBuffer &admin, const SecureBuffer &next);

  void SelectCert(int number);
  int CertNumber();
  std::vector<uint8_t> ReadCert(int number);
  void WriteCert(const std::vector<uint8_t> &der);
  void GenerateKey(int bits);
  std::vector<uint8_t> PublicKey();
  // The current slot's public key, or nothing when the slot holds no key
  // pair; nothing also where the family does not give public keys.
  std::optional<std::vector<uint8_t>> PublicKeyIfAny();
  // Before a PIN is asked: exit 1 when the current slot is known to hold
  // no key pair (the family gives public keys).
  void NeedKeyPair(const std::string &what);
  // Before a PIN is asked: exit 2 when the ciphertext is not as long as the
  // current key pair, where the family tells its size.
  void CheckCiphertextLength(size_t length);
  // A signature, or nothing when the slot holds no key pair.
  std::optional<std::vector<uint8_t>> SignDigestIfAny(int hashAlgorithm,
                                                      const std::vector<uint8_t> &digest);
  // PKCS #1 v1.5 signature of a DigestInfo built by the caller.
  std::vector<uint8_t> SignDigestInfo(const std::vector<uint8_t> &digestInfo);
  std::vector<uint8_t> SignDigest(int hashAlgorithm, const std::vector<uint8_t> &digest);
  bool VerifyDigest(int hashAlgorithm, const std::vector<uint8_t> &digest,
                    const std::vector<uint8_t> &signature);
  std::vector<uint8_t> Encrypt(const std::vector<uint8_t> &plain);
  SecureBuffer Decrypt(const std::vector<uint8_t> &cipher);
  std::vector<uint8_t> Random(uint32_t count);
  void Blank(const SecureBuffer &admin);
  void Format(const SecureBuffer &admin, const SecureBuffer &newUser,
              const std::vector<uint8_t> &containerName, int userPinTries);

  int currentCert() const { return currentCert_; }

  // The current key pair's size in bits where the family gives its public
  // key, else 0.
  int KeyPairBits();

 private:
  // A failed call: turns the last-error code into a ToolError.
  [[noreturn]] void Fail(const std::string &what) const;
  // `given`: the PINs of the call and their lengths, to name one outside
  // its limits.
  [[noreturn]] void FailPin(const std::string &what, PinRole role,
                            std::initializer_list<std::pair<PinRole, size_t>> given) const;
  [[noreturn]] void ThrowPinFailure(const std::string &what, PinRole role,
                                    std::initializer_list<std::pair<PinRole, size_t>> given) const;

  Family family_;
  int currentCert_ = 1;
};

// What helps when the admin PIN is blocked, which nothing here unblocks.
std::string BlockedAdminHelp();

// Turns a backend's last-error code into a ToolError (exposed for tests of
// the mapping and for messages that add context).
[[noreturn]] void ThrowForLastError(const std::string &what, uint32_t code, int certNumber,
                                    const char *pinName = "PIN");

}  // namespace qelt_tool

#endif
