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
#include "Codes.h"
#include "Families.h"
#include "Secure.h"

namespace qelt_p11 {

using qelt_client::Family;
using qelt_client::FamilyLetter;
namespace code = qelt_client::code;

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
  uint32_t Decrypt(int number, const uint8_t *in, size_t length, SecureBuffer &plain);
  uint32_t Random(uint8_t *out, size_t length);  // not on family M

  // PIN commands; tries holds the count the key told after a refusal.
  uint32_t VerifyPin(const SecureBuffer &pin, std::optional<int> &tries);
  uint32_t ChangePin(const SecureBuffer &current, const SecureBuffer &next,
                     std::optional<int> &tries);
  uint32_t InstallPin(const SecureBuffer &admin, const SecureBuffer &next);

  bool HasRandom() const {
    return qelt_client::FamilyHas(family_, qelt_client::Operation::kGetRandom);
  }

 private:
  uint32_t Select(int number);
  Family family_ = Family::kNone;
};

}  // namespace qelt_p11

#endif
