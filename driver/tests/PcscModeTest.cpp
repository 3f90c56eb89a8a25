// How the driver picks its reader set. The choice is made once per process,
// so each case loads the driver afresh in a child with its own environment.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "Bay.h"

namespace {

namespace fs = std::filesystem;

constexpr uint16_t kNoService = 0x001D;  // low bits of SCARD_E_NO_SERVICE: the PC/SC set

struct DriverRun {
  bool loaded = false;
  uint16_t devState = 0;
  std::string slots;
  uint16_t init = 0;
  std::string stderrText;
};

std::string ReadAll(const fs::path &file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class PcscModeChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qelt-mode-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    home_ = dir_ / "home";
    fs::create_directory(home_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Loads the driver in a child whose environment has QELT_READER (unset
  // when null) and QELT_SIM_HOME (unset when empty), and calls it twice.
  // With preload, that library is loaded first, so that the driver's load
  // of pcsc-lite by name finds it.
  DriverRun Driver(const char *reader, const fs::path &simHome, const char *preload = nullptr) {
    const fs::path errors = dir_ / "stderr";
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(pipeFds[0]);
      int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      setenv("HOME", home_.c_str(), 1);
      unsetenv("XDG_DATA_HOME");
      setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/qelt-no-pcscd.comm", 1);
      // Asked for: the driver says why its calls fail only when traced.
      setenv("QELT_TRACE", "1", 1);
      if (reader != nullptr) {
        setenv("QELT_READER", reader, 1);
      } else {
        unsetenv("QELT_READER");
      }
      if (simHome.empty()) {
        unsetenv("QELT_SIM_HOME");
      } else {
        setenv("QELT_SIM_HOME", simHome.c_str(), 1);
      }
      char out[2 + 10 + 2] = {0};
      if (preload != nullptr && dlopen(preload, RTLD_NOW | RTLD_LOCAL) == nullptr) _exit(3);
      void *driver = dlopen(QELT_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
      if (driver != nullptr) {
        auto getDevState = reinterpret_cast<uint16_t (*)(char *)>(dlsym(driver, "Mw_GetDevState"));
        auto init =
            reinterpret_cast<uint16_t (*)(int32_t, int32_t, uint32_t *)>(dlsym(driver, "mw_init"));
        if (getDevState != nullptr && init != nullptr) {
          const uint16_t status = getDevState(out + 2);
          memcpy(out, &status, 2);
          uint32_t handle = 0;
          const uint16_t opened = init(0, 1, &handle);
          memcpy(out + 12, &opened, 2);
        }
      }
      ssize_t ignored = write(pipeFds[1], out, driver != nullptr ? sizeof out : 0);
      (void)ignored;
      _exit(0);
    }
    close(pipeFds[1]);
    char in[14];
    ssize_t got = 0, n;
    while (got < static_cast<ssize_t>(sizeof in) &&
           (n = read(pipeFds[0], in + got, sizeof in - static_cast<size_t>(got))) > 0)
      got += n;
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    DriverRun run;
    run.loaded = got == static_cast<ssize_t>(sizeof in);
    if (run.loaded) {
      memcpy(&run.devState, in, 2);
      run.slots.assign(in + 2, 10);
      memcpy(&run.init, in + 12, 2);
    }
    run.stderrText = ReadAll(errors);
    return run;
  }

  fs::path DefaultBay() const { return home_ / ".local" / "share" / "qelt-sim"; }

  fs::path dir_;
  fs::path home_;
};

TEST_F(PcscModeChoice, TheEnvironmentWinsWithoutTouchingTheBay) {
  // No bay anywhere: asking for PC/SC must not create the default one.
  DriverRun run = Driver("pcsc", "");
  ASSERT_TRUE(run.loaded);
  EXPECT_EQ(run.devState, kNoService);
  EXPECT_FALSE(fs::exists(DefaultBay()));
  EXPECT_EQ(run.stderrText, "");

  // A bay that cannot be used does not turn PC/SC into the virtual readers.
  const fs::path notABay = dir_ / "file";
  std::ofstream(notABay) << "x";
  run = Driver("pcsc", notABay);
  ASSERT_TRUE(run.loaded);
  EXPECT_EQ(run.devState, kNoService);
  EXPECT_EQ(run.init, kNoService);
  EXPECT_EQ(run.stderrText, "");
}

// A pcsc-lite without one of the functions the driver needs is taken as
// none at all: every call answers "no service" and none of it is called.
TEST_F(PcscModeChoice, APcscLiteLackingAFunctionIsNotUsedAtAll) {
  const fs::path calls = dir_ / "calls";
  setenv("QELT_PARTIAL_PCSC_CALLS", calls.c_str(), 1);
  const DriverRun run = Driver("pcsc", "", QELT_PARTIAL_PCSC_PATH);
  unsetenv("QELT_PARTIAL_PCSC_CALLS");
  ASSERT_TRUE(run.loaded) << "the driver did not answer";
  EXPECT_EQ(run.devState, kNoService);
  EXPECT_EQ(run.init, kNoService);
  EXPECT_FALSE(fs::exists(calls)) << "called: " << ReadAll(calls);
}

TEST_F(PcscModeChoice, AnUnknownValueFailsEveryCallAndSaysWhereItCameFrom) {
  for (const char *value : {"PCSC", "serial", "pcsc "}) {
    SCOPED_TRACE(value);
    DriverRun run = Driver(value, "");
    ASSERT_TRUE(run.loaded);
    EXPECT_NE(run.devState, 0);
    EXPECT_EQ(run.slots, "0000000000");
    EXPECT_NE(run.init, 0);
    EXPECT_NE(run.stderrText.find("QELT_READER"), std::string::npos) << run.stderrText;
    EXPECT_NE(run.stderrText.find(std::string("\"") + value + "\""), std::string::npos)
        << run.stderrText;
    EXPECT_EQ(std::count(run.stderrText.begin(), run.stderrText.end(), '\n'), 1) << run.stderrText;
    EXPECT_FALSE(fs::exists(DefaultBay()));
  }
}

TEST_F(PcscModeChoice, TheBaySettingIsReadOnlyWhenTheEnvironmentIsSilent) {
  const fs::path bayDir = dir_ / "bay";
  qsim::Bay(bayDir).SetReaderMode("pcsc");
  DriverRun run = Driver(nullptr, bayDir);
  ASSERT_TRUE(run.loaded);
  EXPECT_EQ(run.devState, kNoService);
  EXPECT_EQ(run.stderrText, "");
  run = Driver("", bayDir);
  EXPECT_EQ(run.devState, kNoService);

  const fs::path file = bayDir / "bay.json";
  nlohmann::json bay = nlohmann::json::parse(ReadAll(file));
  bay["readerMode"] = "serial";
  std::ofstream(file) << bay.dump(2) << "\n";
  run = Driver(nullptr, bayDir);
  ASSERT_TRUE(run.loaded);
  EXPECT_NE(run.devState, 0);
  EXPECT_NE(run.init, 0);
  EXPECT_NE(run.stderrText.find(file.string()), std::string::npos) << run.stderrText;
  EXPECT_NE(run.stderrText.find("\"serial\""), std::string::npos) << run.stderrText;
}

}  // namespace
