// The process-wide record of the bound key, and the key-type codes.
#ifndef QELT_KEYSTATE_H
#define QELT_KEYSTATE_H

#include <stdint.h>

#include "BackendCodes.h"
#include "QELTSCardCert.h"  // the KEY_TYPE_ codes

namespace qelt {

// A KEY_TYPE_ code, kept exactly as stored: routing must not misread a value
// outside the codes.
using KeyType = int32_t;

struct KeyStateRecord {
  uint32_t mcardHandle;   // from InitMCard; 0: none
  uint32_t readerHandle;  // from mw_init; 0: none
  // What the latest PIN command left for the tries-left count: a failing
  // card status word (SW1 * 256 + SW2), family M's counter read after a
  // failed install (counter byte low, 0x90 high), or the low 16 bits of a
  // backend's last-error code. Written by the PIN commands only.
  uint16_t lastStatus;
  int32_t keyType;  // a KeyType code, stored as received
};

// Unguarded: callers serialise their calls to the library.
extern KeyStateRecord KeyState;

void ResetKeyState();

constexpr char SLOT_NAMES[SLOT_COUNT][5] = {"USB1", "USB2", "USB3", "USB4",
                                            "USB5", "USB6", "USB7", "USB8"};

}  // namespace qelt

#endif
