// A reader that answers at once: 90 00 to everything, a 100-byte record
// to READ BINARY.
#include <string.h>

#include "BackendCodes.h"
#include "BenchControl.h"
#include "MwUsbD.h"
#include "StandIns.h"

extern "C" {

uint16_t QELT_CALL Mw_GetDevState(char *deviceState) {
  // Nonzero means failure in this driver, the reverse of the card DLLs' 1 for success.
  if (BenchPresentFamily() != KEY_TYPE_MCARD) return 1;
  // Copies the ten characters without the literal's terminating zero, so the result is not a C
  // string.
  memcpy(deviceState, "1000000000", qelt::DEVICE_STATE_CAPACITY);
  return 0;
}

uint16_t QELT_CALL mw_init(int32_t, int32_t, uint32_t *readerHandle) {
  *readerHandle = 0x5244;
  return 0;
}

uint16_t QELT_CALL mw_reset(uint32_t, uint8_t *atr, uint32_t *atrLength) {
  static const uint8_t kAtr[] = {0x3B, 0x02, 0x14, 0x50};
  memcpy(atr, kAtr, sizeof kAtr);
  *atrLength = sizeof kAtr;
  return 0;
}

int32_t QELT_CALL mw_protocol(uint32_t, uint32_t commandLength, const uint8_t *command,
                              uint32_t *responseLength, uint8_t *response) {
  uint32_t length = 0;
  // The length test comes first so that command[1] is read only when the command has an
  // instruction byte.
  if (commandLength >= 2 && command[1] == qelt::INS_READ_BINARY) {
    for (uint32_t i = 0; i < 100; ++i) response[i] = static_cast<uint8_t>(i);
    length = 100;
  }
  // The status word follows the data, high byte first: at offsets 100 and 101 after a record, 102
  // bytes in all, else at 0 and 1.
  response[length++] = qelt::HighByte(qelt::SW_OK);
  response[length++] = qelt::LowByte(qelt::SW_OK);
  *responseLength = length;
  return 0;
}

int32_t QELT_CALL mw_close(uint32_t) { return 0; }

}  // extern "C"

QELT_MWUSBD_OPERATIONS(QELT_BENCH_OPERATION)
