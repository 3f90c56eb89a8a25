#include "BayCard.h"

#include <stdio.h>

#include <exception>
#include <utility>

#include "BackendCodes.h"
#include "Bay.h"

namespace qvcard {
namespace {

// No precise diagnosis: what a card says when it cannot do the command.
std::vector<uint8_t> NoDiagnosis() {
  return {qelt::HighByte(qelt::SW_NO_DIAGNOSIS), qelt::LowByte(qelt::SW_NO_DIAGNOSIS)};
}

void Report(const char *what, const std::exception &e) {
  fprintf(stderr, "qelt-vcard: %s: %s\n", what, e.what());
}

// A key pulled and put back is a new card, as with a real reader.
bool Holds(qsim::Bay &bay, int slot, const qsim::PluggedKey &inserted) {
  const std::optional<qsim::PluggedKey> key = bay.At(slot);
  return key && key->family == qsim::Family::M && key->id == inserted.id &&
         key->insertion == inserted.insertion;
}

}  // namespace

BayCard::BayCard(std::filesystem::path bayDir, int slot)
    : bayDir_(std::move(bayDir)), slot_(slot) {}

bool BayCard::Insert() {
  card_.reset();
  inserted_ = false;
  try {
    qsim::Bay bay(bayDir_);
    const std::optional<qsim::PluggedKey> key = bay.At(slot_);
    if (!key || key->family != qsim::Family::M) return false;
    key_ = *key;
    inserted_ = true;
  } catch (const std::exception &e) {
    Report("reading the bay", e);
  }
  return inserted_;
}

bool BayCard::StillHeld(qsim::Bay &bay) {
  if (Holds(bay, slot_, key_)) return true;
  inserted_ = false;
  card_.reset();
  return false;
}

void BayCard::PowerOff() { card_.reset(); }

void BayCard::PowerOn() {
  card_.reset();
  if (!inserted_) return;
  try {
    qsim::Bay bay(bayDir_);
    qsim::Bay::Lock lock = bay.Locked();
    if (!StillHeld(bay)) return;
    card_.emplace(bay.LoadKey(key_.id));
  } catch (const std::exception &e) {
    Report("power on", e);
  }
}

// pcscd's presence check only asks for the ATR: this is where a key pulled
// while idle is noticed.
std::vector<uint8_t> BayCard::Atr() {
  if (inserted_) {
    try {
      qsim::Bay bay(bayDir_);
      qsim::Bay::Lock lock = bay.Locked();
      StillHeld(bay);
    } catch (const std::exception &) {
      // An unreadable bay is not a pulled key. Asked every few hundred
      // milliseconds, this stays quiet: the next command reports it.
    }
  }
  return qsim::VirtualCard::Atr();
}

std::vector<uint8_t> BayCard::Transmit(const uint8_t *apdu, size_t length) {
  if (!card_) PowerOn();
  if (!card_) return NoDiagnosis();
  try {
    qsim::Bay bay(bayDir_);
    // One command is one read-modify-write of the key's state.
    qsim::Bay::Lock lock = bay.Locked();
    if (!StillHeld(bay)) return NoDiagnosis();
    card_->LoadState(bay.LoadKey(key_.id));
    std::vector<uint8_t> response = card_->Transmit(apdu, length);
    // A lowered retry counter reaches the disk before the answer leaves.
    if (card_->StateChanged()) bay.SaveKey(key_.id, card_->SaveState());
    return response;
  } catch (const std::exception &e) {
    Report("command", e);
    // What is in memory may be ahead of the disk: start again from the disk.
    card_.reset();
    return NoDiagnosis();
  }
}

}  // namespace qvcard
