// The family-M key of one bay slot as the card in vpcd's reader. Every
// command reloads the key's state from the bay and saves it back when it
// changed, under the bay's lock, just as the virtual readers do: the card
// served here and the key the other tools see are one and the same.
#ifndef QELT_BAYCARD_H
#define QELT_BAYCARD_H

#include <filesystem>
#include <optional>
#include <string>

#include "Bay.h"
#include "VirtualCard.h"
#include "VpcdFraming.h"

namespace qvcard {

class BayCard : public VpcdCard {
 public:
  BayCard(std::filesystem::path bayDir, int slot);

  // Whether the slot holds a family-M key now; that key becomes the card.
  bool Insert();
  // Whether the key inserted last is still in its slot.
  bool StillInserted() const { return inserted_; }

  void PowerOff() override;
  void PowerOn() override;
  void Reset() override { PowerOn(); }
  std::vector<uint8_t> Atr() override;
  std::vector<uint8_t> Transmit(const uint8_t *apdu, size_t length) override;

 private:
  // Under the bay lock: whether the inserted key is still there; when it is
  // not, the card leaves the reader.
  bool StillHeld(qsim::Bay &bay);

  std::filesystem::path bayDir_;
  int slot_;
  qsim::PluggedKey key_;
  bool inserted_ = false;
  std::optional<qsim::VirtualCard> card_;  // powered while set
};

}  // namespace qvcard

#endif
