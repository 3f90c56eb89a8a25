/*
 * Checks the framing without any socket: byte streams go into the decoder in chosen chunks,
 * payloads go through VpcdFrame, and messages go to a card that records its calls. The tables pair
 * each input with the exact messages, reply or calls expected. Lengths at and just past the limits
 * get cases of their own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VpcdFraming.h"

namespace qvcard {
namespace {

using Bytes = std::vector<uint8_t>;

// Feeds the stream in pieces of chunk bytes, the last one possibly shorter, and stops at the first
// failure. Seven bytes in chunks of 3 go in as 3, 3 and 1.
std::vector<Bytes> Decode(const Bytes &stream, size_t chunk, bool *ok) {
  VpcdDecoder decoder;
  std::vector<Bytes> messages;
  *ok = true;
  for (size_t at = 0; at < stream.size() && *ok; at += chunk) {
    const size_t take = std::min(chunk, stream.size() - at);
    *ok = decoder.Feed(stream.data() + at, take, &messages);
  }
  return messages;
}

struct StreamCase {
  const char *name;
  Bytes stream;
  std::vector<Bytes> messages;
};

TEST(VpcdDecoder, SplitsMessagesWhateverTheChunks) {
  Bytes large(0xFFFF, 0xA5);
  // Built in one piece: GCC 12 misreads an insert after a two-byte start as
  // an overflow (-Warray-bounds).
  Bytes largeStream(2 + large.size(), 0xA5);
  // Overwrites the first two filler bytes with the length 65535, which leaves exactly the body
  // held in large.
  largeStream[0] = 0xFF;
  largeStream[1] = 0xFF;
  const std::vector<StreamCase> cases = {
      {"power on", {0x00, 0x01, 0x01}, {{0x01}}},
      {"command", {0x00, 0x05, 0x80, 0xCA, 0x00, 0x00, 0x01}, {{0x80, 0xCA, 0x00, 0x00, 0x01}}},
      {"three in one stream",
       {0x00, 0x01, 0x00, 0x00, 0x01, 0x04, 0x00, 0x04, 0x00, 0xA4, 0x00, 0x00},
       {{0x00}, {0x04}, {0x00, 0xA4, 0x00, 0x00}}},
      {"largest message", largeStream, {large}},
  };
  for (const auto &c : cases) {
    // Chunks of 1 split even the header, while 70000 exceeds the longest stream, 65537 bytes, and
    // delivers everything in one call.
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{70000}}) {
      bool ok = false;
      EXPECT_EQ(Decode(c.stream, chunk, &ok), c.messages) << c.name << ", chunks of " << chunk;
      EXPECT_TRUE(ok) << c.name;
    }
  }
}

TEST(VpcdDecoder, KeepsAPartialMessageUntilItIsWhole) {
  VpcdDecoder decoder;
  std::vector<Bytes> messages;
  // The header announces four bytes and only one of them is here, so the decoder has to wait
  // inside the body.
  const uint8_t head[] = {0x00, 0x04, 0x00};
  ASSERT_TRUE(decoder.Feed(head, sizeof head, &messages));
  EXPECT_TRUE(messages.empty());
  EXPECT_FALSE(decoder.Idle());
  const uint8_t rest[] = {0xB0, 0x00, 0x00};
  ASSERT_TRUE(decoder.Feed(rest, sizeof rest, &messages));
  ASSERT_EQ(messages, (std::vector<Bytes>{{0x00, 0xB0, 0x00, 0x00}}));
  EXPECT_TRUE(decoder.Idle());
}

TEST(VpcdDecoder, RefusesEmptyAndOversizedMessagesUntilReset) {
  struct Bad {
    const char *name;
    size_t bound;
    Bytes stream;
  };
  const std::vector<Bad> cases = {
      {"zero length", kVpcdMaxMessage, {0x00, 0x00}},
      {"zero length after a good one", kVpcdMaxMessage, {0x00, 0x01, 0x01, 0x00, 0x00}},
      {"one above the bound", 300, {0x01, 0x2D}},
  };
  for (const auto &c : cases) {
    VpcdDecoder decoder(c.bound);
    std::vector<Bytes> messages;
    EXPECT_FALSE(decoder.Feed(c.stream.data(), c.stream.size(), &messages)) << c.name;
    EXPECT_TRUE(decoder.Failed()) << c.name;
    const uint8_t good[] = {0x00, 0x01, 0x04};
    // The second case delivers its good message before it fails; without this the emptiness check
    // below would trip over it.
    messages.clear();
    EXPECT_FALSE(decoder.Feed(good, sizeof good, &messages)) << c.name;
    EXPECT_TRUE(messages.empty()) << c.name;
    decoder.Reset();
    EXPECT_TRUE(decoder.Feed(good, sizeof good, &messages)) << c.name;
    EXPECT_EQ(messages, (std::vector<Bytes>{{0x04}})) << c.name;
  }
  VpcdDecoder bounded(300);
  std::vector<Bytes> messages;
  // 0x012C is 300, exactly the bound, and must pass, while 0x012D above is 301 and fails.
  Bytes atBound = {0x01, 0x2C};
  atBound.resize(2 + 300, 0x11);
  EXPECT_TRUE(bounded.Feed(atBound.data(), atBound.size(), &messages));
  EXPECT_EQ(messages.size(), 1u);
}

TEST(VpcdFrame, PrefixesTheBigEndianLengthAndRefusesWhatDoesNotFit) {
  const uint8_t sw[] = {0x90, 0x00};
  EXPECT_EQ(VpcdFrame(sw, 2), (Bytes{0x00, 0x02, 0x90, 0x00}));
  // The two length bytes differ, so a swapped order would show.
  Bytes large(0x1234, 0x01);
  auto framed = VpcdFrame(large.data(), large.size());
  ASSERT_TRUE(framed);
  EXPECT_EQ((*framed)[0], 0x12);
  EXPECT_EQ((*framed)[1], 0x34);
  EXPECT_EQ(framed->size(), large.size() + 2);
  EXPECT_FALSE(VpcdFrame(sw, 0));
  EXPECT_FALSE(VpcdFrame(nullptr, 2));
  // 65536 is the first length that two bytes cannot hold; cut down to them it would read as 0.
  Bytes tooLarge(0x10000, 0);
  EXPECT_FALSE(VpcdFrame(tooLarge.data(), tooLarge.size()));
}

// Notes each call as a word in calls, so a test can compare which methods ran and in what order.
class RecordingCard : public VpcdCard {
 public:
  std::string calls;
  void PowerOff() override { calls += "off "; }
  void PowerOn() override { calls += "on "; }
  void Reset() override { calls += "reset "; }
  std::vector<uint8_t> Atr() override {
    calls += "atr ";
    return {0x3B, 0x80};
  }
  std::vector<uint8_t> Transmit(const uint8_t *apdu, size_t length) override {
    calls += "apdu" + std::to_string(length) + " ";
    // Reading apdu[1] needs two bytes, which VpcdServe guarantees: it treats a one-byte message as
    // a control code. The echoed byte shows that the command itself arrived.
    return {apdu[1], 0x90, 0x00};
  }
};

TEST(VpcdServe, ControlCodesAndCommands) {
  struct Case {
    Bytes message;
    std::optional<Bytes> reply;
    const char *calls;
  };
  const std::vector<Case> cases = {
      {{0x00}, std::nullopt, "off "},
      {{0x01}, std::nullopt, "on "},
      {{0x02}, std::nullopt, "reset "},
      {{0x04}, Bytes{0x3B, 0x80}, "atr "},
      {{0x03}, std::nullopt, ""},
      {{0xFF}, std::nullopt, ""},
      {{0x00, 0xA4}, Bytes{0xA4, 0x90, 0x00}, "apdu2 "},
      {{0x80, 0xCA, 0x00, 0x00, 0x01}, Bytes{0xCA, 0x90, 0x00}, "apdu5 "},
  };
  // A fresh card for each case keeps calls to one message. The codes 03 and FF must leave it
  // empty, and 00 A4 must count as a command although it starts with the power-off code.
  for (const auto &c : cases) {
    RecordingCard card;
    EXPECT_EQ(VpcdServe(card, c.message), c.reply) << card.calls;
    EXPECT_EQ(card.calls, c.calls);
  }
}

}  // namespace
}  // namespace qvcard
