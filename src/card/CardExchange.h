// One channel to a family-M card: command APDUs (ISO/IEC 7816-4 short
// form) through the reader driver, judged by the status word alone.
#ifndef QELT_CARDEXCHANGE_H
#define QELT_CARDEXCHANGE_H

#include <stddef.h>
#include <stdint.h>

namespace qelt {

constexpr uint32_t CARD_COMMAND_CAPACITY = 20;
constexpr uint32_t CARD_RESPONSE_CAPACITY = 512;
constexpr size_t TRACE_LINE_CAPACITY = 1000;

// Every command the library sends begins with one of these.
constexpr uint8_t APDU_SELECT_MF[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
constexpr uint8_t APDU_SELECT_1003[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x10, 0x03};
constexpr uint8_t APDU_SELECT_000A[] = {0x00, 0xA4, 0x02, 0x00, 0x02, 0x00, 0x0A};
constexpr uint8_t APDU_READ_CONTAINER[] = {0x00, 0xB0, 0x00, 0x00, 0x64};
constexpr uint8_t APDU_GET_PIN_RETRIES[] = {0x80, 0xCA, 0x00, 0x00, 0x01};
constexpr uint8_t APDU_VERIFY_PIN_HEADER[] = {0x00, 0x20, 0x00, 0x01};
constexpr uint8_t APDU_CHANGE_PIN_HEADER[] = {0x80, 0x5E, 0x01, 0x01};

// A command assembled front to back in a fixed buffer. An append that would
// not fit marks the command failed instead of writing past the end; a failed
// command is never sent. The buffer is wiped when the command goes out of
// scope, since it may have held PIN bytes.
class CardCommand {
 public:
  CardCommand() = default;
  ~CardCommand();
  CardCommand(const CardCommand &) = delete;
  CardCommand &operator=(const CardCommand &) = delete;

  template <size_t N>
  explicit CardCommand(const uint8_t (&templateBytes)[N]) {
    Append(templateBytes, N);
  }

  void Append(const uint8_t *bytes, size_t count);
  void AppendByte(uint8_t byte) { Append(&byte, 1); }

  bool ok() const { return ok_; }
  const uint8_t *bytes() const { return bytes_; }
  uint32_t length() const { return length_; }

 private:
  uint8_t bytes_[CARD_COMMAND_CAPACITY] = {};
  uint32_t length_ = 0;
  bool ok_ = true;
};

struct CardResponse {
  uint8_t data[CARD_RESPONSE_CAPACITY];
  uint32_t length;  // in: capacity; out: bytes written, SW1 SW2 last
};

// Sends commandLength bytes on KeyState.readerHandle into a cleared response.
void SendCardCommand(const uint8_t *command, uint32_t commandLength, CardResponse &response);
// Sends an assembled command; a failed one is not sent and yields a response
// that fails the status test.
void SendCardCommand(const CardCommand &command, CardResponse &response);

// False also when the length leaves no status word inside the buffer.
bool IsCardStatusOk(const CardResponse &response);
// SW1 * 256 + SW2; 0 when the length leaves no status word inside the buffer.
uint16_t CardStatusWord(const CardResponse &response);

// Builds the line only when something receives it (the test seam below).
void TraceCardResponse(const char *headerFormat, const CardResponse &response, uint32_t dumpBound);
// The trace hook: every line ends here and is dropped.
void TraceMessage(const char *text);

// Builds the trace line for one response into line (TRACE_LINE_CAPACITY
// bytes, terminated).
void FormatTraceLine(char *line, const char *headerFormat, const CardResponse &response,
                     uint32_t dumpBound);

// Test seam: lets a unit test see the lines that TraceMessage drops. Nothing
// in the library sets it.
using TraceSink = void (*)(const char *text);
void SetTraceSinkForTesting(TraceSink sink);

}  // namespace qelt

#endif
