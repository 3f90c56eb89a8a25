// A PIN taken from the environment leaves no copy there, on the error path
// as on the good one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "ExitStatus.h"
#include "PinInput.h"

namespace {

using qelt_tool::PinInput;
using qelt_tool::PinOptions;
using qelt_tool::PinRole;

constexpr const char *kVariable = "QELT_PIN_INPUT_TEST_PIN";

TEST(PinFromEnvironment, IsTakenAndClearedWhetherAcceptedOrTooLong) {
  struct Case {
    std::string value;
    bool accepted;
  };
  const Case cases[] = {
      {"123456", true},
      {std::string(PinInput::kMaxPinLength, '7'), true},
      {std::string(PinInput::kMaxPinLength + 1, '7'), false},
      {std::string(4096, '7'), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value.size());
    ASSERT_EQ(setenv(kVariable, c.value.c_str(), 1), 0);
    // glibc keeps the storage setenv made after unsetenv: its bytes show
    // whether the value was wiped.
    const char *stored = getenv(kVariable);
    ASSERT_NE(stored, nullptr);
    PinOptions options;
    options.userEnv = kVariable;
    PinInput pins(options);
    if (c.accepted) {
      const qelt_tool::SecureBuffer pin = pins.Get(PinRole::kUser);
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(pin.data()), pin.size()), c.value);
    } else {
      try {
        pins.Get(PinRole::kUser);
        ADD_FAILURE() << "a PIN that is too long was taken";
      } catch (const qelt_tool::ToolError &e) {
        EXPECT_EQ(e.status(), qelt_tool::kExitUsage);
        EXPECT_NE(std::string(e.what()).find("too long"), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(getenv(kVariable), nullptr);
    EXPECT_EQ(std::string(stored, c.value.size()), std::string(c.value.size(), '\0'));
  }
}

}  // namespace
