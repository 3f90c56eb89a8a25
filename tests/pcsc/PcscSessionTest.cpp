// A family-M session through the whole chain: library, driver (PC/SC mode),
// pcscd, vpcd and qelt-vcard. Run by scripts/stages/40-pcsc.sh, which starts
// pcscd and the card server on a fresh bay and sets:
//   QELT_READER=pcsc, QELT_SIM_HOME  the bay the card server serves
//   QELT_VCARD                       path of qelt-vcard, to start it again
//   QELT_VCARD_PID                   the running card server
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Bay.h"
#include "PcscReaders.h"
#include "QELTSCardCert.h"
#include "ReaderBackend.h"

// A forked child leaves the parent's pcsc-lite contexts unreleased on
// purpose; the leak checker, where there is one, is told not to count them.
static volatile int g_forgetsInheritedContexts = 0;
// LeakSanitizer calls this hook by its C name when the process ends and skips its leak check if
// the result is not zero. The flag therefore has to be set before exit() is called.
extern "C" int __lsan_is_turned_off() { return g_forgetsInheritedContexts; }

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr auto kBound = seconds(5);  // for any single call, also a failing one

const uint8_t kUserPin[] = {'1', '2', '3', '4', '5', '6'};
const uint8_t kWrongPin[] = {'6', '5', '4', '3', '2', '1'};
const uint8_t kNewPin[] = {'2', '4', '6', '8'};

// An unset variable and an empty one both come back as an empty string, so one empty() check
// covers both.
std::string Env(const char *name) {
  const char *value = getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Whether the first reader holds a card, waiting up to the deadline.
bool CardPresent(bool wanted, Clock::duration deadline) {
  // The state is read before the clock is checked, so even a zero deadline gets one look at the
  // reader.
  const auto until = Clock::now() + deadline;
  do {
    mwusbd::PcscListing listing = mwusbd::ListPcscReaders();
    // A failed listing and an empty reader list both count as no card. Waiting for false can
    // therefore succeed because pcscd did not answer, not just because the card left.
    const bool present = listing.ok && !listing.readers.empty() && listing.readers[0].cardPresent;
    if (present == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (Clock::now() < until);
  return false;
}

bool Gone(pid_t pid, Clock::duration deadline) {
  const auto until = Clock::now() + deadline;
  do {
    // Signal 0 delivers nothing and only asks whether the process exists. A process that has ended
    // but has not been reaped by its parent still exists, so this turns true only after the parent
    // has waited for it.
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < until);
  return false;
}

// A card server started here; it dies with the test.
class CardServer {
 public:
  CardServer() {
    const std::string path = Env("QELT_VCARD");
    pid_ = fork();
    if (pid_ == 0) {
      // The kernel sends SIGTERM to the child when the thread that forked it ends, and the setting
      // survives execl. A crashed test thus leaves no server behind.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      execl(path.c_str(), path.c_str(), "--slot", "1", static_cast<char *>(nullptr));
      // Reached only when execl fails. _exit keeps the child from running the test process's exit
      // handlers, and status 127 makes the check in Stop() fail.
      _exit(127);
    }
  }
  ~CardServer() { Stop(); }
  void Stop() {
    // Makes a second call harmless, as when a test stops the server and the destructor follows. It
    // also covers a failed fork, where pid_ is -1: kill(-1, SIGTERM) would signal every process
    // the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    // The server must catch SIGTERM and exit with 0. Being killed by the signal makes WIFEXITED
    // false and fails the test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class PcscSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(Env("QELT_READER"), "pcsc");
    ASSERT_FALSE(Env("QELT_SIM_HOME").empty());
    ASSERT_FALSE(Env("QELT_VCARD").empty());
  }
  void SetUp() override {
    // SIGALRM ends the whole test process by default, so a call that blocks in the PC/SC chain
    // cannot hang the run for more than two minutes. TearDown cancels it.
    alarm(120);
    ASSERT_TRUE(CardPresent(true, seconds(10))) << "no card in the first PC/SC reader";
  }
  void TearDown() override {
    // Runs even when a failed ASSERT left the test early, so the next test does not inherit a
    // bound session. The result is ignored because many tests have already closed the session
    // themselves.
    QELT_ExitSCard();
    alarm(0);
  }
};

TEST_F(PcscSession, PinsContainerNameAndASignature) {
  ASSERT_EQ(QELT_InitSCard(), 1);
  EXPECT_EQ(QELT_GetKeyType(), KEY_TYPE_MCARD);

  EXPECT_EQ(QELT_SCardVerifyUserPin(kWrongPin, sizeof kWrongPin), 0);
  // The start value cannot be mistaken for a real count, so a call that reports success without
  // writing shows up in the next check.
  uint8_t tries = 0xFF;
  ASSERT_EQ(QELT_GetPinTimes(&tries), 1);
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(QELT_SCardVerifyUserPin(kUserPin, sizeof kUserPin), 1);

  // The PIN is changed and then changed back, because the other tests use the same bay and expect
  // kUserPin. A failure between the two changes would make them fail as well.
  EXPECT_EQ(QELT_SCardChangeUserPin(kUserPin, sizeof kUserPin, kNewPin, sizeof kNewPin), 1);
  EXPECT_EQ(QELT_SCardVerifyUserPin(kUserPin, sizeof kUserPin), 0);
  EXPECT_EQ(QELT_SCardVerifyUserPin(kNewPin, sizeof kNewPin), 1);
  EXPECT_EQ(QELT_SCardChangeUserPin(kNewPin, sizeof kNewPin, kUserPin, sizeof kUserPin), 1);

  // The extra zero byte terminates the name for the string comparison even if all
  // QELT_CONTAINER_NAME_LENGTH bytes are filled.
  uint8_t name[QELT_CONTAINER_NAME_LENGTH + 1] = {0};
  ASSERT_EQ(QELT_GetContainerName(name), 1);
  EXPECT_STREQ(reinterpret_cast<const char *>(name), "QELT-M Container");

  ASSERT_EQ(QELT_SCardVerifyUserPin(kUserPin, sizeof kUserPin), 1);
  ASSERT_NE(QELT_SCardGenRSAKey(1024, 0), 0);
  uint8_t digest[32];
  for (size_t i = 0; i < sizeof digest; ++i) digest[i] = static_cast<uint8_t>(i * 7);
  uint8_t signature[512] = {0};
  uint32_t signatureLength = sizeof signature;
  ASSERT_NE(QELT_SCardSignDigest(2, reinterpret_cast<intptr_t>(digest), sizeof digest,
                                 reinterpret_cast<intptr_t>(signature),
                                 reinterpret_cast<intptr_t>(&signatureLength)),
            0);
  // The length goes in as the buffer's capacity, 512, and comes back as the signature's size. An
  // RSA signature is as long as the modulus: 1024 / 8 = 128 bytes.
  EXPECT_EQ(signatureLength, 128u);
  EXPECT_NE(QELT_SCardVerifyDigest(2, reinterpret_cast<intptr_t>(digest), sizeof digest,
                                   reinterpret_cast<intptr_t>(signature), signatureLength),
            0);
  // One flipped bit gives a digest that was never signed. Without this step, a verification that
  // accepts everything would pass.
  digest[0] ^= 1;
  EXPECT_EQ(QELT_SCardVerifyDigest(2, reinterpret_cast<intptr_t>(digest), sizeof digest,
                                   reinterpret_cast<intptr_t>(signature), signatureLength),
            0);

  EXPECT_EQ(QELT_ExitSCard(), 1);
}

// The driver's reader set on its own, against the live readers.
TEST_F(PcscSession, TheReaderSetAgainstPcscd) {
  std::unique_ptr<mwusbd::ReaderBackend> readers = mwusbd::MakePcscReaders();
  // The ten state characters carry no terminator, which is why the string below is built with an
  // explicit length.
  char state[10];
  ASSERT_EQ(readers->GetDevState(state), 0);
  // vpcd's two readers: the card server sits in the first.
  EXPECT_EQ(std::string(state, 10), "1000000000");

  uint32_t handle = 0;
  ASSERT_EQ(readers->Init(0, 1, &handle), 0);
  EXPECT_NE(handle, 0u);
  uint8_t atr[32] = {0};
  // The length is capacity on the way in and size on the way out. It is set again before the
  // second Reset, since the refused call may have changed it.
  uint32_t atrLength = 4;
  EXPECT_NE(readers->Reset(handle, atr, &atrLength), 0) << "an ATR longer than the buffer";
  atrLength = sizeof atr;
  ASSERT_EQ(readers->Reset(handle, atr, &atrLength), 0);
  EXPECT_GE(atrLength, 2u);
  // 0x3B is the first ATR byte of a card that uses the direct convention.
  EXPECT_EQ(atr[0], 0x3B);

  const uint8_t getRetries[] = {0x80, 0xCA, 0x00, 0x00, 0x01};
  uint8_t response[512];
  uint32_t responseLength = sizeof response;
  ASSERT_EQ(readers->Protocol(handle, sizeof getRetries, getRetries, &responseLength, response), 0);
  // One data byte followed by the status 90 00. The data byte itself is not compared.
  ASSERT_EQ(responseLength, 3u);
  EXPECT_EQ(response[1], 0x90);
  EXPECT_EQ(response[2], 0x00);
  // Two bytes of room for a three-byte answer: the call must fail and report a length of 0 instead
  // of handing over a truncated answer.
  responseLength = 2;
  EXPECT_NE(readers->Protocol(handle, sizeof getRetries, getRetries, &responseLength, response), 0)
      << "an answer longer than the capacity";
  EXPECT_EQ(responseLength, 0u);

  // Starting from 77 shows that the failed Init calls themselves write 0 to the handle, so a
  // caller never keeps a stale value.
  uint32_t empty = 77, none = 77;
  EXPECT_NE(readers->Init(1, 1, &empty), 0) << "the second reader holds no card";
  EXPECT_EQ(empty, 0u);
  EXPECT_NE(readers->Init(2, 1, &none), 0) << "there is no third reader";
  EXPECT_EQ(none, 0u);

  EXPECT_EQ(readers->Close(handle), 0);
  responseLength = sizeof response;
  EXPECT_NE(readers->Protocol(handle, sizeof getRetries, getRetries, &responseLength, response), 0);
  EXPECT_EQ(responseLength, 0u);
  EXPECT_NE(readers->Close(handle), 0);
  uint32_t again = 0;
  ASSERT_EQ(readers->Init(0, 1, &again), 0);
  EXPECT_NE(again, handle) << "a closed handle is never given out again";
  EXPECT_EQ(readers->Close(again), 0);
}

// A forked child that exits normally runs the driver's teardown; the
// parent's connections must survive it, and a child that uses the readers
// itself gets a context of its own.
TEST_F(PcscSession, AChildThatExitsLeavesTheParentsConnectionsAlone) {
  ASSERT_EQ(QELT_InitSCard(), 1);
  // Two sets of connections are now open across the fork, one behind the library session and one
  // in this reader set. Both are used again after each child has ended.
  std::unique_ptr<mwusbd::ReaderBackend> readers = mwusbd::MakePcscReaders();
  uint32_t handle = 0;
  ASSERT_EQ(readers->Init(0, 1, &handle), 0);
  const uint8_t getRetries[] = {0x80, 0xCA, 0x00, 0x00, 0x01};
  uint8_t response[512];
  uint32_t responseLength = sizeof response;
  ASSERT_EQ(readers->Protocol(handle, sizeof getRetries, getRetries, &responseLength, response), 0);

  for (const bool childUsesReaders : {false, true}) {
    SCOPED_TRACE(childUsesReaders ? "the child uses the readers" : "the child only exits");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A failed expectation in the child would not reach the parent, so each check sets its own
      // bit in the exit status. An exit code of 6, for example, means that reading the state
      // failed (2) and the parent's handle was accepted (4).
      int code = 0;
      if (childUsesReaders) {
        char state[10];
        if (readers->GetDevState(state) != 0 || state[0] != '1') code |= 2;
        uint32_t length = sizeof response;
        if (readers->Protocol(handle, sizeof getRetries, getRetries, &length, response) == 0)
          code |= 4;  // the parent's handle is not the child's
        uint32_t own = 0;
        if (readers->Init(0, 1, &own) != 0 || own == handle) code |= 8;
      }
      // Has to come before exit(), because the leak check runs during the exit itself.
      g_forgetsInheritedContexts = 1;
      exit(code);  // not _exit: the teardown is what is under test
    }
    int status = 0;
    // Waiting here puts the child's teardown before the parent's next calls, so any damage it did
    // to the shared connections would show in them.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    responseLength = sizeof response;
    EXPECT_EQ(readers->Protocol(handle, sizeof getRetries, getRetries, &responseLength, response),
              0);
    uint8_t name[QELT_CONTAINER_NAME_LENGTH + 1] = {0};
    EXPECT_EQ(QELT_GetContainerName(name), 1);
  }
  EXPECT_EQ(readers->Close(handle), 0);
  EXPECT_EQ(QELT_ExitSCard(), 1);
}

// Another application resets the card under a bound session: the command
// in flight fails, and the session goes on with the card's PIN state gone.
TEST_F(PcscSession, AResetByAnotherApplicationCostsOneCommand) {
  ASSERT_EQ(QELT_InitSCard(), 1);
  ASSERT_EQ(QELT_SCardVerifyUserPin(kUserPin, sizeof kUserPin), 1);

  mwusbd::PcscListing listing = mwusbd::ListPcscReaders();
  ASSERT_TRUE(listing.ok && !listing.readers.empty()) << listing.error;
  SCARDCONTEXT context = 0;
  // Talks to pcscd directly, past the library and driver, and so acts as a separate application
  // with its own context.
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_S_SUCCESS);
  SCARDHANDLE other = 0;
  DWORD protocol = 0;
  // Shared mode is needed because the session above already holds a connection to the card.
  ASSERT_EQ(SCardConnect(context, listing.readers[0].name.c_str(), SCARD_SHARE_SHARED,
                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &other, &protocol),
            SCARD_S_SUCCESS);
  // Reconnecting with SCARD_RESET_CARD is what resets the card. PC/SC then reports the reset to
  // the other connections on their next use.
  EXPECT_EQ(SCardReconnect(other, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                           SCARD_RESET_CARD, &protocol),
            SCARD_S_SUCCESS);
  // Leaves the card as it is, so the session sees one reset and not a second one from the
  // disconnect.
  SCardDisconnect(other, SCARD_LEAVE_CARD);
  SCardReleaseContext(context);

  uint8_t name[QELT_CONTAINER_NAME_LENGTH + 1] = {0};
  // This call uses up the reset report, and the next one must already work. The order matters for
  // the signature below: its failure can then only be put down to the lost PIN state, not to the
  // reset report.
  EXPECT_EQ(QELT_GetContainerName(name), 0);
  ASSERT_EQ(QELT_GetContainerName(name), 1);
  EXPECT_STREQ(reinterpret_cast<const char *>(name), "QELT-M Container");
  uint8_t digest[32] = {1};
  uint8_t signature[512];
  uint32_t signatureLength = sizeof signature;
  EXPECT_EQ(QELT_SCardSignDigest(2, reinterpret_cast<intptr_t>(digest), sizeof digest,
                                 reinterpret_cast<intptr_t>(signature),
                                 reinterpret_cast<intptr_t>(&signatureLength)),
            0)
      << "the reset must have cleared the verified PIN";
  EXPECT_EQ(QELT_SCardVerifyUserPin(kUserPin, sizeof kUserPin), 1);
  EXPECT_EQ(QELT_ExitSCard(), 1);
}

// With no application talking to the card, pcscd only asks for its ATR.
TEST_F(PcscSession, AKeyPulledWhileIdleLeavesTheReader) {
  qsim::Bay bay(Env("QELT_SIM_HOME"));
  // The key's id is saved before unplugging, because Replug needs it to put the same key back. The
  // final wait leaves a card in the reader for the next test's SetUp.
  const std::optional<qsim::PluggedKey> key = bay.At(1);
  ASSERT_TRUE(key);
  bay.Unplug(1);
  EXPECT_TRUE(CardPresent(false, seconds(10)));
  bay.Replug(key->id, 1);
  EXPECT_TRUE(CardPresent(true, seconds(10)));
}

// Has to stay the last test of this suite. It ends the original card server and then its own
// replacement, so SetUp would find no card for a test that ran after it.
TEST_F(PcscSession, TheCardServerGoesAwayMidSessionAndComesBack) {
  const pid_t first = static_cast<pid_t>(atol(Env("QELT_VCARD_PID").c_str()));
  // An unset variable becomes 0 through atol. Without this check, kill(0, SIGTERM) would signal
  // the test's own process group.
  ASSERT_GT(first, 0) << "QELT_VCARD_PID";
  ASSERT_EQ(QELT_InitSCard(), 1);
  // A lowered retry counter must outlive the card server.
  EXPECT_EQ(QELT_SCardVerifyUserPin(kWrongPin, sizeof kWrongPin), 0);

  ASSERT_EQ(kill(first, SIGTERM), 0);
  ASSERT_TRUE(Gone(first, seconds(10)));

  auto started = Clock::now();
  EXPECT_EQ(QELT_SCardVerifyUserPin(kUserPin, sizeof kUserPin), 0);
  uint8_t name[QELT_CONTAINER_NAME_LENGTH + 1] = {0};
  EXPECT_EQ(QELT_GetContainerName(name), 0);
  uint8_t random[16];
  EXPECT_EQ(QELT_SCardGetRandom(reinterpret_cast<intptr_t>(random), sizeof random), 0);
  EXPECT_EQ(QELT_ExitSCard(), 1);
  // The bound covers the four calls above together, so none of them may block for long on the
  // missing card.
  EXPECT_LT(Clock::now() - started, kBound);

  // pcscd notices the loss with a delay. Without this wait, QELT_InitSCard could run while the
  // reader still reports a card.
  ASSERT_TRUE(CardPresent(false, seconds(10)));
  started = Clock::now();
  EXPECT_EQ(QELT_InitSCard(), 0);
  EXPECT_EQ(QELT_GetKeyType(), KEY_TYPE_NONE);
  EXPECT_LT(Clock::now() - started, kBound);

  // As a local object it is also stopped when one of the assertions below ends the test early.
  CardServer second;
  ASSERT_GT(second.pid(), 0);
  ASSERT_TRUE(CardPresent(true, seconds(10)));
  ASSERT_EQ(QELT_InitSCard(), 1);
  EXPECT_EQ(QELT_GetKeyType(), KEY_TYPE_MCARD);
  EXPECT_EQ(QELT_SCardVerifyUserPin(kWrongPin, sizeof kWrongPin), 0);
  uint8_t tries = 0xFF;
  ASSERT_EQ(QELT_GetPinTimes(&tries), 1);
  // The count fell to 2 with the wrong PIN before the restart, and the one just above makes it 1.
  // A server that started with a fresh count would report 2 here.
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(QELT_SCardVerifyUserPin(kUserPin, sizeof kUserPin), 1);
  EXPECT_EQ(QELT_ExitSCard(), 1);
  second.Stop();
  EXPECT_TRUE(CardPresent(false, seconds(10)));
}

}  // namespace
