// The bay across processes, through the library: what one process changes
// the next one finds, two at once lose nothing, a key pair another process
// changed is the one used, and damaged or pulled keys fail cleanly. (A crash
// between the counter write and the answer is tested in-process, where the
// file seam reaches the bay: TokenBackendTest.)
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "Bay.h"
#include "QELTSCardCert.h"
#include "SimTestSupport.h"
#include "TokenSessionSupport.h"
#include "wincompat.h"

namespace qsim {
namespace {

using qsim_test::ExitCode;
using qsim_test::RunChild;

using BayProcessTest = TokenSessionTest;

TEST_P(BayProcessTest, PinChangeAndCertificateReachTheNextProcess) {
  const std::vector<uint8_t> cert = qsim_test::SelfSignedCertificate("from the child");
  const int status = RunChild([&] {
    if (QELT_InitSCard() != 1 || Verify(kUserPin) != 1) return 1;
    if (Change(kUserPin, "24680") != 1) return 2;
    if (QELT_SCardWriteCert(Addr(cert.data())) != 1) return 3;
    return QELT_ExitSCard() == 1 ? 0 : 4;
  });
  ASSERT_EQ(ExitCode(status), 0);

  ASSERT_EQ(QELT_InitSCard(), 1);
  EXPECT_EQ(ReadCert(), cert);
  EXPECT_EQ(Verify(kUserPin), 0);
  EXPECT_EQ(GetLastError(), 0x63C2u);
  EXPECT_EQ(Verify("24680"), 1);
}

TEST_P(BayProcessTest, TwoProcessesAtOnceLoseNoChange) {
  // Each process rewrites four certificate slots of its own, round after
  // round; a read-modify-write that saw a stale state would put back an
  // older certificate in the other's slots.
  constexpr int kRounds = 12;
  std::vector<uint8_t> certs[2][2][4];
  for (int p = 0; p < 2; ++p)
    for (int r = 0; r < 2; ++r)
      for (int s = 0; s < 4; ++s)
        certs[p][r][s] = qsim_test::SelfSignedCertificate(
            "p" + std::to_string(p) + "r" + std::to_string(r) + "s" + std::to_string(s));
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = qsim_test::StartChild([&, p] {
      if (QELT_InitSCard() != 1 || Verify(kUserPin) != 1) return 1;
      for (int round = 0; round < kRounds; ++round) {
        for (int s = 0; s < 4; ++s) {
          if (QELT_SCardSetCertNo(p * 4 + s + 1) != 1) return 2;
          if (QELT_SCardWriteCert(Addr(certs[p][round % 2][s].data())) != 1) return 3;
        }
        // A wrong PIN and the right one: the counter moves under the lock too.
        if (Verify("999999") != 0 || Verify(kUserPin) != 1) return 4;
      }
      return 0;
    });
  }
  for (pid_t child : children) EXPECT_EQ(ExitCode(qsim_test::WaitChild(child)), 0);

  ASSERT_EQ(QELT_InitSCard(), 1);
  for (int p = 0; p < 2; ++p) {
    for (int s = 0; s < 4; ++s) {
      ASSERT_EQ(QELT_SCardSetCertNo(p * 4 + s + 1), 1);
      EXPECT_EQ(ReadCert(), certs[p][(kRounds - 1) % 2][s]) << "process " << p << " slot " << s;
    }
  }
  EXPECT_EQ(Bay(BayDir()).LoadKey(key_.id)["userPin"]["triesLeft"], 3);
}

// The key pair of slot 1 as stored, read with OpenSSL alone.
qsim_test::PKey StoredKeyPair(const fs::path &bayDir, const std::string &id) {
  const std::string pem = Bay(bayDir).LoadKey(id)["slots"]["1"]["key"].get<std::string>();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), -1), BIO_free);
  return qsim_test::PKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// A connection keeps the key it parsed only while the stored key is the
// one it parsed: another process's new key pair, or a key it damaged, is
// what the next call meets.
TEST_P(BayProcessTest, AKeyPairChangedByAnotherProcessIsWhatTheNextCallUses) {
  const std::vector<uint8_t> digest = qsim_test::Sha(EVP_sha256(), "signed before and after");
  ASSERT_EQ(QELT_InitSCard(), 1);
  ASSERT_EQ(Verify(kUserPin), 1);
  ASSERT_EQ(QELT_SCardGenRSAKey(1024, 0), 1);
  const qsim_test::PKey first = StoredKeyPair(BayDir(), key_.id);
  ASSERT_TRUE(qsim_test::VerifiesWith(first.get(), EVP_sha256(), digest, SignDigest(2, digest)));

  // The child's own connection makes a new pair in the same slot.
  ASSERT_EQ(ExitCode(RunChild([&] {
              if (QELT_InitSCard() != 1 || Verify(kUserPin) != 1) return 1;
              return QELT_SCardGenRSAKey(1024, 0) == 1 ? 0 : 2;
            })),
            0);
  const qsim_test::PKey second = StoredKeyPair(BayDir(), key_.id);
  ASSERT_NE(EVP_PKEY_eq(first.get(), second.get()), 1);
  const std::vector<uint8_t> signature = SignDigest(2, digest);
  EXPECT_TRUE(qsim_test::VerifiesWith(second.get(), EVP_sha256(), digest, signature));
  EXPECT_FALSE(qsim_test::VerifiesWith(first.get(), EVP_sha256(), digest, signature));
  const qsim_test::PKey reported = PublicKey();
  ASSERT_TRUE(reported);
  EXPECT_EQ(EVP_PKEY_eq(reported.get(), second.get()), 1);

  // A child damages the stored key text: the next call fails, naming the file.
  ASSERT_EQ(ExitCode(RunChild([&] {
              Bay bay(BayDir());
              nlohmann::json state = bay.LoadKey(key_.id);
              state["slots"]["1"]["key"] = "-----BEGIN PRIVATE KEY-----\nAAAA\n";
              bay.SaveKey(key_.id, state);
              return 0;
            })),
            0);
  qsim_test::ScopedEnv trace("QELT_TRACE", "1");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(SignDigest(2, digest).empty());
  const uint32_t code = GetLastError();
  const std::string message = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 0x80100001u);
  EXPECT_NE(message.find(KeyFile().string()), std::string::npos) << message;
}

TEST_P(BayProcessTest, DamagedKeyStateIsAClearErrorNamingTheFile) {
  ASSERT_EQ(QELT_InitSCard(), 1);
  qsim_test::WriteText(KeyFile(), "{\"format\": \"qsim-token\", \"userPin\": ");
  // Unasked, the library says nothing; asked (QELT_TRACE), one line.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Verify(kUserPin), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  qsim_test::ScopedEnv trace("QELT_TRACE", "1");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Verify(kUserPin), 0);
  const uint32_t code = GetLastError();
  const std::string message = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 0x80100001u);
  EXPECT_NE(message.find(KeyFile().string()), std::string::npos) << message;
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;

  // Not a reset: the file is as damaged as it was, and a new detection
  // reports it again rather than binding the key.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(QELT_InitSCard(), 0);
  const std::string again = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(again.find(KeyFile().string()), std::string::npos) << again;
  EXPECT_EQ(qsim_test::ReadText(KeyFile()), "{\"format\": \"qsim-token\", \"userPin\": ");
}

TEST_P(BayProcessTest, DamagedBayFileIsAClearErrorNamingIt) {
  ASSERT_EQ(QELT_InitSCard(), 1);
  const fs::path file = BayDir() / "bay.json";
  qsim_test::WriteText(file, "not json");
  qsim_test::ScopedEnv trace("QELT_TRACE", "1");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Verify(kUserPin), 0);
  const uint32_t code = GetLastError();
  const std::string message = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 0x80100001u);
  EXPECT_NE(message.find(file.string()), std::string::npos) << message;
}

TEST_P(BayProcessTest, UnpluggedKeyFailsCleanlyUntilFoundAgain) {
  ASSERT_EQ(QELT_InitSCard(), 1);
  ASSERT_EQ(Verify(kUserPin), 1);
  Bay bay(BayDir());
  bay.Unplug(key_.slot);
  uint8_t random[8];
  EXPECT_EQ(QELT_SCardGetRandom(Addr(random), 8), 0);
  EXPECT_EQ(GetLastError(), 0x80100069u);
  EXPECT_EQ(Verify(kUserPin), 0);
  EXPECT_EQ(GetLastError(), 0x80100069u);

  // Put back, it is a new insertion: the old connection stays gone, a new
  // detection finds the key with its state.
  bay.Replug(key_.id, key_.slot);
  EXPECT_EQ(QELT_SCardGetRandom(Addr(random), 8), 0);
  EXPECT_EQ(GetLastError(), 0x80100069u);
  ASSERT_EQ(QELT_InitSCard(), 1);
  EXPECT_EQ(QELT_GetKeyType(), GetParam().keyType);
  EXPECT_EQ(QELT_SCardGetRandom(Addr(random), 8), 1);

  bay.Unplug(key_.slot);
  EXPECT_EQ(QELT_InitSCard(), 0) << "nothing plugged";
}

// The bay deleted under a bound key: the key is gone, and no empty bay is
// made in its place.
TEST_P(BayProcessTest, ABayDeletedUnderABoundKeyIsAPulledKey) {
  ASSERT_EQ(QELT_InitSCard(), 1);
  ASSERT_EQ(Verify(kUserPin), 1);
  std::filesystem::remove_all(BayDir());
  uint8_t random[8];
  SetLastError(0);
  EXPECT_EQ(QELT_SCardGetRandom(Addr(random), 8), 0);
  EXPECT_EQ(GetLastError(), 0x80100069u);
  EXPECT_FALSE(std::filesystem::exists(BayDir()));
}

INSTANTIATE_TEST_SUITE_P(Families, BayProcessTest, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<FamilyCase> &param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace qsim
