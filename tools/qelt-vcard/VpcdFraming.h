// The wire format between vsmartcard's virtual reader driver (vpcd) and a
// card: every message is a 2-byte big-endian length and that many bytes. A
// 1-byte message is a control code; a longer one is a command APDU, answered
// by a response APDU in the same framing.
#ifndef QELT_VPCDFRAMING_H
#define QELT_VPCDFRAMING_H

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <vector>

namespace qvcard {

// The 2-byte length bounds every message.
constexpr size_t kVpcdMaxMessage = 0xFFFF;

enum class VpcdControl : uint8_t { kPowerOff = 0, kPowerOn = 1, kReset = 2, kGetAtr = 4 };

// Splits a byte stream into messages, whatever the chunks it arrives in.
class VpcdDecoder {
 public:
  // Messages longer than maxMessage (at most kVpcdMaxMessage) are refused.
  explicit VpcdDecoder(size_t maxMessage = kVpcdMaxMessage);
  ~VpcdDecoder();
  VpcdDecoder(const VpcdDecoder &) = delete;
  VpcdDecoder &operator=(const VpcdDecoder &) = delete;

  // Appends each message completed by these bytes to *messages. false on a
  // message of length 0 or above the bound: the stream cannot be trusted any
  // more, and every later call fails too until Reset.
  bool Feed(const uint8_t *bytes, size_t length, std::vector<std::vector<uint8_t>> *messages);

  // True between messages: nothing of a next one has arrived yet.
  bool Idle() const { return headerHave_ == 0 && !inBody_; }
  bool Failed() const { return failed_; }
  void Reset();

 private:
  void WipeBody();

  size_t maxMessage_;
  uint8_t header_[2] = {0, 0};
  size_t headerHave_ = 0;
  bool inBody_ = false;
  size_t bodyLength_ = 0;
  std::vector<uint8_t> body_;
  bool failed_ = false;
};

// The message framed, or nothing for an empty or too long one.
std::optional<std::vector<uint8_t>> VpcdFrame(const uint8_t *bytes, size_t length);

// What the card side does with a message.
class VpcdCard {
 public:
  virtual ~VpcdCard() = default;
  virtual void PowerOff() = 0;
  virtual void PowerOn() = 0;
  virtual void Reset() = 0;
  virtual std::vector<uint8_t> Atr() = 0;
  // The response APDU, SW1 SW2 last.
  virtual std::vector<uint8_t> Transmit(const uint8_t *apdu, size_t length) = 0;
};

// Acts on one message; the payload to send back, or nothing when the
// message wants no answer (power off, power on, reset, unknown codes).
std::optional<std::vector<uint8_t>> VpcdServe(VpcdCard &card, const std::vector<uint8_t> &message);

}  // namespace qvcard

#endif
