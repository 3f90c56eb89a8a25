#ifndef QELT_PINCOMMANDS_H
#define QELT_PINCOMMANDS_H

#include <stddef.h>
#include <stdint.h>

#include "BackendCodes.h"

namespace qelt {

constexpr size_t PIN_WORK_CAPACITY = 20;
constexpr uint8_t PIN_SEPARATOR = 0xFF;

// Reduces every nibble above 9 by 9, in place, so each byte is packed BCD.
void FoldPinNibbles(uint8_t *bytes, size_t count);

// A heap block of the low 8 bits of pinLength bytes holding the encoded PIN,
// or null when it cannot be allocated. The caller wipes and frees it.
uint8_t *EncodePinCopy(const uint8_t *pin, uint32_t pinLength);

}  // namespace qelt

#endif
