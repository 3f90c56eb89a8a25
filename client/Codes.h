// The last-error codes the exports leave (BackendCodes.h), by the names the
// library's clients use.
#ifndef QELT_CLIENT_CODES_H
#define QELT_CLIENT_CODES_H

#include <stdint.h>

#include "BackendCodes.h"

namespace qelt_client {
namespace code {

constexpr uint32_t kOk = 0;
constexpr uint32_t kInvalidParameter = qelt::LAST_ERROR_INVALID_PARAMETER;
constexpr uint32_t kInsufficientBuffer = qelt::LAST_ERROR_INSUFFICIENT_BUFFER;
constexpr uint32_t kNotVerified = qelt::LAST_ERROR_PIN_NOT_VERIFIED;
constexpr uint32_t kBlocked = qelt::LAST_ERROR_PIN_BLOCKED;
constexpr uint32_t kNotFound = qelt::LAST_ERROR_NOT_FOUND;
constexpr uint32_t kInvalidData = qelt::LAST_ERROR_INVALID_DATA;
constexpr uint32_t kRemoved = qelt::LAST_ERROR_KEY_REMOVED;
constexpr uint32_t kNoKey = qelt::LAST_ERROR_NO_KEY;
constexpr uint32_t kBusy = qelt::LAST_ERROR_KEY_BUSY;
constexpr uint32_t kInternal = qelt::LAST_ERROR_INTERNAL;
// A wrong PIN, with the tries left in the low bits.
constexpr uint32_t kWrongPin = qelt::LAST_ERROR_WRONG_PIN;
constexpr bool IsWrongPin(uint32_t code) { return qelt::IsWrongPinCode(code); }
constexpr int TriesLeft(uint32_t code) { return static_cast<int>(code & qelt::TRIES_LEFT_MASK); }
// The call failed and left no code.
constexpr uint32_t kRefused = 0xFFFFFFFFu;

}  // namespace code
}  // namespace qelt_client

#endif
