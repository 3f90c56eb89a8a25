// How many user-PIN tries remain, read from what the latest PIN command left.
#include "Frame.h"
#include "KeyState.h"

namespace qelt {
namespace {

bool DecodeTriesLeft(int32_t keyType, uint16_t status, uint8_t *tries) {
  if (keyType < KEY_TYPE_MCARD || keyType > KEY_TYPE_HCARD) return false;
  const uint8_t sw1 = static_cast<uint8_t>(status >> 8);
  if (status == SW_PIN_BLOCKED) {
    *tries = 0;
    return true;
  }
  // Family M also accepts SW1_OK because a failed install stores the card's retry reply low byte
  // first: reply bytes 05 90 become 0x9005.
  if (sw1 == SW1_TRIES_LEFT || (keyType == KEY_TYPE_MCARD && sw1 == SW1_OK)) {
    *tries = static_cast<uint8_t>(status & TRIES_LEFT_MASK);
    return true;
  }
  return false;
}

}  // namespace
}  // namespace qelt

QELT_EXPORT QELT_GetPinTimes(uint8_t *triesLeft) {
  QELT_MANAGE_STATE();
  if (triesLeft == nullptr) return 0;
  uint8_t tries = 0;
  // The caller's byte is left untouched when the status holds no count, as after a successful
  // verify, which leaves 0.
  if (!qelt::DecodeTriesLeft(qelt::KeyState.keyType, qelt::KeyState.lastStatus, &tries)) return 0;
  *triesLeft = tries;
  return 1;
}
