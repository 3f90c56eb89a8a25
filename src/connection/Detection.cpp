// Binding the process to one attached key.
#include <string.h>

#include "Backends.h"
#include "Frame.h"
#include "KeyState.h"
#include "MwUsbD.h"

namespace qelt {
namespace {

// The lowest slot marked present, or -1.
int FirstPresentSlot(const char (&deviceState)[DEVICE_STATE_CAPACITY]) {
  for (int i = 0; i < SLOT_COUNT; ++i) {
    if (deviceState[i] == DEVICE_PRESENT) return i;
  }
  return -1;
}

enum class Probe { kBound, kNotFound, kRefused };

using DeviceState = char[DEVICE_STATE_CAPACITY];

Probe ProbeMCard(DeviceState &deviceState) {
  if (Mw_GetDevState(deviceState) != 0) return Probe::kNotFound;
  const int slot = FirstPresentSlot(deviceState);
  if (slot < 0) return Probe::kNotFound;

  uint32_t readerHandle = 0;
  if (mw_init(slot, 1, &readerHandle) != 0) {
    // The driver may have half-opened the reader.
    mw_close(readerHandle);
    return Probe::kNotFound;
  }
  uint8_t atr[ATR_CAPACITY] = {};
  uint32_t atrLength = ATR_CAPACITY;
  if (mw_reset(readerHandle, atr, &atrLength) != 0) {
    mw_close(readerHandle);
    return Probe::kRefused;
  }
  const uint32_t cardHandle = InitMCard(readerHandle);
  if (IsMCardRefusal(cardHandle)) {
    mw_close(readerHandle);
    return Probe::kRefused;
  }
  KeyState.keyType = KEY_TYPE_MCARD;
  KeyState.readerHandle = readerHandle;
  KeyState.mcardHandle = cardHandle;
  return Probe::kBound;
}

// Families Z and H: ask for the device state, connect to the first listed
// slot only.
template <typename DevStateFn, typename ConnectFn>
bool ProbeListedFamily(DeviceState &deviceState, DevStateFn getDevState, ConnectFn connect,
                       KeyType keyType) {
  memset(deviceState, 0, sizeof deviceState);
  if (getDevState(static_cast<intptr_t>(DEVICE_STATE_CAPACITY),
                  reinterpret_cast<intptr_t>(deviceState)) == 0) {
    return false;
  }
  const int slot = FirstPresentSlot(deviceState);
  if (slot < 0) return false;
  if (connect(SLOT_NAMES[slot]) == 0) return false;
  KeyState.keyType = keyType;
  return true;
}

int32_t Detect() {
  ResetKeyState();
  // One buffer for the whole detection; zeroed here too, so that a driver
  // that reports success without writing leaves no stack bytes to be read.
  DeviceState deviceState = {};

  switch (ProbeMCard(deviceState)) {
    case Probe::kBound:
      return 1;
    case Probe::kRefused:
      return 0;  // a family-M key that refuses ends the probe
    case Probe::kNotFound:
      break;
  }

  // Family S has a single fixed slot name.
  if (InitSCard(SLOT_NAMES[0]) != 0) {
    KeyState.keyType = KEY_TYPE_SCARD;
    return 1;
  }
  if (ProbeListedFamily(deviceState, ZCardGetDevState, InitZCard, KEY_TYPE_ZCARD)) return 1;
  if (ProbeListedFamily(deviceState, HCardCert_Ordinal_18, HCardCert_Ordinal_1, KEY_TYPE_HCARD))
    return 1;
  return 0;
}

}  // namespace
}  // namespace qelt

QELT_EXPORT QELT_InitSCard(void) {
  QELT_MANAGE_STATE();
  return qelt::Detect();
}

QELT_EXPORT QELT_GetKeyType(void) {
  QELT_MANAGE_STATE();
  return qelt::KeyState.keyType;
}
