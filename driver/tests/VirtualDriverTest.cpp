// The reader driver over the key bay, and InitMCard's refusals.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "CardState.h"
#include "FileSeam.h"
#include "MCardTestSupport.h"
#include "ReaderBackend.h"
#include "SimTestSupport.h"
#include "VirtualCard.h"
#include "VirtualReaders.h"

namespace {

using qsim_test::Bytes;

// Any byte the driver leaves unwritten shows up as 'x' in the result, and a nonzero status gives
// "failed", so one string comparison covers the status and the whole buffer.
std::string DeviceState() {
  char state[qelt::DEVICE_STATE_CAPACITY];
  memset(state, 'x', sizeof state);
  if (Mw_GetDevState(state) != 0) return "failed";
  return std::string(state, sizeof state);
}

// An open, powered reader on a slot; closes itself.
struct OpenReader {
  // status keeps the first failure of init or reset. When only the reset fails, handle stays set
  // and the destructor still closes it. Do not copy an OpenReader: both copies would close the
  // same handle.
  explicit OpenReader(int32_t slotIndex) {
    status = mw_init(slotIndex, 1, &handle);
    if (status == 0) {
      uint32_t atrLength = sizeof atr;
      status = mw_reset(handle, atr, &atrLength);
    }
  }
  ~OpenReader() {
    if (handle != 0) mw_close(handle);
  }
  // The driver sets length to 0 when it fails, so a failed exchange returns empty bytes. Pass
  // result to learn the status as well; with null it is dropped.
  Bytes Transmit(const Bytes &command, int32_t *result = nullptr) {
    uint8_t response[512] = {};
    uint32_t length = sizeof response;
    const int32_t r = mw_protocol(handle, static_cast<uint32_t>(command.size()), command.data(),
                                  &length, response);
    if (result != nullptr) *result = r;
    return Bytes(response, response + length);
  }
  uint32_t handle = 0;
  uint16_t status = 0;
  uint8_t atr[qelt::ATR_CAPACITY] = {};
};

const Bytes kSelectMf = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};

class VirtualDriver : public qsim_test::BayFixture {};

TEST_F(VirtualDriver, DeviceStateMarksFamilyMKeysOnly) {
  // The fixture starts with a family-M key in slot 1. Slots count from 1 and characters from 0, so
  // the key plugged into slot 3 sets the third character, while the family-S key in slot 2 leaves
  // the second at '0'.
  EXPECT_EQ(DeviceState(), "1000000000");
  bay().Plug(qsim::Family::M, 3);
  bay().Plug(qsim::Family::S, 2);
  EXPECT_EQ(DeviceState(), "1010000000");
  bay().Unplug(1);
  EXPECT_EQ(DeviceState(), "0010000000");
  EXPECT_NE(Mw_GetDevState(nullptr), 0);
}

TEST_F(VirtualDriver, OpenResetExchangeClose) {
  uint32_t handle = 0;
  ASSERT_EQ(mw_init(0, 1, &handle), 0);
  EXPECT_NE(handle, 0u);
  uint8_t response[512];
  uint32_t length = sizeof response;
  // An open handle is not enough: without a reset the exchange is refused. The 7 is the size of
  // kSelectMf.
  EXPECT_NE(mw_protocol(handle, 7, kSelectMf.data(), &length, response), 0) << "not powered";
  EXPECT_EQ(length, 0u);

  uint8_t atr[qelt::ATR_CAPACITY] = {};
  uint32_t atrLength = sizeof atr;
  ASSERT_EQ(mw_reset(handle, atr, &atrLength), 0);
  EXPECT_EQ(Bytes(atr, atr + atrLength), qsim::VirtualCard::Atr());
  // A buffer too small for the ATR fails, but its length comes back as the size to ask for. The
  // exchanges below then start from a reset that succeeded.
  uint32_t small = 4;
  EXPECT_NE(mw_reset(handle, atr, &small), 0);
  EXPECT_EQ(small, atrLength) << "the size needed";
  ASSERT_EQ(mw_reset(handle, atr, &atrLength), 0);

  length = sizeof response;
  ASSERT_EQ(mw_protocol(handle, 7, kSelectMf.data(), &length, response), 0);
  EXPECT_EQ(Bytes(response, response + length), (Bytes{0x90, 0x00}));
  // Even the shortest answer, two status bytes, does not fit in one. Nothing is cut short: the
  // call fails and reports length 0.
  length = 1;
  EXPECT_NE(mw_protocol(handle, 7, kSelectMf.data(), &length, response), 0) << "capacity 1";
  EXPECT_EQ(length, 0u);

  EXPECT_EQ(mw_close(handle), 0);
  length = sizeof response;
  // After the close, exchange, close and reset must each refuse the old handle, as must a close of
  // handle 0, which is never a valid one.
  EXPECT_NE(mw_protocol(handle, 7, kSelectMf.data(), &length, response), 0) << "stale handle";
  EXPECT_EQ(length, 0u);
  EXPECT_NE(mw_close(handle), 0);
  EXPECT_NE(mw_reset(handle, atr, &atrLength), 0);
  EXPECT_NE(mw_close(0), 0);
}

// A key pulled out leaves the reader dead, with the same code every time,
// until it is closed; putting the key back is another insertion.
TEST_F(VirtualDriver, APulledKeyLeavesTheReaderDeadUntilClosed) {
  OpenReader reader(0);
  ASSERT_EQ(reader.status, 0);
  // Copied before the unplug, because the id is needed afterwards to put the same key back.
  const qsim::PluggedKey key = *bay().At(1);
  bay().Unplug(1);
  uint8_t response[512];
  // The second call shows that the first failure does not change the reader's answer. The cast is
  // needed because mw_protocol returns a signed value and the code has its top bit set.
  for (int i = 0; i < 2; ++i) {
    uint32_t length = sizeof response;
    EXPECT_EQ(
        static_cast<uint32_t>(mw_protocol(reader.handle, 7, kSelectMf.data(), &length, response)),
        0x80100069u)
        << "call " << i;
    EXPECT_EQ(length, 0u);
  }
  // The same key in the same slot does not revive the old handle, neither by reset nor by
  // exchange, but a newly opened reader works at once while the dead one is still open.
  bay().Replug(key.id, 1);
  uint8_t atr[qelt::ATR_CAPACITY];
  uint32_t atrLength = sizeof atr;
  EXPECT_NE(mw_reset(reader.handle, atr, &atrLength), 0);
  uint32_t length = sizeof response;
  EXPECT_EQ(
      static_cast<uint32_t>(mw_protocol(reader.handle, 7, kSelectMf.data(), &length, response)),
      0x80100069u);
  OpenReader again(0);
  ASSERT_EQ(again.status, 0);
  EXPECT_EQ(again.Transmit(kSelectMf), (Bytes{0x90, 0x00}));
}

TEST_F(VirtualDriver, OpenRefusesEmptySlotsAndBadArguments) {
  // The 77 must be replaced by 0 on failure, so a caller never keeps a stale value as a handle.
  uint32_t handle = 77;
  EXPECT_NE(mw_init(1, 1, &handle), 0);
  EXPECT_EQ(handle, 0u);
  bay().Plug(qsim::Family::Z, 2);
  EXPECT_NE(mw_init(1, 1, &handle), 0) << "a family-Z key is not behind this reader";
  EXPECT_NE(mw_init(8, 1, &handle), 0);
  EXPECT_NE(mw_init(-1, 1, &handle), 0);
  EXPECT_NE(mw_init(0, 1, nullptr), 0);
}

// The driver's slot indexes 0 to 7 are the bay's USB1 to USB8, with a key
// in each; an index past them is a bad parameter, not an empty slot.
TEST_F(VirtualDriver, SlotIndexesRunFromZeroToSevenAndEightIsOutOfRange) {
  // Slot 1 already holds the fixture's key, so filling 2 to 8 occupies all eight.
  for (int slot = 2; slot <= 8; ++slot) bay().Plug(qsim::Family::M, slot);
  EXPECT_EQ(DeviceState(), "1111111100");
  struct Case {
    int32_t index;
    uint16_t status;
  };
  const Case cases[] = {
      {0, 0},
      {7, 0},
      {8, static_cast<uint16_t>(qelt::READER_BAD_PARAMETER & 0xFFFF)},
      {9, static_cast<uint16_t>(qelt::READER_BAD_PARAMETER & 0xFFFF)},
      {-1, static_cast<uint16_t>(qelt::READER_BAD_PARAMETER & 0xFFFF)},
  };
  for (const Case &c : cases) {
    uint32_t handle = 77;
    EXPECT_EQ(mw_init(c.index, 1, &handle), c.status) << c.index;
    // A handle is given exactly when the status is 0. The codes are masked because mw_init returns
    // just 16 bits.
    EXPECT_EQ(handle != 0, c.status == 0) << c.index;
    if (handle != 0) {
      uint8_t atr[qelt::ATR_CAPACITY];
      uint32_t atrLength = sizeof atr;
      EXPECT_EQ(mw_reset(handle, atr, &atrLength), 0) << c.index;
      EXPECT_EQ(mw_close(handle), 0) << c.index;
    }
  }
  // With slot 8 emptied, index 7 answers "no card" where index 8 answered "bad parameter", so
  // callers can tell an empty slot from one that does not exist.
  bay().Unplug(8);
  uint32_t handle = 77;
  EXPECT_EQ(mw_init(7, 1, &handle), static_cast<uint16_t>(qelt::READER_NO_CARD & 0xFFFF));
}

TEST_F(VirtualDriver, TwoReadersOnOneCardHaveTheirOwnSessions) {
  OpenReader a(0), b(0);
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(b.status, 0);
  EXPECT_NE(a.handle, b.handle);
  // The fifth byte is the length of the PIN that follows, 6. The same header without length and
  // data tries no PIN: it asks whether this session is verified.
  const Bytes verify = {0x00, 0x20, 0x00, 0x01, 0x06, '1', '2', '3', '4', '5', '6'};
  EXPECT_EQ(a.Transmit(verify), (Bytes{0x90, 0x00}));
  EXPECT_EQ(a.Transmit({0x00, 0x20, 0x00, 0x01}), (Bytes{0x90, 0x00}));
  // The low digit of the second byte is the number of tries left: C3 means three, and C2 after the
  // wrong PIN means two.
  EXPECT_EQ(b.Transmit({0x00, 0x20, 0x00, 0x01}), (Bytes{0x63, 0xC3})) << "verified in a only";
  // But a wrong PIN on one is seen by the other: the counter is the card's.
  EXPECT_EQ(b.Transmit({0x00, 0x20, 0x00, 0x01, 0x02, '0', '0'}), (Bytes{0x63, 0xC2}));
  // The data byte holds the limit in its high half and the tries left in its low half, so 0x32 is
  // two of three. Reader a sees the try that b spent.
  EXPECT_EQ(a.Transmit({0x80, 0xCA, 0x00, 0x00, 0x01}), (Bytes{0x32, 0x90, 0x00}));
}

// Each command is one locked read-modify-write: tries spent by several
// processes at once all count.
TEST_F(VirtualDriver, ConcurrentWrongPinsAllCount) {
  const qsim::PluggedKey key = *bay().At(1);
  // A limit of 15 leaves room for all 4 × 3 = 12 wrong tries; with three the card would block
  // before the count could be compared.
  bay().SaveKey(key.id, qsim::MakeMCardState("1234", "12345678", "c", 15));
  constexpr int kProcesses = 4, kTriesEach = 3;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(30);
      // Opened after the fork, so each child has a reader of its own and they share nothing but
      // the key's stored state.
      OpenReader reader(0);
      int spent = 0;
      for (int i = 0; i < kTriesEach; ++i) {
        const Bytes answer = reader.Transmit({0x00, 0x20, 0x00, 0x01, 0x02, '0', '0'});
        // Counts only wrong-PIN answers, so a command that failed or came back empty makes the
        // child exit with 1.
        if (answer.size() == 2 && answer[0] == 0x63) ++spent;
      }
      // _exit skips destructors, so a child cannot tear down the fixture that its parent and
      // siblings still use.
      _exit(spent == kTriesEach ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  OpenReader reader(0);
  // 0xF3 is a limit of 15 with 3 left. A lost update between two processes would leave a higher
  // low digit.
  EXPECT_EQ(reader.Transmit({0x80, 0xCA, 0x00, 0x00, 0x01}), (Bytes{0xF3, 0x90, 0x00}))
      << "15 tries, 12 spent";
}

TEST_F(VirtualDriver, TraceMasksPins) {
  setenv("QELT_TRACE", "1", 1);
  OpenReader reader(0);
  // Capturing starts after the reader is open, so the text checked is the trace of this one
  // exchange.
  testing::internal::CaptureStderr();
  reader.Transmit({0x00, 0x20, 0x00, 0x01, 0x06, '1', '2', '3', '4', '5', '6'});
  const std::string trace = testing::internal::GetCapturedStderr();
  unsetenv("QELT_TRACE");
  EXPECT_NE(trace.find("00 20 00 01 06 ** ** ** ** ** **"), std::string::npos) << trace;
  // 31 32 are the ASCII codes of '1' and '2', the start of the PIN as it would look unmasked. The
  // header, the length and the answer stay readable.
  EXPECT_EQ(trace.find("31 32"), std::string::npos) << trace;
  EXPECT_NE(trace.find("< 90 00"), std::string::npos) << trace;
}

TEST_F(VirtualDriver, DamagedKeyStateIsAnErrorNotAReset) {
  const qsim::PluggedKey key = *bay().At(1);
  // Opened while the state is still good, so the failure below comes from the exchange and not
  // from the opening.
  OpenReader reader(0);
  ASSERT_EQ(reader.status, 0);
  { std::ofstream(bay().KeyFile(key.id), std::ios::trunc) << "{\"format\": \"qsim-mcard\"}"; }
  int32_t result = 0;
  EXPECT_TRUE(reader.Transmit(kSelectMf, &result).empty());
  EXPECT_NE(result, 0);
  // OpenReader merges init and reset into one status, so this shows that a damaged card cannot be
  // powered up, whichever step refuses.
  OpenReader again(0);
  EXPECT_NE(again.status, 0) << "reset of a damaged card";
  // The file is left for the user to look at.
  std::ifstream in(bay().KeyFile(key.id));
  // The extra parentheses keep this from being parsed as a function declaration. The text must
  // equal what was written above, byte for byte: neither failed attempt replaced it with a new
  // card.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\"format\": \"qsim-mcard\"}");
}

TEST_F(VirtualDriver, InitMCardRefusals) {
  const qsim::PluggedKey key = *bay().At(1);
  {
    OpenReader reader(0);
    ASSERT_EQ(reader.status, 0);
    const uint32_t card = InitMCard(reader.handle);
    EXPECT_FALSE(qelt::IsMCardRefusal(card));
    // The first ExitMCard releases the card and returns 1; the second finds nothing under that
    // number and returns 0.
    EXPECT_EQ(ExitMCard(card), 1);
    EXPECT_EQ(ExitMCard(card), 0);
  }
  // Saved while no reader is open, so the next one starts from the blank state.
  bay().SaveKey(key.id, qsim::BlankMCardState());
  {
    OpenReader reader(0);
    ASSERT_EQ(reader.status, 0);
    // InitMCard gives a blank card a refusal code of its own, unlike the plain 0 for an unknown
    // reader handle.
    EXPECT_EQ(InitMCard(reader.handle), 0x2003u) << "blank";
  }
  EXPECT_EQ(InitMCard(0x12345), 0u) << "no such reader";
  EXPECT_EQ(MCardSetCertNo(0x12345, 1), 0) << "no such card";
}

// The virtual readers in this process, over this program's copy of the bay
// and its file seam.
class InProcessReader : public VirtualDriver {
 protected:
  // Leaves a powered reader with the application selected, which the PIN tests build on. It can be
  // called again: a new set of readers replaces the old one. A failed ASSERT returns from this
  // method only, not from the calling test.
  void Open() {
    readers_ = mwusbd::MakeVirtualReaders();
    ASSERT_EQ(readers_->Init(0, 1, &handle_), 0);
    uint8_t atr[32];
    uint32_t atrLength = sizeof atr;
    ASSERT_EQ(readers_->Reset(handle_, atr, &atrLength), 0);
    int32_t result = 0;
    ASSERT_EQ(Transmit(SelectApplication(), &result), (Bytes{0x90, 0x00}));
  }
  // Takes the header by value and appends one length byte and then the data, so data must not
  // exceed 255 bytes.
  static Bytes WithData(Bytes header, const Bytes &data) {
    header.push_back(static_cast<uint8_t>(data.size()));
    for (uint8_t byte : data) header.push_back(byte);
    return header;
  }
  static Bytes SelectApplication() {
    return WithData({0x00, 0xA4, 0x04, 0x00}, qsim::VirtualCard::ApplicationId());
  }
  static Bytes VerifyCommand(const std::string &pin) {
    const std::string encoded = qsim::EncodeMCardPin(pin);
    return WithData({0x00, 0x20, 0x00, 0x01}, Bytes(encoded.begin(), encoded.end()));
  }
  Bytes Transmit(const Bytes &command, int32_t *result) {
    uint8_t response[512] = {};
    uint32_t length = sizeof response;
    *result = readers_->Protocol(handle_, static_cast<uint32_t>(command.size()), command.data(),
                                 &length, response);
    return Bytes(response, response + length);
  }
  // Reads the counter from the bay's stored key rather than asking the reader, so it shows what
  // was saved and not what a session remembers.
  int TriesOnDisk() { return bay().LoadKey(bay().At(1)->id)["userPin"]["triesLeft"].get<int>(); }
  std::unique_ptr<mwusbd::ReaderBackend> readers_;
  uint32_t handle_ = 0;
};

TEST_F(InProcessReader, ACardStateThatCannotBeWrittenGivesNoTryAway) {
  Open();
  int32_t result = 0;
  {
    // Installed after Open and gone at the end of this block, so the final verification can write
    // again.
    qsim_test::FileSeam seam;
    // The hook returns the errno to fail with, or 0 to let the call through. Only writes below a
    // keys directory fail.
    seam.fail = [](const qsim_test::FileCall &call) {
      return call.call == "write" && call.path.find("/keys/") != std::string::npos ? ENOSPC : 0;
    };
    qsim_test::ScopedEnv trace("QELT_TRACE", "1");
    ::testing::internal::CaptureStderr();
    // Four wrong PINs exceed the limit of three, and the right one follows. All five must get the
    // same error and no answer; otherwise a full disk would allow free guesses.
    for (const std::string pin : {"000000", "000000", "000000", "000000", "123456"}) {
      SCOPED_TRACE(pin);
      EXPECT_EQ(Transmit(VerifyCommand(pin), &result), Bytes{});
      EXPECT_EQ(static_cast<uint32_t>(result), 0x80100001u) << "an answer without a stored try";
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("No space left"), std::string::npos) << said;
  }
  EXPECT_EQ(TriesOnDisk(), 3);
  EXPECT_EQ(Transmit(VerifyCommand("123456"), &result), (Bytes{0x90, 0x00}));
}

TEST_F(InProcessReader, AProcessEndedAfterTheSaveHasSpentItsTry) {
  for (const char *pin : {"000000", "123456"}) {
    SCOPED_TRACE(pin);
    // Runs in a child because the hook kills the process. SIGKILL cannot be caught, so no cleanup
    // can write the state afterwards.
    const int status = qsim_test::RunChild([&] {
      Open();
      qsim_test::FileSeam seam;
      seam.after = [](const qsim_test::FileCall &call) {
        // The kill comes right after the keys directory is synced, when the new state is on disk
        // but no answer has been given.
        if (call.call == "fsync" && std::filesystem::path(call.path).filename() == "keys")
          raise(SIGKILL);
      };
      int32_t result = 0;
      Transmit(VerifyCommand(pin), &result);
      return 2;  // answered: no save came first
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Right and wrong PINs alike cost a try up front: 3 becomes 2 before the comparison. The right
    // PIN gets it back only in a later save, which this process never reaches.
    EXPECT_EQ(TriesOnDisk(), 2) << "the try was not on disk before the comparison";
    Open();
    int32_t result = 0;
    // The correct PIN restores the counter to 3, so the second round also starts full and can
    // expect 2 again.
    ASSERT_EQ(Transmit(VerifyCommand("123456"), &result), (Bytes{0x90, 0x00}));
  }
}

}  // namespace
