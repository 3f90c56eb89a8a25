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
      // The plaintext to encrypt, in one command or in a chain's parts.
      {{0x80, 0x2A, 0x86, 0x80, 0x03, 0x6D, 0x65, 0x65}, "80 2A 86 80 03 ** ** **"},
      {{0x90, 0x2A, 0x86, 0x80, 0x02, 0x6D, 0x65}, "90 2A 86 80 02 ** **"},
      // Ciphertext to decrypt and a digest to sign are no secret.
      {{0x80, 0x2A, 0x80, 0x86, 0x02, 0xC1, 0xC2}, "80 2A 80 86 02 C1 C2"},
      {{0x80, 0x2A, 0x9E, 0x02, 0x02, 0xD1, 0xD2}, "80 2A 9E 02 02 D1 D2"},
      {{}, ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(FormatApduCommand(c.command.data(), c.command.size()), c.line);
  }
}

// Decryption's answer is the plaintext: only its status word is shown.
TEST(ApduTrace, AnswersAreShownWholeButForTheDataOfSecretOnes) {
  struct Case {
    const char *what;
    std::vector<uint8_t> command;
    std::vector<uint8_t> response;
    const char *line;
  };
  const std::vector<uint8_t> decrypt = {0x80, 0x2A, 0x80, 0x86, 0x02, 0xC1, 0xC2};
  const std::vector<uint8_t> plain = {0x6D, 0x65, 0x65, 0x74, 0x90, 0x00};
  const std::vector<Case> cases = {
      {"read", {0x00, 0xB0, 0x00, 0x00, 0x02}, {0x3F, 0x00, 0x90, 0x00}, "3F 00 90 00"},
      {"decryption", decrypt, plain, "** ** ** ** 90 00"},
      {"a chain's last part", {0x80, 0x2A, 0x80, 0x86, 0x01, 0xC3}, plain, "** ** ** ** 90 00"},
      {"a chain's earlier part", {0x90, 0x2A, 0x80, 0x86, 0x01, 0xC1}, {0x90, 0x00}, "90 00"},
      {"decryption refused", decrypt, {0x69, 0x82}, "69 82"},
      {"a signature",
       {0x80, 0x2A, 0x9E, 0x02, 0x01, 0xD1},
       {0x5A, 0x5B, 0x90, 0x00},
       "5A 5B 90 00"},
      {"an encryption",
       {0x80, 0x2A, 0x86, 0x80, 0x01, 0x6D},
       {0xC1, 0xC2, 0x90, 0x00},
       "C1 C2 90 00"},
      {"the reader's own class", {0xFF, 0x2A, 0x80, 0x86, 0x01, 0xC1}, plain, "6D 65 65 74 90 00"},
      {"no command", {}, plain, "6D 65 65 74 90 00"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(FormatApduResponse(c.command.data(), c.command.size(), c.response.data(),
                                 c.response.size()),
              c.line)
        << c.what;
  }
  std::vector<uint8_t> large(400, 0xEE);
  EXPECT_EQ(FormatApdu(large.data(), large.size(), false, 3), "EE EE EE ... (400 bytes)");
  EXPECT_EQ(FormatApduResponse(decrypt.data(), decrypt.size(), nullptr, 5), "");
  const std::string masked =
      FormatApduResponse(decrypt.data(), decrypt.size(), large.data(), large.size());
  EXPECT_EQ(masked.find("EE"), std::string::npos) << masked;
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
