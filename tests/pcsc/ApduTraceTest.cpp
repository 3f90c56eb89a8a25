/*
 * Feeds fixed byte arrays to the APDU trace formatters and compares the text they return with
 * exact strings, so spacing, upper-case hex and masking are all pinned. Commands go through a
 * table of inputs and expected lines, responses through direct calls. The last test drives the
 * environment switch that asks for tracing. It changes the environment of the whole process, so it
 * has to leave the variable unset when it ends.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ApduTrace.h"

namespace mwusbd {
namespace {

TEST(ApduTrace, MasksTheDataOfPinCommandsOnly) {
  struct Case {
    std::vector<uint8_t> command;
    const char *line;
  };
  // Masking starts after the fifth byte, so the header and length stay readable: 00 20 00 01 04 is
  // shown and the four PIN bytes become **. Class and instruction decide together, since E4 is
  // masked under class 80 but shown under class 00.
  const std::vector<Case> cases = {
      {{0x00, 0x20, 0x00, 0x01, 0x04, 0x31, 0x32, 0x33, 0x34}, "00 20 00 01 04 ** ** ** **"},
      {{0x80, 0x5E, 0x01, 0x01, 0x05, 0x31, 0x32, 0xFF, 0x33, 0x34},
       "80 5E 01 01 05 ** ** ** ** **"},
      {{0x00, 0x24, 0x00, 0x01, 0x02, 0x12, 0x34}, "00 24 00 01 02 ** **"},
      {{0x00, 0x2C, 0x00, 0x01, 0x02, 0x12, 0x34}, "00 2C 00 01 02 ** **"},
      // BLANK and FORMAT carry the admin PIN (FORMAT the new user PIN too).
      {{0x80, 0xE4, 0x00, 0x00, 0x04, 0x31, 0x32, 0x33, 0x34}, "80 E4 00 00 04 ** ** ** **"},
      {{0x80, 0xE6, 0x00, 0x00, 0x03, 0x01, 0x31, 0x00}, "80 E6 00 00 03 ** ** **"},
      {{0x90, 0xE6, 0x00, 0x00, 0x01, 0x31}, "90 E6 00 00 01 **"},
      {{0x00, 0xE4, 0x00, 0x00, 0x01, 0xAB}, "00 E4 00 00 01 AB"},
      {{0x00, 0x20, 0x00, 0x01}, "00 20 00 01"},
      {{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, "00 A4 00 00 02 3F 00"},
      // 5E only carries a PIN in the key's own class.
      {{0x00, 0x5E, 0x01, 0x01, 0x01, 0xAB}, "00 5E 01 01 01 AB"},
      {{0x80, 0xCA, 0x00, 0x00, 0x01}, "80 CA 00 00 01"},
      {{}, ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(FormatApduCommand(c.command.data(), c.command.size()), c.line);
  }
}

TEST(ApduTrace, ResponsesAreShownWholeUpToTheBound) {
  const uint8_t response[] = {0x3F, 0x00, 0x90, 0x00};
  EXPECT_EQ(FormatApduResponse(response, sizeof response), "3F 00 90 00");
  std::vector<uint8_t> large(400, 0xEE);
  // With a bound of 3, only the first three bytes are printed, followed by the full count of 400.
  const std::string line = FormatApdu(large.data(), large.size(), false, 3);
  EXPECT_EQ(line, "EE EE EE ... (400 bytes)");
  EXPECT_EQ(FormatApduResponse(nullptr, 5), "");
}

TEST(ApduTrace, IsRequestedByQeltTrace) {
  struct Case {
    const char *value;
    bool on;
  };
  for (const Case &c : {Case{nullptr, false}, Case{"", false}, Case{"0", false}, Case{"1", true},
                        Case{"yes", true}}) {
    if (c.value == nullptr) {
      unsetenv("QELT_TRACE");
    } else {
      setenv("QELT_TRACE", c.value, 1);
    }
    EXPECT_EQ(ApduTraceRequested(), c.on) << (c.value ? c.value : "(unset)");
  }
  unsetenv("QELT_TRACE");
}

}  // namespace
}  // namespace mwusbd
