/*
 * Carries bytes from vpcd to a card and back. Received chunks go through Feed, each finished
 * message goes to VpcdServe, and a payload that comes back is wrapped by VpcdFrame. The decoder
 * keeps its place in the header or body between calls, so a chunk may end anywhere. A bad length
 * latches a failure that lasts until Reset.
 */
#include "VpcdFraming.h"

#include <string.h>

#include <algorithm>

namespace qvcard {

VpcdDecoder::VpcdDecoder(size_t maxMessage) : maxMessage_(std::min(maxMessage, kVpcdMaxMessage)) {}

// A partial message may be half a PIN.
VpcdDecoder::~VpcdDecoder() { WipeBody(); }

void VpcdDecoder::WipeBody() {
  // The wipe must come before clear(), while size() still covers the bytes; explicit_bzero is not
  // optimized away as a plain memset could be.
  if (!body_.empty()) explicit_bzero(body_.data(), body_.size());
  body_.clear();
}

void VpcdDecoder::Reset() {
  headerHave_ = 0;
  inBody_ = false;
  bodyLength_ = 0;
  WipeBody();
  failed_ = false;
}

bool VpcdDecoder::Feed(const uint8_t *bytes, size_t length,
                       std::vector<std::vector<uint8_t>> *messages) {
  if (failed_) return false;
  if (bytes == nullptr) return length == 0;
  size_t at = 0;
  while (at < length) {
    if (!inBody_) {
      header_[headerHave_++] = bytes[at++];
      if (headerHave_ < 2) continue;
      headerHave_ = 0;
      bodyLength_ = (static_cast<size_t>(header_[0]) << 8) | header_[1];
      // With a bound of 300, the header 01 2D gives 301 and is refused. Messages completed earlier
      // in the same call stay in *messages.
      if (bodyLength_ == 0 || bodyLength_ > maxMessage_) {
        failed_ = true;
        return false;
      }
      inBody_ = true;
      body_.clear();
      body_.reserve(bodyLength_);
      continue;
    }
    // Stops at the end of this message; what is left of the chunk starts the next header.
    const size_t take = std::min(bodyLength_ - body_.size(), length - at);
    body_.insert(body_.end(), bytes + at, bytes + at + take);
    at += take;
    if (body_.size() == bodyLength_) {
      messages->push_back(std::move(body_));
      // A moved-from vector has no specified contents, so the next message starts from a fresh
      // one.
      body_ = std::vector<uint8_t>();
      inBody_ = false;
    }
  }
  return true;
}

std::optional<std::vector<uint8_t>> VpcdFrame(const uint8_t *bytes, size_t length) {
  if (bytes == nullptr || length == 0 || length > kVpcdMaxMessage) return std::nullopt;
  std::vector<uint8_t> framed;
  framed.reserve(length + 2);
  framed.push_back(static_cast<uint8_t>(length >> 8));
  framed.push_back(static_cast<uint8_t>(length & 0xFF));
  framed.insert(framed.end(), bytes, bytes + length);
  return framed;
}

std::optional<std::vector<uint8_t>> VpcdServe(VpcdCard &card, const std::vector<uint8_t> &message) {
  if (message.empty()) return std::nullopt;
  if (message.size() == 1) {
    switch (static_cast<VpcdControl>(message[0])) {
      case VpcdControl::kPowerOff:
        card.PowerOff();
        return std::nullopt;
      case VpcdControl::kPowerOn:
        card.PowerOn();
        return std::nullopt;
      case VpcdControl::kReset:
        card.Reset();
        return std::nullopt;
      case VpcdControl::kGetAtr:
        return card.Atr();
    }
    // Codes without a case, such as 3, end up here and do not touch the card.
    return std::nullopt;
  }
  return card.Transmit(message.data(), message.size());
}

}  // namespace qvcard
