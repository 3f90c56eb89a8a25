// qelt at a terminal: prompts without echo that get their echo back on any
// signal, the confirmation and the repeated new PIN, entries that are too
// long, and a process that holds a PIN but cannot be dumped or traced.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Subprocess.h"
#include "Terminal.h"

namespace {

namespace fs = std::filesystem;
using qelt_test::RunOptions;
using qelt_test::Terminal;

constexpr const char *kUserPin = "123456";
#if defined(QELT_SANITIZE)
constexpr bool kMlockWorks = false;  // the sanitizers' runtime makes mlock do nothing
#else
constexpr bool kMlockWorks = true;
#endif
constexpr const char *kAdminPin = "12345678";

class QeltTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qelt-terminal-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    bay_ = root_ / "bay";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  RunOptions Options() const {
    RunOptions options;
    options.env["QELT_SIM_HOME"] = bay_.string();
    options.unsetEnv = {"LD_LIBRARY_PATH", "QELT_READER", "XDG_DATA_HOME"};
    options.workDir = root_.string();
    return options;
  }
  std::unique_ptr<Terminal> Start(const std::vector<std::string> &args, int uid = -1) {
    return std::make_unique<Terminal>(QELT_TOOL_PATH, args, Options(), uid);
  }
  // Runs without a terminal, the PINs on standard input.
  int Piped(const std::vector<std::string> &args, const std::string &input) {
    RunOptions options = Options();
    options.input = input;
    return qelt_test::Run(QELT_TOOL_PATH, args, options).status;
  }
  fs::path root_, bay_;
};

TEST_F(QeltTerminal, EverySignalAtThePromptGivesTheEchoBack) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGALRM}) {
    SCOPED_TRACE(strsignal(sig));
    auto t = Start({"pin", "verify"});
    ASSERT_TRUE(t->WaitFor("PIN: ")) << t->output();
    EXPECT_FALSE(t->Echoes()) << "the PIN would show as it is typed";
    t->Type("12");
    kill(t->pid(), sig);
    EXPECT_EQ(t->Wait(), 128 + sig) << t->output();
    EXPECT_TRUE(t->Echoes()) << "the echo was not restored";
  }
}

TEST_F(QeltTerminal, StoppedAtThePromptTheEchoIsBackAndGoesAgainOnContinue) {
  for (int sig : {SIGTSTP, SIGTTIN}) {
    SCOPED_TRACE(strsignal(sig));
    auto t = Start({"pin", "verify"});
    ASSERT_TRUE(t->WaitFor("PIN: ")) << t->output();
    t->Type("123");
    kill(t->pid(), sig);
    ASSERT_TRUE(t->WaitStopped()) << t->output();
    EXPECT_TRUE(t->Echoes()) << "stopped with the echo off";
    kill(t->pid(), SIGCONT);
    bool quiet = false;
    for (int i = 0; i < 200 && !quiet; ++i) {
      usleep(10000);
      quiet = !t->Echoes();
    }
    EXPECT_TRUE(quiet) << "continued at the prompt with the echo on";
    t->Type("456\n");
    EXPECT_EQ(t->Wait(), 0) << "what was typed before the stop was lost: " << t->output();
    EXPECT_TRUE(t->Echoes());
  }
}

// Only "yes" goes on; any other answer changes nothing.
TEST_F(QeltTerminal, BlankAndFormatGoOnOnlyForYes) {
  ASSERT_EQ(Piped({"key", "gen", "--bits", "1024", "--pin-stdin"}, std::string(kUserPin) + "\n"),
            0);
  for (const char *answer : {"y", "Yes", "yes please", "", "no"}) {
    SCOPED_TRACE(std::string("answer \"") + answer + "\"");
    auto t = Start({"blank"});
    ASSERT_TRUE(t->WaitFor("Type yes to go on: ")) << t->output();
    t->Type(std::string(answer) + "\n");
    EXPECT_EQ(t->Wait(10), 2) << t->output();
    EXPECT_NE(t->output().find("not confirmed"), std::string::npos) << t->output();
    EXPECT_EQ(t->output().find("Admin PIN: "), std::string::npos) << "it went on";
  }
  const std::vector<std::string> sign = {"sign", "--digest", std::string(64, 'd'), "--pin-stdin"};
  EXPECT_EQ(Piped(sign, std::string(kUserPin) + "\n"), 0) << "the key pair is gone";
  auto t = Start({"blank"});
  ASSERT_TRUE(t->WaitFor("Type yes to go on: "));
  t->Type("yes\n");
  ASSERT_TRUE(t->WaitFor("Admin PIN: ")) << t->output();
  t->Type(std::string(kAdminPin) + "\n");
  EXPECT_EQ(t->Wait(), 0) << t->output();
  EXPECT_EQ(Piped(sign, std::string(kUserPin) + "\n"), 1) << "blank kept the key pair";
}

TEST_F(QeltTerminal, TheTwoEntriesOfANewPinMustMatch) {
  auto t = Start({"pin", "change"});
  ASSERT_TRUE(t->WaitFor("PIN: "));
  t->Type(std::string(kUserPin) + "\n");
  ASSERT_TRUE(t->WaitFor("New PIN: ")) << t->output();
  t->Type("654321\n");
  ASSERT_TRUE(t->WaitFor("Repeat the new PIN: ")) << t->output();
  t->Type("654322\n");
  EXPECT_EQ(t->Wait(), 2) << t->output();
  EXPECT_NE(t->output().find("differ"), std::string::npos) << t->output();
  EXPECT_EQ(Piped({"pin", "verify", "--pin-stdin"}, std::string(kUserPin) + "\n"), 0)
      << "the PIN was changed";
}

TEST_F(QeltTerminal, AnEntryLongerThan64BytesIsRefusedAsTooLong) {
  for (size_t length : {65u, 200u}) {
    SCOPED_TRACE(length);
    auto t = Start({"pin", "verify"});
    ASSERT_TRUE(t->WaitFor("PIN: "));
    t->Type(std::string(length, '7') + "\n");
    EXPECT_EQ(t->Wait(), 2) << t->output();
    EXPECT_NE(t->output().find("too long"), std::string::npos) << t->output();
  }
  // 64 bytes are taken, and it is the key that finds them too many.
  auto t = Start({"pin", "verify"});
  ASSERT_TRUE(t->WaitFor("PIN: "));
  t->Type(std::string(64, '7') + "\n");
  EXPECT_EQ(t->Wait(), 2) << t->output();
  EXPECT_EQ(t->output().find("too long"), std::string::npos) << t->output();
}

std::string ReadProc(pid_t pid, const char *file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// As another user, so that /proc shows it: the files of a process that may
// not be dumped belong to root.
TEST_F(QeltTerminal, HoldingAPinTheToolCannotBeDumpedAndThePinIsLockedOutOfDumps) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  constexpr int kNobody = 65534;
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
  auto t = Start({"pin", "verify"}, kNobody);
  ASSERT_TRUE(t->WaitFor("PIN: ")) << t->output();
  struct stat st;
  ASSERT_EQ(stat(("/proc/" + std::to_string(t->pid()) + "/environ").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "dumpable: a core file or another process of the user sees the PIN";
  // The PIN's page: left out of dumps (dd) and locked in memory (lo).
  std::istringstream smaps(ReadProc(t->pid(), "smaps"));
  bool found = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.rfind("VmFlags:", 0) == 0 && line.find(" dd") != std::string::npos &&
        (kMlockWorks ? line.find(" lo") != std::string::npos : true))
      found = true;
  }
  EXPECT_TRUE(found) << "no locked page kept out of dumps";
  t->Type(std::string(kUserPin) + "\n");
  EXPECT_EQ(t->Wait(), 0) << t->output();
}

}  // namespace
