// The wire format between the test-only winscard.dll and the relay helper:
// each call is one message, each answer one message; a message is a 32-bit
// little-endian length, then fields: 32-bit little-endian numbers and
// byte strings (a length, then the bytes). Handles on the wire are the
// helper's 32-bit numbers for pcsc-lite's contexts and connections.
#ifndef QELT_RELAYWIRE_H
#define QELT_RELAYWIRE_H

#include <stdint.h>
#include <string.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace relay {

enum Op : uint32_t {
  kEstablish = 1,
  kRelease,
  kListReaders,
  kGetStatusChange,
  kConnect,
  kReconnect,
  kDisconnect,
  kStatus,
  kTransmit,
};

constexpr uint32_t kMaxMessage = 1u << 20;
constexpr uint32_t kAtrBytes = 36;

class Writer {
 public:
  Writer &U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Writer &Bytes(const void *data, size_t length) {
    U32(static_cast<uint32_t>(length));
    const uint8_t *p = static_cast<const uint8_t *>(data);
    bytes_.insert(bytes_.end(), p, p + length);
    return *this;
  }
  Writer &Text(const std::string &text) { return Bytes(text.data(), text.size()); }
  // The whole message, its length in front.
  std::vector<uint8_t> Message() const {
    Writer framed;
    framed.U32(static_cast<uint32_t>(bytes_.size()));
    framed.bytes_.insert(framed.bytes_.end(), bytes_.begin(), bytes_.end());
    return framed.bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
};

class Reader {
 public:
  explicit Reader(std::vector<uint8_t> body) : body_(std::move(body)) {}
  uint32_t U32() {
    Need(4);
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(body_[at_ + i]) << (8 * i);
    at_ += 4;
    return v;
  }
  std::string Bytes() {
    const uint32_t length = U32();
    Need(length);
    std::string out(reinterpret_cast<const char *>(body_.data() + at_), length);
    at_ += length;
    return out;
  }

 private:
  void Need(size_t n) {
    if (body_.size() - at_ < n) throw std::runtime_error("relay: truncated message");
  }
  std::vector<uint8_t> body_;
  size_t at_ = 0;
};

}  // namespace relay

#endif
