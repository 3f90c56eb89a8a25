// The machine's PC/SC readers as the driver's slots.
//
// Slot i + 1 (driver index i) is the i-th reader in byte order of the
// reader names as pcsc-lite reports them ("Virtual PCD 00 00" before
// "Virtual PCD 00 01"); readers past the eighth get no slot. The order only
// changes when readers come or go.
#ifndef MWUSBD_PCSCREADERS_H
#define MWUSBD_PCSCREADERS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "BackendCodes.h"

namespace mwusbd {

constexpr int kPcscSlots = qelt::SLOT_COUNT;

// The reader names of a PC/SC multi-string (names ended by NUL, the list by
// an empty name), in slot order. Reads at most length bytes.
std::vector<std::string> PcscSlotOrder(const char *multiString, size_t length);

struct PcscReaderInfo {
  int slot = 0;  // 1..8, or 0 for a reader past the eighth
  std::string name;
  bool cardPresent = false;
  std::string atr;  // hex, when a card is present
};

struct PcscListing {
  bool ok = false;
  std::string error;                    // why the listing failed, or "" when it did not
  std::vector<PcscReaderInfo> readers;  // in slot order; may be empty
};

// What `qelt status` shows in PC/SC mode. Never throws and never blocks
// on a card: presence is asked with a zero timeout.
PcscListing ListPcscReaders();

}  // namespace mwusbd

#endif
