// Installing, verifying and changing the user PIN. Families S, Z and H are
// forwarded; family M verify and change are the library's own APDUs.
#include "PinCommands.h"

#include <stdlib.h>
#include <string.h>

#include "Backends.h"
#include "CardExchange.h"
#include "FamilyRow.h"
#include "Frame.h"
#include "KeyState.h"
#include "SecureWipe.h"

namespace qelt {

void FoldPinNibbles(uint8_t *bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    uint8_t high = bytes[i] >> 4;
    uint8_t low = bytes[i] & 0x0F;
    if (high > 9) high = static_cast<uint8_t>(high - 9);
    if (low > 9) low = static_cast<uint8_t>(low - 9);
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
}

uint8_t *EncodePinCopy(const uint8_t *pin, uint32_t pinLength) {
  const size_t n = pinLength & 0xFF;
  uint8_t work[PIN_WORK_CAPACITY];
  memset(work, 0, sizeof work);
  const size_t copied = n < PIN_WORK_CAPACITY ? n : PIN_WORK_CAPACITY;
  if (copied != 0) memcpy(work, pin, copied);

  uint8_t *block = static_cast<uint8_t *>(malloc(n != 0 ? n : 1));
  if (block != nullptr) {
    // The whole area: zeros fold to zeros, and a fixed count keeps GCC's
    // vectoriser from seeing writes past it.
    FoldPinNibbles(work, sizeof work);
    // Past the working area the copy is zeros, never uninitialised heap.
    memset(block, 0, n);
    memcpy(block, work, copied);
  }
  SecureWipe(work, sizeof work);
  return block;
}

namespace {

void WipeAndFree(uint8_t *copy, size_t length) {
  SecureWipe(copy, length);
  free(copy);
}

uint32_t PinLength(uint32_t lengthSlot) { return lengthSlot & 0xFF; }

bool IsPinLengthValid(uint32_t n) { return n >= PIN_LENGTH_MIN && n <= PIN_LENGTH_MAX; }

// Sends a PIN command and records a refusal for the tries-left count.
int32_t SendPinCommand(const CardCommand &command) {
  CardResponse response;
  SendCardCommand(command, response);
  if (IsCardStatusOk(response)) return 1;
  KeyState.lastStatus = CardStatusWord(response);
  return 0;
}

int32_t VerifyOnCard(const uint8_t *pin, uint32_t pinLength) {
  const uint32_t n = PinLength(pinLength);
  if (!IsPinLengthValid(n)) {
    SetLastError(LAST_ERROR_BAD_PIN_LENGTH);
    return 0;
  }
  if (pin == nullptr) {
    SetLastError(LAST_ERROR_INVALID_PARAMETER);
    return 0;
  }
  uint8_t *encoded = EncodePinCopy(pin, n);
  if (encoded == nullptr) {
    SetLastError(LAST_ERROR_OUT_OF_MEMORY);
    return 0;
  }
  CardCommand command(APDU_VERIFY_PIN_HEADER);
  command.AppendByte(static_cast<uint8_t>(n));
  command.Append(encoded, n);
  WipeAndFree(encoded, n);
  return SendPinCommand(command);
}

int32_t ChangeOnCard(const uint8_t *oldPin, uint32_t oldPinLength, const uint8_t *newPin,
                     uint32_t newPinLength) {
  const uint32_t m = PinLength(oldPinLength);
  if (!IsPinLengthValid(m)) {
    SetLastError(LAST_ERROR_BAD_PIN_LENGTH);
    return 0;
  }
  const uint32_t n = PinLength(newPinLength);
  if (!IsPinLengthValid(n)) {
    SetLastError(LAST_ERROR_BAD_PIN_LENGTH);
    return 0;
  }
  if (oldPin == nullptr || newPin == nullptr) {
    SetLastError(LAST_ERROR_INVALID_PARAMETER);
    return 0;
  }
  uint8_t *encodedOld = EncodePinCopy(oldPin, m);
  if (encodedOld == nullptr) {
    SetLastError(LAST_ERROR_OUT_OF_MEMORY);
    return 0;
  }
  uint8_t *encodedNew = EncodePinCopy(newPin, n);
  if (encodedNew == nullptr) {
    WipeAndFree(encodedOld, m);
    SetLastError(LAST_ERROR_OUT_OF_MEMORY);
    return 0;
  }
  CardCommand command(APDU_CHANGE_PIN_HEADER);
  command.AppendByte(static_cast<uint8_t>(m + n + 1));
  command.Append(encodedOld, m);
  command.AppendByte(PIN_SEPARATOR);
  command.Append(encodedNew, n);
  WipeAndFree(encodedOld, m);
  WipeAndFree(encodedNew, n);
  return SendPinCommand(command);
}

int32_t InstallOnMCard(intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4) {
  const int32_t result = MCardInstallUserPin(KeyState.mcardHandle, a1, a2, a3, a4);
  if (result != 0) return result;
  CardResponse response;
  SendCardCommand(APDU_GET_PIN_RETRIES, sizeof APDU_GET_PIN_RETRIES, response);
  if (IsCardStatusOk(response)) {
    // The counter byte comes first: stored low byte first, it reads as
    // 0x90nn, which the tries-left count understands on family M.
    KeyState.lastStatus = static_cast<uint16_t>(response.data[0] | response.data[1] << 8);
  }
  return 0;
}

// After a 0 from a backend its last-error code carries the card's status word.
int32_t RecordBackendResult(int32_t result) {
  if (result == 0) KeyState.lastStatus = static_cast<uint16_t>(GetLastError() & 0xFFFF);
  return result;
}

// One PIN operation: family M's own card command, the backends' functions of
// the others. Every call starts from a cleared status.
template <typename MFn, typename Fn>
struct PinRow : FamilyRow<MFn, Fn> {
  template <typename... A>
  int32_t operator()(A... args) const {
    KeyState.lastStatus = 0;
    return this->CallBound(
        [&](MFn onCard) { return KeyState.mcardHandle != 0 ? onCard(args...) : 0; },
        [&](Fn backend) { return RecordBackendResult(backend(args...)); });
  }
};

using InstallFn = int32_t(QELT_CALL *)(intptr_t, intptr_t, intptr_t, intptr_t);
using VerifyFn = int32_t(QELT_CALL *)(const uint8_t *, uint32_t);
using ChangeFn = int32_t(QELT_CALL *)(const uint8_t *, uint32_t, const uint8_t *, uint32_t);

using InstallRow = PinRow<decltype(&InstallOnMCard), InstallFn>;
using VerifyRow = PinRow<decltype(&VerifyOnCard), VerifyFn>;
using ChangeRow = PinRow<decltype(&ChangeOnCard), ChangeFn>;

// clang-format off
//                                 family M         family S             family Z             family H
const InstallRow kInstallUserPin {{InstallOnMCard,  SCardInstallUserPin, ZCardInstallUserPin, HCardCert_Ordinal_3}};
const VerifyRow  kVerifyUserPin  {{VerifyOnCard,    SCardVerifyUserPin,  ZCardVerifyUserPin,  HCardCert_Ordinal_4}};
const ChangeRow  kChangeUserPin  {{ChangeOnCard,    SCardChangeUserPin,  ZCardChangeUserPin,  HCardCert_Ordinal_5}};
// clang-format on

}  // namespace
}  // namespace qelt

QELT_EXPORT QELT_SCardInstallUserPin(intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4) {
  QELT_MANAGE_STATE();
  return qelt::kInstallUserPin(a1, a2, a3, a4);
}

QELT_EXPORT QELT_SCardVerifyUserPin(const uint8_t *pin, uint32_t pinLength) {
  QELT_MANAGE_STATE();
  return qelt::kVerifyUserPin(pin, pinLength);
}

QELT_EXPORT QELT_SCardChangeUserPin(const uint8_t *oldPin, uint32_t oldPinLength,
                                    const uint8_t *newPin, uint32_t newPinLength) {
  QELT_MANAGE_STATE();
  return qelt::kChangeUserPin(oldPin, oldPinLength, newPin, newPinLength);
}
