// A family-M card: command APDUs in, response APDUs out. The persistent part
// (PINs, container, certificates, key pairs) round-trips through JSON so that
// a reader can keep it on disk between commands; the volatile part (power,
// selection, verified PIN, current certificate number, command chain) lives
// in the object only and is lost with it, as on a real card.
#ifndef QSIM_VIRTUALCARD_H
#define QSIM_VIRTUALCARD_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "BackendCodes.h"

namespace qsim {

// A stored card state that cannot be used; what() names the field.
class CardStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class VirtualCard {
 public:
  static constexpr int kCertSlots = qelt::CERT_SLOT_COUNT;
  static constexpr size_t kMaxCertificate = 8192;
  static constexpr size_t kContainerNameLength = qelt::CONTAINER_NAME_LENGTH;
  static constexpr size_t kContainerRecordLength = 128;
  static constexpr size_t kMaxResponseData = 256;

  // Throws CardStateError when the state is damaged. The card starts powered.
  explicit VirtualCard(const nlohmann::json &state);
  static VirtualCard FromState(const nlohmann::json &state) { return VirtualCard(state); }
  ~VirtualCard();
  VirtualCard(const VirtualCard &) = default;
  VirtualCard(VirtualCard &&) = default;
  VirtualCard &operator=(const VirtualCard &) = default;
  VirtualCard &operator=(VirtualCard &&) = default;

  // Overwrites the PIN hashes and private keys held in a stored state
  // (SaveState's or one read from disk) before the caller lets it go.
  static void WipeSecrets(nlohmann::json &state);

  nlohmann::json SaveState() const;
  // Replaces the persistent part, keeping the volatile one: a reader reloads
  // the card from disk before each command without losing the session.
  void LoadState(const nlohmann::json &state);
  // True once a command changed the persistent part since construction or
  // the last LoadState, or since saveNow last stored it.
  bool StateChanged() const { return changed_; }
  // Stores SaveState() at once. A PIN check calls it with the counter
  // already lowered, before it compares, as a card writes its counter
  // first; when it throws, the command answers 6F 00 and no PIN is
  // compared. Without one the lowered counter is only marked as changed.
  void SetSaveNow(std::function<void()> saveNow) { saveNow_ = std::move(saveNow); }

  static std::vector<uint8_t> Atr();
  // Both clear the security state, the selection and any command chain.
  void PowerOn();
  void Reset() { PowerOn(); }

  // Never throws for any byte string; answers at most 256 data bytes + SW.
  std::vector<uint8_t> Transmit(const uint8_t *apdu, size_t length);

  // The application identifier selected by SELECT with P1 04.
  static const std::vector<uint8_t> &ApplicationId();

 private:
  struct PinRecord {
    std::array<uint8_t, 16> salt{};
    std::array<uint8_t, 32> hash{};
    // PBKDF2's count. A record of the older form (one salted SHA-256) is
    // wrapped as it is read.
    int iterations = 0;
    // The hash is PBKDF2 over the older form's hash: what a record of that
    // form becomes without its PIN. Replaced once the PIN is presented.
    bool wrapped = false;
    uint8_t maxTries = 3;
    uint8_t triesLeft = 3;
  };
  struct Slot {
    std::vector<uint8_t> certificate;  // DER, empty when none
    std::string privateKey;            // PKCS #8 PEM, empty when none
  };
  struct Persistent {
    bool application = true;
    PinRecord user;
    PinRecord admin;
    std::vector<uint8_t> containerName;  // at most 37 bytes
    std::array<Slot, kCertSlots> slots;
  };
  struct Command;

  static Persistent Parse(const nlohmann::json &state);
  std::vector<uint8_t> Dispatch(const Command &command);
  std::vector<uint8_t> ChainableCommand(const Command &command);
  std::vector<uint8_t> InterindustryCommand(const Command &command);
  std::vector<uint8_t> ProprietaryCommand(const Command &command);
  std::vector<uint8_t> ApplicationCommand(const Command &command);
  std::vector<uint8_t> Select(const Command &command);
  std::vector<uint8_t> ReadBinary(const Command &command);
  std::vector<uint8_t> Verify(const Command &command);
  std::vector<uint8_t> ChangePin(const Command &command);
  std::vector<uint8_t> GetData(const Command &command);
  std::vector<uint8_t> InstallPin(const Command &command);
  std::vector<uint8_t> SetCertNo(const Command &command);
  std::vector<uint8_t> WriteCert(const Command &command, const std::vector<uint8_t> &data);
  std::vector<uint8_t> ReadChunk(const Command &command, const std::vector<uint8_t> &object);
  std::vector<uint8_t> ReadCert(const Command &command);
  std::vector<uint8_t> ReadPublicKey(const Command &command);
  std::vector<uint8_t> GenerateKey(const Command &command);
  std::vector<uint8_t> Pso(const Command &command, const std::vector<uint8_t> &data);
  std::vector<uint8_t> Blank(const Command &command);
  std::vector<uint8_t> Format(const Command &command);

  // Checks a PIN against a record; a mismatch costs a try and is marked as a
  // change, so that the lowered counter is saved before the answer leaves.
  uint16_t CheckPin(PinRecord &record, const uint8_t *pin, size_t length);
  void SetPin(PinRecord &record, const uint8_t *pin, size_t length, uint8_t tries);
  void EraseSlots();
  std::vector<uint8_t> ContainerRecord() const;

  Persistent state_;
  bool changed_ = false;
  std::function<void()> saveNow_;

  // Volatile.
  enum class Df { kMaster, kApplication };
  Df currentDf_ = Df::kMaster;
  bool efSelected_ = false;
  bool applicationSelected_ = false;
  bool userVerified_ = false;
  int certNo_ = 1;
  struct Chain {
    bool active = false;
    uint8_t ins = 0, p1 = 0, p2 = 0;
    std::vector<uint8_t> data;
  } chain_;
};

}  // namespace qsim

#endif
