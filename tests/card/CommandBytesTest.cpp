// The exact bytes of every command the library sends to a family-M card, and
// the PIN encoding that reaches the card.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "CardFixture.h"

namespace {

using card::Ascii;
using card::Bytes;
using card::Concat;

// The two headers stop before the length byte, so each case appends its own Lc and data: verifying
// "12" gives 00 20 00 01, then 02, then 31 32. The four constants after them are whole commands
// and are compared as they stand.
const Bytes kVerifyHeader = {0x00, 0x20, 0x00, 0x01};
const Bytes kChangeHeader = {0x80, 0x5E, 0x01, 0x01};
const Bytes kRetryRead = {0x80, 0xCA, 0x00, 0x00, 0x01};
const Bytes kSelectMf = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
const Bytes kSelect1003 = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x10, 0x03};
const Bytes kSelect000A = {0x00, 0xA4, 0x02, 0x00, 0x02, 0x00, 0x0A};
// The last byte asks for 0x64 = 100 record bytes, far more than the 37 that the name takes.
const Bytes kReadContainer = {0x00, 0xB0, 0x00, 0x00, 0x64};

// The result of run is dropped. A case is judged by the commands in sent, in that order.
struct CommandCase {
  const char *name;
  std::function<void()> run;
  std::vector<Bytes> sent;
};
std::ostream &operator<<(std::ostream &os, const CommandCase &c) { return os << c.name; }

const Bytes kPin6 = Ascii("123456");
const Bytes kNewPin6 = Ascii("654321");

const CommandCase kCommandCases[] = {
    {"VerifyTwoBytes",
     [] { QELT_SCardVerifyUserPin(Ascii("12").data(), 2); },
     {Concat({kVerifyHeader, {0x02}, Ascii("12")})}},
    {"VerifySixBytes",
     [] { QELT_SCardVerifyUserPin(kPin6.data(), 6); },
     {Concat({kVerifyHeader, {0x06}, kPin6})}},
    // 18 bytes: Lc 13, the separator at offset 11.
    {"ChangeSixAndSix",
     [] { QELT_SCardChangeUserPin(kPin6.data(), 6, kNewPin6.data(), 6); },
     {Concat({kChangeHeader, {0x0D}, kPin6, {0xFF}, kNewPin6})}},
    {"ChangeTwoAndFiveEncodesBoth",
     [] { QELT_SCardChangeUserPin(Ascii("jZ").data(), 2, Ascii("Kz0mN").data(), 5); },
     {Concat({kChangeHeader, {0x08}, Ascii("aQ"), {0xFF}, Ascii("Bq0dE")})}},
    {"RetryReadAfterAFailedInstall",
     [] {
       // A result of 0 from the install makes the library read the retry count. The install itself
       // goes through its own backend function, so the read is the one command expected here.
       fake::Returns("MCardInstallUserPin", 0);
       QELT_SCardInstallUserPin(1, 2, 3, 4);
     },
     {kRetryRead}},
    {"ContainerRead",
     [] {
       uint8_t name[37];
       QELT_GetContainerName(name);
     },
     {kSelectMf, kSelect1003, kSelect000A, kReadContainer}},
};

class CommandBytesTest : public card::CardTest,
                         public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandBytesTest, SendsExactlyTheseCommandsEachIntoAClearedBuffer) {
  // Four answers are queued because the container read, the longest case, makes four exchanges.
  // Shorter cases leave the rest unused.
  BindM();
  // Answers that fill the buffer well past the status word: a buffer not
  // cleared between exchanges shows in the next one.
  for (int i = 0; i < 4; ++i) {
    // Each answer has its own filler, E0 to E3, so a leftover byte tells which exchange it came
    // from. The closing 90 00 makes each of these 102-byte answers a success, without which the
    // container read would stop early.
    Bytes dirty(100, static_cast<uint8_t>(0xE0 + i));
    dirty.push_back(0x90);
    dirty.push_back(0x00);
    card::Answer(dirty);
  }
  GetParam().run();
  const std::vector<Bytes> sent = card::SentCommands();
  // Whole lists are compared, so a missing, extra or reordered command fails as well as a wrong
  // byte.
  EXPECT_EQ(sent, GetParam().sent);
  ExpectCleanExchanges();
  ExpectLibraryStateDuringCalls();
}

INSTANTIATE_TEST_SUITE_P(Card, CommandBytesTest, ::testing::ValuesIn(kCommandCases),
                         [](const auto &tpi) { return std::string(tpi.param.name); });

// Each nibble above 9 is reduced by 9: letters J..O and Z fold onto A..F and
// Q in either case, digits and every other letter pass unchanged.
struct EncodingCase {
  const char *name;
  Bytes pin;
  Bytes encoded;
};
std::ostream &operator<<(std::ostream &os, const EncodingCase &c) { return os << c.name; }

// Traced by hand: 'J' is 4A, its low nibble A becomes 1, giving 41 or 'A'. In RawBytes, 9F gives
// 96 because 9 stays and F becomes 6, and the final 00 shows that a zero byte does not end the
// PIN. Keep each PIN between 2 and 6 bytes, or the length rule refuses it before anything is sent.
const EncodingCase kEncodingCases[] = {
    {"DigitsLow", Ascii("012345"), Ascii("012345")},
    {"DigitsHigh", Ascii("6789"), Ascii("6789")},
    {"UpperJToO", Ascii("JKLMNO"), Ascii("ABCDEF")},
    {"LowerJToO", Ascii("jklmno"), Ascii("abcdef")},
    {"ZBothCases", Ascii("Zz"), Ascii("Qq")},
    {"UpperUnchanged", Ascii("AIPY"), Ascii("AIPY")},
    {"LowerUnchanged", Ascii("aipy"), Ascii("aipy")},
    {"Mixed", Ascii("1jZ9o"), Ascii("1aQ9f")},
    {"RawBytes", {0x0A, 0x9F, 0xA0, 0xC5, 0xFF, 0x00}, {0x01, 0x96, 0x10, 0x35, 0x66, 0x00}},
};

class PinEncodingTest : public card::CardTest,
                        public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(PinEncodingTest, VerifySendsTheFoldedPin) {
  BindM();
  const EncodingCase &c = GetParam();
  // The library is handed the table's own bytes below, so this copy is what reveals an encoding
  // done in place.
  const Bytes callerPin = c.pin;
  QELT_SCardVerifyUserPin(c.pin.data(), static_cast<uint32_t>(c.pin.size()));
  const std::vector<Bytes> sent = card::SentCommands();
  // Must stop the test on a mismatch, since sent[0] does not exist when nothing was sent.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Concat({kVerifyHeader, {static_cast<uint8_t>(c.pin.size())}, c.encoded}));
  EXPECT_EQ(c.pin, callerPin) << "the caller's PIN was changed";
}

INSTANTIATE_TEST_SUITE_P(Card, PinEncodingTest, ::testing::ValuesIn(kEncodingCases),
                         [](const auto &tpi) { return std::string(tpi.param.name); });

}  // namespace
