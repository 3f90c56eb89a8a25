// The module's one connection to the key, through the library's exports
// only. Not synchronised: the module calls it with its lock held, so that
// selecting the certificate number, the operation and reading the
// last-error code are one step.
#ifndef QELT_PKCS11_KEYLINK_H
#define QELT_PKCS11_KEYLINK_H

#include <stdint.h>

#include <optional>
#include <string>

#include "BackendCodes.h"
#include "Secure.h"

namespace qelt_p11 {

enum class Family { kNone = 0, kM = 1, kS = 2, kZ = 3, kH = 4 };
const char *FamilyLetter(Family family);

// Last-error codes of the backends (BackendCodes.h).
namespace code {
constexpr uint32_t kOk = 0;
constexpr uint32_t kInvalidParameter = qelt::LAST_ERROR_INVALID_PARAMETER;
constexpr uint32_t kInsufficientBuffer = qelt::LAST_ERROR_INSUFFICIENT_BUFFER;
constexpr uint32_t kNotVerified = qelt::LAST_ERROR_PIN_NOT_VERIFIED;
constexpr uint32_t kBlocked = qelt::LAST_ERROR_PIN_BLOCKED;
constexpr uint32_t kNotFound = qelt::LAST_ERROR_NOT_FOUND;
constexpr uint32_t kInvalidData = qelt::LAST_ERROR_INVALID_DATA;
constexpr uint32_t kRemoved = qelt::LAST_ERROR_KEY_REMOVED;
constexpr uint32_t kNoKey = qelt::LAST_ERROR_NO_KEY;
constexpr uint32_t kBusy = qelt::LAST_ERROR_KEY_BUSY;
constexpr uint32_t kInternal = qelt::LAST_ERROR_INTERNAL;
// The module's own: the call failed without a code.
constexpr uint32_t kRefused = 0xFFFFFFFFu;
}  // namespace code

constexpr int kCertSlots = qelt::CERT_SLOT_COUNT;

class KeyLink {
 public:
  // Drops any connection, then detects afresh. True: a key is bound.
  bool Bind();
  void Release();
  bool bound() const { return family_ != Family::kNone; }
  Family family() const { return family_; }

  // Whether the bound key still answers, by a call that changes nothing on
  // it (no PIN state, no certificate number).
  bool StillThere();

  // What the key tells about itself, for the token's label and serial.
  std::optional<std::string> ContainerName();  // family M
  int FirstSlot();                             // S, Z, H: 1..8, else 0

  // Every operation below selects the certificate number first and
  // returns the last-error code (0: success). ReadCert tells in selected
  // whether its selection was made; a caller holding the key's lock can
  // pass that on to the next operation on the same number, which then
  // does not select it again.
  uint32_t ReadCert(int number, Bytes &der, bool *selected = nullptr);
  uint32_t PublicKey(int number, Bytes &spki, bool selected = false);  // not on family M
  // Whether the number holds a key pair, asked of the key itself by a
  // public-key encryption, which needs no PIN and changes nothing; the
  // modulus size comes with it. For family M, whose public key no export
  // hands out. 0 when it does, kNotFound when the number is empty.
  uint32_t ProbeKeyPair(int number, size_t &modulusBytes, bool selected = false);
  uint32_t WriteCert(int number, const Bytes &der);
  uint32_t GenerateKey(int number, int bits);
  uint32_t SignDigest(int number, int hashAlgorithm, const Bytes &digest, Bytes &signature);
  uint32_t SignDigestInfo(int number, const uint8_t *info, size_t length, Bytes &signature);
  uint32_t Decrypt(int number, const uint8_t *in, size_t length, SecureBytes &plain);
  uint32_t Random(uint8_t *out, size_t length);  // not on family M

  // PIN commands; tries holds the count the key told after a refusal.
  uint32_t VerifyPin(const SecureBytes &pin, std::optional<int> &tries);
  uint32_t ChangePin(const SecureBytes &current, const SecureBytes &next,
                     std::optional<int> &tries);
  uint32_t InstallPin(const SecureBytes &admin, const SecureBytes &next);

  bool HasRandom() const { return family_ != Family::kNone && family_ != Family::kM; }

 private:
  uint32_t Select(int number);
  Family family_ = Family::kNone;
};

}  // namespace qelt_p11

#endif
