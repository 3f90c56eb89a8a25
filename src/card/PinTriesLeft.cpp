// How many user-PIN tries remain, read from what the latest PIN command left.
#include "Frame.h"
#include "KeyState.h"

namespace qelt {
namespace {

constexpr uint16_t kStatusBlocked = 0x6983;
constexpr uint8_t kSw1Counter = 0x63;      // 63 CX: X tries left
constexpr uint8_t kSw1CounterRead = 0x90;  // family M install: counter word 90 0X

bool DecodeTriesLeft(int32_t keyType, uint16_t status, uint8_t *tries) {
  if (keyType < KEY_TYPE_MCARD || keyType > KEY_TYPE_HCARD) return false;
  const uint8_t sw1 = static_cast<uint8_t>(status >> 8);
  if (status == kStatusBlocked) {
    *tries = 0;
    return true;
  }
  if (sw1 == kSw1Counter || (keyType == KEY_TYPE_MCARD && sw1 == kSw1CounterRead)) {
    *tries = static_cast<uint8_t>(status & 0x0F);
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
  if (!qelt::DecodeTriesLeft(qelt::KeyState.keyType, qelt::KeyState.lastStatus, &tries)) return 0;
  *triesLeft = tries;
  return 1;
}
