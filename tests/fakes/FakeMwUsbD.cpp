/*
 * Fakes the reader driver: device state, opening, reset, command exchange and closing. The
 * handwritten functions log what they received, including whether output buffers came in zeroed,
 * before they write to them. The result code and the driver's answer are scripted separately, so a
 * failing call can still deliver data. The remaining operations come from the table.
 */
#include <string.h>

#include <algorithm>

#include "FakeBackends.h"
#include "MwUsbD.h"

namespace {

// An empty range counts as all zero.
bool AllZero(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" {

uint16_t QELT_CALL Mw_GetDevState(char *deviceState) {
  fake::BookkeepingScope bookkeeping;
  fake::Outcome o = fake::Enter("Mw_GetDevState", {fakeimpl::P(deviceState)}, nullptr);
  // Zero is success here, so a scripted failure leaves the caller's buffer untouched.
  if (o.result == 0 && deviceState != nullptr) {
    const std::string state = fake::DeviceState("Mw_GetDevState");
    memcpy(deviceState, state.data(), std::min<size_t>(state.size(), qelt::DEVICE_STATE_CAPACITY));
  }
  fake::Leave(o);
  return static_cast<uint16_t>(o.result);
}

uint16_t QELT_CALL mw_init(int32_t slotIndex, int32_t mode, uint32_t *readerHandle) {
  fake::BookkeepingScope bookkeeping;
  fake::Outcome o = fake::Enter("mw_init", {slotIndex, mode, fakeimpl::P(readerHandle)}, nullptr);
  // A failing driver may still have written a handle.
  if (readerHandle != nullptr) *readerHandle = fake::ReaderHandle();
  fake::Leave(o);
  return static_cast<uint16_t>(o.result);
}

uint16_t QELT_CALL mw_reset(uint32_t readerHandle, uint8_t *atr, uint32_t *atrLength) {
  fake::BookkeepingScope bookkeeping;
  fake::Call *call = nullptr;
  fake::Outcome o = fake::Enter(
      "mw_reset", {static_cast<intptr_t>(readerHandle), fakeimpl::P(atr), fakeimpl::P(atrLength)},
      &call);
  // Only reads: the ATR buffer and its length go back to the caller unchanged, whatever result is
  // scripted.
  if (atrLength != nullptr) {
    call->lengthIn = *atrLength;
    if (atr != nullptr)
      call->bufferZeroed = AllZero(atr, std::min<size_t>(*atrLength, qelt::ATR_CAPACITY));
  }
  fake::Leave(o);
  return static_cast<uint16_t>(o.result);
}

int32_t QELT_CALL mw_protocol(uint32_t readerHandle, uint32_t commandLength, const uint8_t *command,
                              uint32_t *responseLength, uint8_t *response) {
  fake::BookkeepingScope bookkeeping;
  fake::Call *call = nullptr;
  fake::Outcome o =
      fake::Enter("mw_protocol",
                  {static_cast<intptr_t>(readerHandle), static_cast<intptr_t>(commandLength),
                   fakeimpl::P(command), fakeimpl::P(responseLength), fakeimpl::P(response)},
                  &call);
  // A longer command is logged by its length slot alone, with bytes left empty.
  if (command != nullptr && commandLength <= 512) {
    call->bytes.assign(command, command + commandLength);
  }
  if (responseLength != nullptr) {
    // Must be read before the answer is written, since the same variable carries the response
    // length back.
    call->lengthIn = *responseLength;
    if (response != nullptr) {
      call->bufferZeroed = AllZero(response, *responseLength < 512 ? *responseLength : 512);
    }
  }
  fake::Response r;
  // Default answer is the status word 90 00, which means success in ISO 7816. A queued response is
  // used up even if the pointers below turn out null.
  if (!fake::NextResponse(&r)) r.bytes = {0x90, 0x00};
  if (!r.writeNothing && responseLength != nullptr && response != nullptr) {
    // Caps the copy but not the reported length: a scripted 600-byte response copies 512 bytes and
    // reports 600. The limit is the fixed 512, not the length the caller passed in.
    const size_t n = r.bytes.size() < 512 ? r.bytes.size() : 512;
    memcpy(response, r.bytes.data(), n);
    *responseLength = r.reportLength ? r.length : static_cast<uint32_t>(r.bytes.size());
  }
  fake::Leave(o);
  return static_cast<int32_t>(o.result);
}

int32_t QELT_CALL mw_close(uint32_t readerHandle) {
  // The macro ends in a return statement, so nothing may follow it in the body.
  FAKE_BODY(mw_close, static_cast<intptr_t>(readerHandle));
}

QELT_MWUSBD_OPERATIONS(FAKE_OPERATION)

}  // extern "C"
