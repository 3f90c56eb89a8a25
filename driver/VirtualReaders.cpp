#include "VirtualReaders.h"

#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>

#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ApduTrace.h"
#include "Bay.h"
#include "PlatformFiles.h"
#include "ReaderBackend.h"
#include "VirtualCard.h"

namespace mwusbd {
namespace {

using qsim::Bay;
using qsim::CardStateError;
using qsim::Family;
using qsim::PluggedKey;
using qsim::VirtualCard;

constexpr const char *kTraceOrigin = "virtual";
constexpr int kSlots = qelt::SLOT_COUNT;

uint16_t Status(uint32_t code) { return static_cast<uint16_t>(code & 0xFFFF); }
int32_t Result(uint32_t code) { return static_cast<int32_t>(code); }

// Only when asked: a library does not write to its caller's standard error.
void Report(const char *what, const std::exception &e) {
  if (ApduTraceRequested()) fprintf(stderr, "MwUsbD: %s: %s\n", what, e.what());
}

// Wipes the PIN hashes and private keys of a card state when it goes out of
// scope.
struct Wiped {
  explicit Wiped(nlohmann::json &state) : state_(state) {}
  ~Wiped() { VirtualCard::WipeSecrets(state_); }
  Wiped(const Wiped &) = delete;
  Wiped &operator=(const Wiped &) = delete;
  nlohmann::json &state_;
};

class VirtualReaders : public ReaderBackend {
 public:
  uint16_t GetDevState(char *deviceState) override;
  uint16_t Init(int32_t slotIndex, int32_t mode, uint32_t *readerHandle) override;
  uint16_t Reset(uint32_t readerHandle, uint8_t *atr, uint32_t *atrLength) override;
  int32_t Protocol(uint32_t readerHandle, uint32_t commandLength, const uint8_t *command,
                   uint32_t *responseLength, uint8_t *response) override;
  int32_t Close(uint32_t readerHandle) override;

 private:
  struct Reader {
    std::filesystem::path bayDir;  // the bay as it was when the reader opened
    int slot = 0;                  // 1..8
    std::string keyId;
    uint64_t insertion = 0;           // a key pulled and put back is another insertion
    std::optional<VirtualCard> card;  // powered while set
    bool removed = false;             // the key left: dead until closed
    // The SHA-256 of the key file the card's stored part was last loaded
    // from or saved as; zero when unknown. A command meets the file again
    // only when it changed.
    Bay::Digest loaded{};
  };

  // The key left: the reader stays dead until closed.
  static uint32_t Pulled(Reader &reader) {
    reader.card.reset();
    reader.removed = true;
    return qelt::READER_CARD_REMOVED;
  }

  // Whether the key of the reader is still in its slot, not pulled since.
  static bool StillPlugged(Bay &bay, const Reader &reader) {
    const std::optional<PluggedKey> key = bay.At(reader.slot);
    return key && key->family == Family::M && key->id == reader.keyId &&
           key->insertion == reader.insertion;
  }

  static void ReportDamaged(const Bay &bay, const Reader &reader, const CardStateError &e) {
    if (ApduTraceRequested())
      fprintf(stderr, "MwUsbD: %s: %s\n", qplat::PathText(bay.KeyFile(reader.keyId)).c_str(),
              e.what());
  }

  uint32_t NewHandle() {
    // Never 0, never one handed out before in this process.
    do {
      ++nextHandle_;
    } while (nextHandle_ == 0 || readers_.count(nextHandle_) != 0);
    return nextHandle_;
  }

  std::mutex mutex_;
  std::map<uint32_t, Reader> readers_;
  uint32_t nextHandle_ = 0x56520000;
};

uint16_t VirtualReaders::GetDevState(char *deviceState) {
  if (deviceState == nullptr) return Status(qelt::READER_BAD_PARAMETER);
  try {
    Bay bay;
    char state[qelt::DEVICE_STATE_CAPACITY];
    memset(state, '0', sizeof state);
    for (const PluggedKey &key : bay.Plugged()) {
      if (key.family == Family::M && key.slot >= 1 && key.slot <= kSlots) state[key.slot - 1] = '1';
    }
    memcpy(deviceState, state, sizeof state);
    return Status(qelt::READER_OK);
  } catch (const std::exception &e) {
    Report("device state", e);
    return Status(qelt::READER_INTERNAL_ERROR);
  }
}

uint16_t VirtualReaders::Init(int32_t slotIndex, int32_t /*mode*/, uint32_t *readerHandle) {
  if (readerHandle == nullptr) return Status(qelt::READER_BAD_PARAMETER);
  *readerHandle = 0;
  if (slotIndex < 0 || slotIndex >= kSlots) return Status(qelt::READER_BAD_PARAMETER);
  try {
    Bay bay;
    const std::optional<PluggedKey> key = bay.At(slotIndex + 1);
    if (!key || key->family != Family::M) return Status(qelt::READER_NO_CARD);
    std::lock_guard<std::mutex> guard(mutex_);
    const uint32_t handle = NewHandle();
    readers_[handle] = Reader{bay.dir(), slotIndex + 1, key->id, key->insertion, std::nullopt};
    *readerHandle = handle;
    return Status(qelt::READER_OK);
  } catch (const std::exception &e) {
    Report("open", e);
    return Status(qelt::READER_INTERNAL_ERROR);
  }
}

uint16_t VirtualReaders::Reset(uint32_t readerHandle, uint8_t *atr, uint32_t *atrLength) {
  try {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = readers_.find(readerHandle);
    if (it == readers_.end()) return Status(qelt::READER_BAD_HANDLE);
    Reader &reader = it->second;
    reader.card.reset();
    if (reader.removed) return Status(qelt::READER_CARD_REMOVED);
    if (atrLength == nullptr) return Status(qelt::READER_BAD_PARAMETER);
    const std::vector<uint8_t> answer = VirtualCard::Atr();
    if (atr == nullptr || *atrLength < answer.size()) {
      *atrLength = static_cast<uint32_t>(answer.size());
      return Status(qelt::READER_BUFFER_TOO_SMALL);
    }
    if (!Bay::Exists(reader.bayDir)) return Status(Pulled(reader));
    Bay bay(reader.bayDir);
    Bay::Lock lock = bay.Locked();
    if (!StillPlugged(bay, reader)) return Status(Pulled(reader));
    try {
      reader.loaded = Bay::Digest{};
      Bay::Digest digest{};
      std::optional<nlohmann::json> state = bay.LoadKeyIfChanged(reader.keyId, digest);
      if (!state) state = bay.LoadKey(reader.keyId);
      Wiped wiped(*state);
      reader.card.emplace(*state);
      reader.loaded = digest;
    } catch (const CardStateError &e) {
      ReportDamaged(bay, reader, e);
      return Status(qelt::READER_INTERNAL_ERROR);
    }
    memcpy(atr, answer.data(), answer.size());
    *atrLength = static_cast<uint32_t>(answer.size());
    return Status(qelt::READER_OK);
  } catch (const std::exception &e) {
    Report("reset", e);
    return Status(qelt::READER_INTERNAL_ERROR);
  }
}

int32_t VirtualReaders::Protocol(uint32_t readerHandle, uint32_t commandLength,
                                 const uint8_t *command, uint32_t *responseLength,
                                 uint8_t *response) {
  if (responseLength == nullptr) return Result(qelt::READER_BAD_PARAMETER);
  const uint32_t capacity = *responseLength;
  *responseLength = 0;
  if (response == nullptr || (command == nullptr && commandLength != 0))
    return Result(qelt::READER_BAD_PARAMETER);
  const bool trace = ApduTraceRequested();
  if (trace) TraceApduCommand(kTraceOrigin, command, commandLength);
  try {
    std::vector<uint8_t> answer;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = readers_.find(readerHandle);
      if (it == readers_.end()) return Result(qelt::READER_BAD_HANDLE);
      Reader &reader = it->second;
      if (reader.removed) return Result(qelt::READER_CARD_REMOVED);
      if (!reader.card) return Result(qelt::READER_UNPOWERED);
      if (!Bay::Exists(reader.bayDir)) return Result(Pulled(reader));
      Bay bay(reader.bayDir);
      // One command is one read-modify-write of the key's state.
      Bay::Lock lock = bay.Locked();
      if (!StillPlugged(bay, reader)) return Result(Pulled(reader));
      // Unknown from here until the command ends without a change or a
      // failure: the card may then hold what the file does not.
      Bay::Digest digest = std::exchange(reader.loaded, Bay::Digest{});
      try {
        if (std::optional<nlohmann::json> state = bay.LoadKeyIfChanged(reader.keyId, digest)) {
          Wiped wiped(*state);
          reader.card->LoadState(*state);
        }
      } catch (const CardStateError &e) {
        ReportDamaged(bay, reader, e);
        return Result(qelt::READER_INTERNAL_ERROR);
      }
      VirtualCard &card = *reader.card;
      auto save = [&] {
        nlohmann::json state = card.SaveState();
        Wiped wiped(state);
        bay.SaveKey(reader.keyId, state);
      };
      // A PIN's lowered counter is stored before the PIN is compared; a
      // store that fails is the driver's failure, not the card's answer.
      std::optional<std::string> saveError;
      card.SetSaveNow([&] {
        try {
          save();
        } catch (const std::exception &e) {
          saveError = e.what();
          throw;
        }
      });
      answer = card.Transmit(command, commandLength);
      card.SetSaveNow(nullptr);
      if (saveError) {
        if (ApduTraceRequested())
          fprintf(stderr, "qsim driver: exchange: %s\n", saveError->c_str());
        return Result(qelt::READER_INTERNAL_ERROR);
      }
      // Whatever else changed reaches the disk before the answer leaves.
      if (card.StateChanged()) save();
      // What a save stored is the card's own: the next command reads it
      // again, since its digest is not the one kept.
      reader.loaded = digest;
    }
    if (trace)
      TraceApduResponse(kTraceOrigin, command, commandLength, answer.data(), answer.size());
    if (answer.size() > capacity) {
      OPENSSL_cleanse(answer.data(), answer.size());
      return Result(qelt::READER_BUFFER_TOO_SMALL);
    }
    memcpy(response, answer.data(), answer.size());
    *responseLength = static_cast<uint32_t>(answer.size());
    OPENSSL_cleanse(answer.data(), answer.size());
    return Result(qelt::READER_OK);
  } catch (const std::exception &e) {
    Report("exchange", e);
    return Result(qelt::READER_INTERNAL_ERROR);
  }
}

int32_t VirtualReaders::Close(uint32_t readerHandle) {
  std::lock_guard<std::mutex> guard(mutex_);
  return Result(readers_.erase(readerHandle) != 0 ? qelt::READER_OK : qelt::READER_BAD_HANDLE);
}

}  // namespace

std::unique_ptr<ReaderBackend> MakeVirtualReaders() { return std::make_unique<VirtualReaders>(); }

}  // namespace mwusbd
