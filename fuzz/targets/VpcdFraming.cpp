// The byte stream from the virtual reader driver, in chunks of any size,
// fed to the card side's framing: the messages must be the ones a plain
// reading of the stream gives, however it is cut, a bad length must stop
// the stream for good, and each message must reach the card as the right
// call. Input layout: fuzz/README.md.
#include "VpcdFraming.h"

#include <string.h>

#include <optional>
#include <vector>

#include "FuzzInput.h"

namespace {

using Message = std::vector<uint8_t>;

struct Reference {
  std::vector<Message> messages;
  bool failed = false;
};

// The stream read front to back, all at once.
Reference ReadWhole(const std::vector<uint8_t> &stream, size_t maxMessage) {
  Reference out;
  size_t at = 0;
  while (stream.size() - at >= 2) {
    const size_t length = static_cast<size_t>(stream[at] << 8 | stream[at + 1]);
    if (length == 0 || length > maxMessage) {
      out.failed = true;
      break;
    }
    if (stream.size() - at - 2 < length) break;
    out.messages.emplace_back(stream.begin() + static_cast<long>(at + 2),
                              stream.begin() + static_cast<long>(at + 2 + length));
    at += 2 + length;
  }
  return out;
}

// Remembers what it was asked to do.
class RecordingCard : public qvcard::VpcdCard {
 public:
  void PowerOff() override { calls.push_back('0'); }
  void PowerOn() override { calls.push_back('1'); }
  void Reset() override { calls.push_back('2'); }
  std::vector<uint8_t> Atr() override {
    calls.push_back('A');
    return {0x3B, 0x00};
  }
  std::vector<uint8_t> Transmit(const uint8_t *apdu, size_t length) override {
    calls.push_back('T');
    transmitted.assign(apdu, apdu + length);
    return {0x90, 0x00};
  }
  std::vector<char> calls;
  Message transmitted;
};

void CheckServe(const Message &message) {
  RecordingCard card;
  const std::optional<Message> answer = qvcard::VpcdServe(card, message);
  if (message.size() > 1) {
    QELT_FUZZ_CHECK(card.calls.size() == 1 && card.calls[0] == 'T');
    QELT_FUZZ_CHECK(card.transmitted == message);
    QELT_FUZZ_CHECK(answer.has_value() && *answer == Message({0x90, 0x00}));
    return;
  }
  QELT_FUZZ_CHECK(message.size() == 1);
  const uint8_t code = message[0];
  if (code == 4) {
    QELT_FUZZ_CHECK(answer.has_value() && *answer == Message({0x3B, 0x00}));
  } else {
    QELT_FUZZ_CHECK(!answer.has_value());
  }
  const size_t expectedCalls = code <= 2 || code == 4 ? 1 : 0;
  QELT_FUZZ_CHECK(card.calls.size() == expectedCalls);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  qeltfuzz::FuzzInput in(data, size);
  // A small bound now and then, so that the refusal is reached.
  const uint8_t bound = in.Byte();
  const size_t maxMessage = bound == 0 ? qvcard::kVpcdMaxMessage : bound;

  qvcard::VpcdDecoder decoder(maxMessage);
  std::vector<uint8_t> stream;
  std::vector<Message> messages;
  bool ok = true;
  while (!in.empty()) {
    // Each chunk in a buffer of its own size, as a read would deliver it.
    const std::vector<uint8_t> chunk = in.Bytes(in.Byte());
    stream.insert(stream.end(), chunk.begin(), chunk.end());
    const bool fed = decoder.Feed(chunk.data(), chunk.size(), &messages);
    // Once failed, failed until reset.
    if (!ok) QELT_FUZZ_CHECK(!fed);
    ok = ok && fed;
    QELT_FUZZ_CHECK(decoder.Failed() == !ok);
  }

  const Reference reference = ReadWhole(stream, maxMessage);
  QELT_FUZZ_CHECK(decoder.Failed() == reference.failed);
  QELT_FUZZ_CHECK(messages == reference.messages);
  for (const Message &message : messages) {
    QELT_FUZZ_CHECK(!message.empty() && message.size() <= maxMessage);
    CheckServe(message);
    // Framing a message and reading it back gives the message.
    const std::optional<Message> framed = qvcard::VpcdFrame(message.data(), message.size());
    QELT_FUZZ_CHECK(framed.has_value() && framed->size() == message.size() + 2);
    qvcard::VpcdDecoder again;
    std::vector<Message> back;
    QELT_FUZZ_CHECK(again.Feed(framed->data(), framed->size(), &back));
    QELT_FUZZ_CHECK(back.size() == 1 && back[0] == message && again.Idle());
  }
  decoder.Reset();
  QELT_FUZZ_CHECK(!decoder.Failed() && decoder.Idle());
  return 0;
}
