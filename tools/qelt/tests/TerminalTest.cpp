// qelt at a terminal: prompts without echo that get their echo back on any
// signal, the confirmation and the repeated new PIN, entries that are too
// long, and a process that holds a PIN but cannot be dumped or traced.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Whether uid may run program and read every library beside it, asked in
// a child that is that user; the reason when it may not.
std::string WhyCannotRun(int uid, const fs::path &program, const fs::path &libraries) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    std::string why;
    if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 ||
        setuid(static_cast<uid_t>(uid)) != 0) {
      why = "cannot become the user";
    } else if (access(program.c_str(), X_OK) != 0) {
      why = program.string() + ": " + strerror(errno);
    } else {
      std::error_code ec;
      for (const auto &entry : fs::directory_iterator(libraries, ec)) {
        if (access(entry.path().c_str(), R_OK) != 0) {
          why = entry.path().string() + ": " + strerror(errno);
          break;
        }
      }
      if (ec) why = libraries.string() + ": " + ec.message();
    }
    if (!why.empty() && write(pipeFds[1], why.data(), why.size()) < 0) _exit(2);
    _exit(0);
  }
  close(pipeFds[1]);
  std::string why;
  char buffer[512];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    why.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return why;
}

// As another user, so that /proc shows it: the files of a process that may
// not be dumped belong to root. That user runs a copy of the tool and its
// libraries in the test's own directory: the build tree may lie where only
// its owner can go (a clone under /root, mode 0700).
TEST_F(QeltTerminal, HoldingAPinTheToolCannotBeDumpedAndThePinIsLockedOutOfDumps) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  constexpr int kNobody = 65534;
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
  const fs::path built(QELT_TOOL_PATH);
  const fs::path copy = root_ / "tool";
  std::error_code ec;
  fs::create_directories(copy / "bin", ec);
  fs::create_directories(copy / "lib", ec);
  fs::copy_file(built, copy / "bin" / built.filename(), ec);
  // The tool finds its libraries at $ORIGIN/../lib.
  for (const auto &entry : fs::directory_iterator(built.parent_path().parent_path() / "lib", ec)) {
    if (entry.is_regular_file())
      fs::copy_file(entry.path(), copy / "lib" / entry.path().filename(), ec);
    if (ec) break;
  }
  ASSERT_FALSE(ec) << "cannot copy the tool and its libraries to " << copy << ", where uid "
                   << kNobody << " could run them: " << ec.message();
  for (const char *dir : {"", "bin", "lib"}) ASSERT_EQ(chmod((copy / dir).c_str(), 0755), 0);
  const fs::path tool = copy / "bin" / built.filename();
  const std::string why = WhyCannotRun(kNobody, tool, copy / "lib");
  ASSERT_EQ(why, "") << "uid " << kNobody << " cannot run the tool's copy";
  auto t = std::make_unique<Terminal>(tool.string(), std::vector<std::string>{"pin", "verify"},
                                      Options(), kNobody);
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
