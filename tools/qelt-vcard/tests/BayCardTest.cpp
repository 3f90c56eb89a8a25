// The bay's family-M key as the card behind vpcd, and the card server
// program itself, against a stand-in vpcd. No pcscd needed.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Bay.h"
#include "BayCard.h"
#include "FakeVpcd.h"
#include "VirtualCard.h"

namespace qvcard {
namespace {

using Bytes = std::vector<uint8_t>;

// A VERIFY command: the fifth byte, 06, is the length of the PIN digits that follow.
const Bytes kVerifyWrong = {0x00, 0x20, 0x00, 0x01, 0x06, '6', '5', '4', '3', '2', '1'};
const Bytes kVerifyRight = {0x00, 0x20, 0x00, 0x01, 0x06, '1', '2', '3', '4', '5', '6'};
// The ISO 7816 status for an error without a precise diagnosis, expected here when the key has
// gone or its state cannot be read.
const Bytes kNoDiagnosis = {0x6F, 0x00};

// The last two bytes of a response. A missing or shorter one gives an empty result, so the
// comparison with an expected status fails instead of reading before the start.
Bytes Sw(const std::optional<Bytes> &response) {
  if (!response || response->size() < 2) return {};
  return Bytes(response->end() - 2, response->end());
}

// Gives each test a bay of its own in a fresh temporary directory. Tests open further Bay and
// BayCard objects on the same directory, and what they share is what lies on disk.
class BayCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qelt-baycard-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    qsim::Bay bay(dir_);  // first use: one family-M key in USB1
    ASSERT_TRUE(bay.At(1));
    // Kept because a test that unplugs the key needs the id to put it back or to find its file.
    id_ = bay.At(1)->id;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Powers the card and sends one command, as vpcd does.
  static std::optional<Bytes> Send(BayCard &card, const Bytes &apdu) {
    return VpcdServe(card, apdu);
  }

  // qelt-vcard serving slot 1 of the bay to the fake vpcd on port.
  pid_t StartCardServer(int port, bool quiet) const {
    // Built before the fork, so the child has only to pass the pointers on.
    const std::string portText = std::to_string(port), bay = dir_.string();
    const pid_t pid = fork();
    if (pid == 0) {
      // The setting survives execl, so the server does not outlive a test process that dies, for
      // example through alarm().
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (quiet) freopen("/dev/null", "w", stderr);
      execl(QELT_VCARD_PATH, QELT_VCARD_PATH, "--slot", "1", "--port", portText.c_str(), "--bay",
            bay.c_str(), static_cast<char *>(nullptr));
      // _exit skips the exit handlers and stream buffers copied from the test process; 127 marks a
      // program that could not be started.
      _exit(127);
    }
    return pid;
  }
  // SIGTERM, then the exit status.
  static int StopCardServer(pid_t pid) {
    int status = -1;
    // Also reaps the child. The result is the raw wait status, to be taken apart with WIFEXITED
    // and WEXITSTATUS, or -1 when the signal or the wait failed.
    if (kill(pid, SIGTERM) != 0 || waitpid(pid, &status, 0) != pid) return -1;
    return status;
  }

  std::filesystem::path dir_;
  std::string id_;
};

TEST_F(BayCardTest, ServesTheBaysKeyAndKeepsItsRetryCounterOnDisk) {
  BayCard first(dir_, 1);
  ASSERT_TRUE(first.Insert());
  EXPECT_FALSE(VpcdServe(first, {0x01}));
  EXPECT_EQ(VpcdServe(first, {0x04}), qsim::VirtualCard::Atr());
  // In 63 Cx the low digit is the number of tries left: this first wrong PIN leaves 2.
  EXPECT_EQ(Sw(Send(first, kVerifyWrong)), (Bytes{0x63, 0xC2}));

  // Another card server, or the same one started again, sees the counter.
  BayCard second(dir_, 1);
  ASSERT_TRUE(second.Insert());
  VpcdServe(second, {0x01});
  EXPECT_EQ(Sw(Send(second, kVerifyWrong)), (Bytes{0x63, 0xC1}));
  EXPECT_EQ(Sw(Send(second, kVerifyRight)), (Bytes{0x90, 0x00}));
  // The right PIN given through second restored the counter to 3, so one more wrong one leaves 2.
  // The older object sees this too, as it does not rely on a count of its own.
  EXPECT_EQ(Sw(Send(first, kVerifyWrong)), (Bytes{0x63, 0xC2}));
}

TEST_F(BayCardTest, AnEmptySlotOrAKeyOfAnotherFamilyIsNoCard) {
  // A new bay has a key only in slot 1, so slot 2 is empty.
  BayCard empty(dir_, 2);
  EXPECT_FALSE(empty.Insert());
  qsim::Bay(dir_).Plug(qsim::Family::S, 3);
  BayCard other(dir_, 3);
  EXPECT_FALSE(other.Insert());
}

TEST_F(BayCardTest, LeavesTheReaderWhenTheKeyIsUnpluggedOrPutBack) {
  BayCard card(dir_, 1);
  ASSERT_TRUE(card.Insert());
  VpcdServe(card, {0x01});
  qsim::Bay bay(dir_);
  bay.Unplug(1);
  // The command still gets an answer after the key is pulled; the absence shows in StillInserted
  // afterwards.
  EXPECT_EQ(Send(card, kVerifyRight), kNoDiagnosis);
  EXPECT_FALSE(card.StillInserted());
  EXPECT_FALSE(card.Insert());

  bay.Replug(id_, 1);
  ASSERT_TRUE(card.Insert());
  VpcdServe(card, {0x01});
  EXPECT_EQ(Sw(Send(card, kVerifyRight)), (Bytes{0x90, 0x00}));
  // Pulled and put back while the card server held it: a new card.
  bay.Unplug(1);
  bay.Replug(id_, 1);
  // Id and slot are the same as before, yet the card belongs to the earlier insertion and must not
  // carry on with the new one.
  EXPECT_EQ(Send(card, kVerifyRight), kNoDiagnosis);
  EXPECT_FALSE(card.StillInserted());
}

// pcscd only asks for the ATR while no application sends commands.
TEST_F(BayCardTest, ThePresenceCheckNoticesAKeyPulledWhileIdle) {
  BayCard card(dir_, 1);
  ASSERT_TRUE(card.Insert());
  VpcdServe(card, {0x01});
  EXPECT_EQ(VpcdServe(card, {0x04}), qsim::VirtualCard::Atr());
  EXPECT_TRUE(card.StillInserted());
  qsim::Bay bay(dir_);
  bay.Unplug(1);
  VpcdServe(card, {0x04});
  EXPECT_FALSE(card.StillInserted());

  // Pulled and put back between two checks: another insertion, a new card.
  bay.Replug(id_, 1);
  ASSERT_TRUE(card.Insert());
  bay.Unplug(1);
  bay.Replug(id_, 1);
  VpcdServe(card, {0x04});
  EXPECT_FALSE(card.StillInserted());
}

TEST_F(BayCardTest, TheCardServerLeavesTheReaderWhenTheKeyIsPulledWhileIdle) {
  // SIGALRM kills the test process if a step hangs; alarm(0) at the end cancels it.
  alarm(30);
  FakeVpcd vpcd;
  const pid_t pid = StartCardServer(vpcd.port, true);
  ASSERT_GE(pid, 0);
  ASSERT_TRUE(vpcd.Accept());
  vpcd.Send({0x01});
  vpcd.Send({0x04});
  EXPECT_EQ(vpcd.Receive(), qsim::VirtualCard::Atr());
  qsim::Bay(dir_).Unplug(1);
  // The client asks stillInserted after an answered message, so it takes one more request for the
  // server to notice the pulled key.
  vpcd.Send({0x04});
  // The reply has to be read first: ClosedByCard reads one byte and would take a pending reply for
  // an open connection.
  EXPECT_TRUE(vpcd.Receive());
  EXPECT_TRUE(vpcd.ClosedByCard()) << "the card stayed in the reader";
  // Leaving the reader does not end the process, which waits for the key until SIGTERM and then
  // exits with 0.
  const int status = StopCardServer(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  alarm(0);
}

TEST_F(BayCardTest, ADamagedKeyStateAnswersNoDiagnosis) {
  BayCard card(dir_, 1);
  ASSERT_TRUE(card.Insert());
  VpcdServe(card, {0x01});
  const std::filesystem::path file = qsim::Bay(dir_).KeyFile(id_);
  std::ofstream(file, std::ios::trunc) << "{ not json";
  // The card runs in this process here, so its complaint can be captured; it must name the damaged
  // file.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Send(card, kVerifyRight), kNoDiagnosis);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(file.filename().string()), std::string::npos) << said;
  // Nothing was written over the damaged file.
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{ not json");
}

TEST_F(BayCardTest, TheCardServerAnswersThroughVpcdAndStopsCleanlyOnSigterm) {
  alarm(30);
  FakeVpcd vpcd;
  const pid_t pid = StartCardServer(vpcd.port, false);
  ASSERT_GE(pid, 0);
  ASSERT_TRUE(vpcd.Accept());
  vpcd.Send({0x01});
  vpcd.Send({0x04});
  EXPECT_EQ(vpcd.Receive(), qsim::VirtualCard::Atr());
  vpcd.Send(kVerifyWrong);
  EXPECT_EQ(Sw(vpcd.Receive()), (Bytes{0x63, 0xC2}));
  const int status = StopCardServer(pid);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(vpcd.DrainedUntilClosed());
  alarm(0);

  BayCard card(dir_, 1);
  ASSERT_TRUE(card.Insert());
  VpcdServe(card, {0x01});
  // The server used up one try before it stopped, so this second wrong PIN leaves 1: the count
  // outlived the process.
  EXPECT_EQ(Sw(Send(card, kVerifyWrong)), (Bytes{0x63, 0xC1}));
}

TEST(QeltVcard, RefusesASlotOrPortOutOfRange) {
  // A table, not compound literals: those die before the loop body runs.
  static const char *const kRefused[][2] = {
      {"--slot", "0"},     {"--slot", "9"},         {"--port", "0"},
      {"--port", "65536"}, {"--host", "192.0.2.1"},
  };
  for (const auto &args : kRefused) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The alarm stays armed across execl. A server that accepted the arguments would keep
      // running until the signal killed it, and WIFEXITED below would then be false.
      alarm(10);
      freopen("/dev/null", "w", stderr);
      execl(QELT_VCARD_PATH, QELT_VCARD_PATH, args[0], args[1], static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // 127 is excluded because a program that failed to start would otherwise pass for one that
    // refused its arguments.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 127)
        << args[0] << " " << args[1] << ": " << status;
  }
}

}  // namespace
}  // namespace qvcard
