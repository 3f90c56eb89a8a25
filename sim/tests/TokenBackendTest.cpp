// A token backend in this process, over this program's copy of the bay and
// its file seam: a bay that cannot be written gives no try away, and a try
// is on disk before the answer, whatever ends the process after the save.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>

#include "BackendCodes.h"
#include "Bay.h"
#include "FileSeam.h"
#include "SimTestSupport.h"
#include "TokenBackend.h"
#include "wincompat.h"

namespace qsim {
namespace {

namespace fs = std::filesystem;
using qsim_test::FileCall;
using qsim_test::FileSeam;

class TokenBackendTest : public ::testing::TestWithParam<Family> {
 protected:
  TokenBackendTest() : env_("QELT_SIM_HOME", (temp_.path() / "bay").string()) {
    Bay bay;
    bay.Unplug(1);
    key_ = bay.Plug(GetParam(), 1);
  }

  int32_t Verify(TokenBackend &backend, const std::string &pin) {
    return backend.VerifyUserPin(reinterpret_cast<const uint8_t *>(pin.data()),
                                 static_cast<uint32_t>(pin.size()));
  }
  int TriesOnDisk() { return Bay().LoadKey(key_.id)["userPin"]["triesLeft"].get<int>(); }
  bool IsKeyFile(const FileCall &call) const {
    return fs::path(call.path).parent_path().filename() == "keys";
  }

  qsim_test::TempDir temp_;
  qsim_test::ScopedEnv env_;
  PluggedKey key_;
};

TEST_P(TokenBackendTest, AKeyStateThatCannotBeWrittenGivesNoTryAway) {
  TokenBackend backend(GetParam());
  ASSERT_EQ(backend.Connect("USB1"), 1);
  {
    FileSeam seam;
    seam.fail = [&](const FileCall &call) {
      return call.call == "write" && IsKeyFile(call) ? ENOSPC : 0;
    };
    qsim_test::ScopedEnv trace("QELT_TRACE", "1");
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Verify(backend, "000000"), 0);
      EXPECT_EQ(GetLastError(), 0x80100001u) << "a refusal, or a try, without a stored counter";
    }
    EXPECT_EQ(Verify(backend, "123456"), 0) << "the right PIN verified with the bay unwritable";
    EXPECT_EQ(GetLastError(), 0x80100001u);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("No space left"), std::string::npos) << said;
    EXPECT_EQ(TriesOnDisk(), 3);
  }
  // Not verified by any of it: a private-key operation still needs the PIN.
  EXPECT_EQ(backend.GenRSAKey(1024, 0), 0);
  EXPECT_EQ(GetLastError(), 0x6982u);
  EXPECT_EQ(Verify(backend, "123456"), 1);
  EXPECT_EQ(TriesOnDisk(), 3);
}

// Selecting a certificate number is the connection's own: the key's state is
// not read for it, but a key pulled (or pulled and put back) since the
// connection was made still refuses it.
TEST_P(TokenBackendTest, SelectingACertificateReadsNoKeyStateButSeesAPulledKey) {
  TokenBackend backend(GetParam());
  ASSERT_EQ(backend.Connect("USB1"), 1);
  {
    FileSeam seam;
    EXPECT_EQ(backend.SetCertNo(3), 1);
    for (const FileCall &call : seam.log)
      EXPECT_FALSE(IsKeyFile(call)) << call.call << " " << call.path;
  }
  uint32_t number = 0;
  EXPECT_EQ(backend.GetCertNo(reinterpret_cast<intptr_t>(&number)), 1);
  EXPECT_EQ(number, 3u);
  for (const intptr_t bad : {intptr_t{0}, intptr_t{9}, intptr_t{-1}}) {
    EXPECT_EQ(backend.SetCertNo(bad), 0) << bad;
    EXPECT_EQ(GetLastError(), qelt::LAST_ERROR_INVALID_PARAMETER) << bad;
  }
  Bay bay;
  bay.Unplug(1);
  EXPECT_EQ(backend.SetCertNo(1), 0);
  EXPECT_EQ(GetLastError(), qelt::LAST_ERROR_KEY_REMOVED);
  bay.Replug(key_.id, 1);
  EXPECT_EQ(backend.SetCertNo(1), 0) << "put back is a new insertion";
  EXPECT_EQ(GetLastError(), qelt::LAST_ERROR_KEY_REMOVED);
}

// A connection keeps its parse of the key's state only while the file
// holds the same bytes: what another program changed, even keeping the
// file's length, is met at the next call.
TEST_P(TokenBackendTest, AChangeBehindTheConnectionIsMetAtTheNextCall) {
  TokenBackend backend(GetParam());
  ASSERT_EQ(backend.Connect("USB1"), 1);
  uint32_t number = 0;
  ASSERT_EQ(backend.GetCertNo(reinterpret_cast<intptr_t>(&number)), 1);
  {
    Bay bay;
    nlohmann::json state = bay.LoadKey(key_.id);
    const size_t size = fs::file_size(bay.KeyFile(key_.id));
    state["userPin"]["triesLeft"] = 1;
    bay.SaveKey(key_.id, state);
    ASSERT_EQ(fs::file_size(bay.KeyFile(key_.id)), size);
  }
  EXPECT_EQ(Verify(backend, "000000"), 0);
  EXPECT_EQ(TriesOnDisk(), 0) << "the try counted from the file's 1, not the parse's 3";
  // And a change made through another connection.
  TokenBackend other(GetParam());
  ASSERT_EQ(other.Connect("USB1"), 1);
  EXPECT_EQ(Verify(other, "123456"), 0) << "blocked";
  {
    Bay bay;
    nlohmann::json state = bay.LoadKey(key_.id);
    state["userPin"]["triesLeft"] = 3;
    bay.SaveKey(key_.id, state);
  }
  EXPECT_EQ(Verify(backend, "123456"), 1) << "the tries given back by hand";
  EXPECT_EQ(Verify(other, "123456"), 1);
}

// A bay another program keeps locked: the call gives up after one bound,
// with the busy code and without a word on the caller's standard error; a
// read and a write of the key alike, and the next call at once.
TEST_P(TokenBackendTest, ABusyBaySaysSoInTheResultAlone) {
  TokenBackend backend(GetParam());
  ASSERT_EQ(backend.Connect("USB1"), 1);
  Bay holder;
  std::optional<Bay::Lock> held;
  held.emplace(holder.Locked());
  FileSeam seam(300);
  ::testing::internal::CaptureStderr();
  uint32_t number = 0;
  EXPECT_EQ(backend.GetCertNo(reinterpret_cast<intptr_t>(&number)), 0);
  EXPECT_EQ(GetLastError(), qelt::LAST_ERROR_KEY_BUSY);
  EXPECT_EQ(Verify(backend, "000000"), 0);
  EXPECT_EQ(GetLastError(), qelt::LAST_ERROR_KEY_BUSY);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const std::optional<std::string> busy = Bay::Busy();
  ASSERT_TRUE(busy);
  EXPECT_NE(busy->find("the key bay is busy"), std::string::npos) << *busy;
  held.reset();
  EXPECT_FALSE(Bay::Busy());
  EXPECT_EQ(backend.GetCertNo(reinterpret_cast<intptr_t>(&number)), 1);
  EXPECT_EQ(TriesOnDisk(), 3);
}

// The process ends right after the key's directory was synced, before the
// answer: the try it spent stays spent.
TEST_P(TokenBackendTest, AProcessEndedAfterTheSaveHasSpentItsTry) {
  for (const char *pin : {"000000", "123456"}) {
    SCOPED_TRACE(pin);
    const int status = qsim_test::RunChild([&] {
      TokenBackend backend(GetParam());
      if (backend.Connect("USB1") != 1) return 1;
      FileSeam seam;
      seam.after = [&](const FileCall &call) {
        if (call.call == "fsync" && fs::path(call.path).filename() == "keys") raise(SIGKILL);
      };
      Verify(backend, pin);
      return 2;  // answered: no save came first
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(TriesOnDisk(), 2) << "the try was not on disk before the comparison";
    TokenBackend backend(GetParam());
    ASSERT_EQ(backend.Connect("USB1"), 1);
    ASSERT_EQ(Verify(backend, "123456"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, TokenBackendTest,
                         ::testing::Values(Family::S, Family::Z, Family::H),
                         [](const ::testing::TestParamInfo<Family> &param) {
                           return std::string(FamilyName(param.param));
                         });

}  // namespace
}  // namespace qsim
