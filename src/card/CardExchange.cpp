/*
 * Sends command bytes to the card behind KeyState.readerHandle and turns the reply into a status
 * word or a line of hex. The reader must be bound before anything is sent. A command that
 * overflowed skips the driver and leaves a reply of length 0, which the status helpers reject in
 * the same way as a malformed one.
 */
#include "CardExchange.h"

#include <stdio.h>
#include <string.h>

#include "KeyState.h"
#include "MwUsbD.h"
#include "SecureWipe.h"

namespace qelt {
namespace {

TraceSink g_traceSink = nullptr;

bool HasStatusWord(const CardResponse &response) {
  // Below 2, length - 2 would wrap around; above the capacity, the index would leave the buffer.
  return response.length >= 2 && response.length <= CARD_RESPONSE_CAPACITY;
}

}  // namespace

CardCommand::~CardCommand() { SecureWipe(bytes_, sizeof bytes_); }

void CardCommand::Append(const uint8_t *bytes, size_t count) {
  // length_ stays at or below the capacity, so the subtraction cannot wrap. At length 18, two more
  // bytes fit and three fail; after a failure even a short append is refused.
  if (!ok_ || count > CARD_COMMAND_CAPACITY - length_) {
    ok_ = false;
    return;
  }
  memcpy(bytes_ + length_, bytes, count);
  length_ += static_cast<uint32_t>(count);
}

void SendCardCommand(const uint8_t *command, uint32_t commandLength, CardResponse &response) {
  memset(response.data, 0, sizeof response.data);
  // If the driver writes nothing and leaves this length alone, the status word is read from
  // cleared bytes and comes out as 0, not success.
  response.length = CARD_RESPONSE_CAPACITY;
  // The driver's own result is not looked at: the status word decides.
  mw_protocol(KeyState.readerHandle, commandLength, command, &response.length, response.data);
}

void SendCardCommand(const CardCommand &command, CardResponse &response) {
  if (!command.ok()) {
    memset(response.data, 0, sizeof response.data);
    response.length = 0;
    return;
  }
  SendCardCommand(command.bytes(), command.length(), response);
}

bool IsCardStatusOk(const CardResponse &response) {
  return HasStatusWord(response) && CardStatusWord(response) == SW_OK;
}

uint16_t CardStatusWord(const CardResponse &response) {
  if (!HasStatusWord(response)) return 0;
  // Bytes 0x63 0xC2 give 0x63C2.
  return static_cast<uint16_t>(response.data[response.length - 2] << 8 |
                               response.data[response.length - 1]);
}

void FormatTraceLine(char *line, const char *headerFormat, const CardResponse &response,
                     uint32_t dumpBound) {
  static const char kHex[] = "0123456789ABCDEF";
  // The header must hold exactly one int conversion. snprintf returns the length it wanted, which
  // may exceed the buffer, hence the clamp below.
  int used = snprintf(line, TRACE_LINE_CAPACITY, headerFormat, static_cast<int>(response.length));
  if (used < 0) {
    line[0] = '\0';
    return;
  }
  size_t at = static_cast<size_t>(used) < TRACE_LINE_CAPACITY ? static_cast<size_t>(used)
                                                              : TRACE_LINE_CAPACITY - 1;
  // A reply of dumpBound bytes or more gets the header only.
  if (response.length >= 1 && response.length < dumpBound) {
    // Never past the bytes the buffer holds, whatever bound a caller gives.
    const uint32_t count =
        response.length < CARD_RESPONSE_CAPACITY ? response.length : CARD_RESPONSE_CAPACITY;
    // One byte takes three characters, and the strict bound keeps a place for the terminator.
    for (uint32_t i = 0; i < count && at + 3 < TRACE_LINE_CAPACITY; ++i) {
      line[at++] = kHex[response.data[i] >> 4];
      line[at++] = kHex[response.data[i] & 0x0F];
      line[at++] = ' ';
    }
  }
  line[at] = '\0';
}

void TraceCardResponse(const char *headerFormat, const CardResponse &response, uint32_t dumpBound) {
  // The hook drops every line: building one that nothing receives would
  // cost more than the exchange itself.
  if (g_traceSink == nullptr) return;
  char line[TRACE_LINE_CAPACITY];
  FormatTraceLine(line, headerFormat, response, dumpBound);
  TraceMessage(line);
}

void TraceMessage(const char *text) {
  if (g_traceSink != nullptr) g_traceSink(text);
}

void SetTraceSinkForTesting(TraceSink sink) { g_traceSink = sink; }

}  // namespace qelt
