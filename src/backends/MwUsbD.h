// The USB reader driver behind which family-M keys sit.
#ifndef QELT_MWUSBD_H
#define QELT_MWUSBD_H

#include <stdint.h>

#include "Backends.h"

#ifdef __cplusplus
extern "C" {
#endif
// 16-bit status, 0 for success. deviceState: 10 bytes, byte i is '1' when
// slot i + 1 holds a device.
QELT_BACKEND_API uint16_t QELT_CALL Mw_GetDevState(char *deviceState);
QELT_BACKEND_API uint16_t QELT_CALL mw_init(int32_t slotIndex, int32_t mode,
                                            uint32_t *readerHandle);
QELT_BACKEND_API uint16_t QELT_CALL mw_reset(uint32_t readerHandle, uint8_t *atr,
                                             uint32_t *atrLength);
// *responseLength: capacity in, bytes written (SW1 SW2 last) out.
QELT_BACKEND_API int32_t QELT_CALL mw_protocol(uint32_t readerHandle, uint32_t commandLength,
                                               const uint8_t *command, uint32_t *responseLength,
                                               uint8_t *response);
QELT_BACKEND_API int32_t QELT_CALL mw_close(uint32_t readerHandle);
#ifdef __cplusplus
}
#endif

#endif
