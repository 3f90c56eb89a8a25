// Whole sessions on the software tokens of families S, Z and H through the
// library, which finds the simulated backend libraries next to itself.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Bay.h"
#include "QELTSCardCert.h"
#include "SimTestSupport.h"
#include "TokenSessionSupport.h"
#include "wincompat.h"

namespace qsim {
namespace {

using qsim_test::Cert;
using qsim_test::PKey;

// Gives the full path of a loaded shared object, or an empty string when none matches. The slash
// put before the name makes the suffix comparison cover a whole file name, so "libSCardCert.so"
// does not match a library whose name merely ends that way.
std::string LoadedFrom(const std::string &soname) {
  struct Search {
    std::string soname, path;
  } search{"/" + soname, ""};
  dl_iterate_phdr(
      [](struct dl_phdr_info *info, size_t, void *data) {
        // The callback has to be a plain C function pointer, so the lambda captures nothing and
        // reaches the search through the data argument.
        auto *s = static_cast<Search *>(data);
        const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        // The length test comes first: for a shorter name the subtraction would wrap around and
        // compare would throw out_of_range.
        if (name.size() >= s->soname.size() &&
            name.compare(name.size() - s->soname.size(), s->soname.size(), s->soname) == 0)
          s->path = name;
        // Zero tells dl_iterate_phdr to go on, so with several matches the last one wins.
        return 0;
      },
      &search);
  return search.path;
}

// Nothing here calls into the library first, so the three backends have to be in the process
// already when this test runs.
TEST(SimulatedLibraries, AreTheOnesNextToTheLibrary) {
  for (const char *lib : {"libSCardCert.so", "libZCardCert.so", "libHCardCert.so"}) {
    const std::string path = LoadedFrom(lib);
    ASSERT_FALSE(path.empty()) << lib << " not loaded";
    // Both sides are made canonical, so symbolic links or ".." in either path do not matter.
    EXPECT_EQ(fs::canonical(path).parent_path(), fs::canonical(QSIM_LIB_DIR)) << path;
  }
}

// The steps build on each other: the PIN opens key generation, and the key pair serves the
// signatures, the encryption and the certificate. ASSERT is used where later steps need the
// result, EXPECT where they can go on without it.
TEST_P(TokenSessionTest, WholeSession) {
  ASSERT_EQ(QELT_InitSCard(), 1);
  EXPECT_EQ(QELT_GetKeyType(), GetParam().keyType);

  // A wrong PIN, the tries left, then the right PIN.
  EXPECT_EQ(Verify("000000"), 0);
  // The last hex digit is the number of tries left: 3 less the wrong one gives 2.
  EXPECT_EQ(GetLastError(), 0x63C2u);
  // A value the call would not give, so a counter that was not written shows up.
  uint8_t tries = 0xEE;
  ASSERT_EQ(QELT_GetPinTimes(&tries), 1);
  EXPECT_EQ(tries, 2);
  ASSERT_EQ(Verify(kUserPin), 1);

  // A key pair on the key; the public key it exports checks its signatures.
  ASSERT_EQ(QELT_SCardGenRSAKey(2048, 0), 1);
  PKey pub = PublicKey();
  ASSERT_TRUE(pub);
  EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 2048);
  const std::vector<uint8_t> digest = qsim_test::Sha(EVP_sha256(), "to be signed");
  const std::vector<uint8_t> signature = SignDigest(2, digest);
  EXPECT_TRUE(qsim_test::VerifiesWith(pub.get(), EVP_sha256(), digest, signature));
  EXPECT_EQ(VerifyDigest(2, digest, signature), 1);
  std::vector<uint8_t> forged = signature;
  // One flipped bit keeps the length right, so the refusal comes from the signature check itself.
  forged[10] ^= 1;
  EXPECT_EQ(VerifyDigest(2, digest, forged), 0);
  EXPECT_EQ(GetLastError(), 0x6A80u);

  // Sign of a caller-built DigestInfo is the same PKCS #1 v1.5 signature.
  static const uint8_t kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                          0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                          0x01, 0x05, 0x00, 0x04, 0x20};
  // 19 prefix bytes and the 32 of the digest make 51.
  std::vector<uint8_t> digestInfo(sizeof kSha256Prefix + digest.size());
  memcpy(digestInfo.data(), kSha256Prefix, sizeof kSha256Prefix);
  memcpy(digestInfo.data() + sizeof kSha256Prefix, digest.data(), digest.size());
  std::vector<uint8_t> raw(512);
  uint32_t rawLength = static_cast<uint32_t>(raw.size());
  ASSERT_EQ(QELT_SCardSign(Addr(digestInfo.data()), static_cast<intptr_t>(digestInfo.size()),
                           Addr(raw.data()), Addr(&rawLength)),
            1);
  raw.resize(rawLength);
  // This padding has no random part, so the same key and digest must give the same bytes, and a
  // plain comparison is enough.
  EXPECT_EQ(raw, signature);

  // Encrypt, then decrypt.
  const std::string secret = "key transport";
  std::vector<uint8_t> ciphertext(256);
  uint32_t cipherLength = static_cast<uint32_t>(ciphertext.size());
  ASSERT_EQ(QELT_SCardRSAEncrypt(Addr(secret.data()), static_cast<intptr_t>(secret.size()),
                                 Addr(ciphertext.data()), Addr(&cipherLength)),
            1);
  // RSA output is as long as the modulus, 2048 / 8 = 256 bytes, however short the plaintext is.
  ASSERT_EQ(cipherLength, 256u);
  std::vector<uint8_t> plain(256);
  uint32_t plainLength = static_cast<uint32_t>(plain.size());
  ASSERT_EQ(QELT_SCardRSADecrypt(Addr(ciphertext.data()), cipherLength, Addr(plain.data()),
                                 Addr(&plainLength)),
            1);
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + plainLength), secret);

  // A certificate written and read back; too small a buffer tells the size.
  const std::vector<uint8_t> cert = qsim_test::SelfSignedCertificate("session", pub.get());
  // No length is passed: the end of the certificate has to come from the length in its own DER
  // header.
  ASSERT_EQ(QELT_SCardWriteCert(Addr(cert.data())), 1);
  std::vector<uint8_t> small(16);
  uint32_t smallLength = static_cast<uint32_t>(small.size());
  EXPECT_EQ(QELT_SCardReadCert(Addr(small.data()), Addr(&smallLength)), 0);
  EXPECT_EQ(GetLastError(), 122u);
  // The refused call still writes the length slot, so a caller can allocate that much and ask
  // again.
  EXPECT_EQ(smallLength, cert.size());
  EXPECT_EQ(ReadCert(), cert);
  // The certificate went to slot 1 without any number being set. Slot 2 is still empty, so reading
  // it must report "not found" rather than return the other slot's certificate.
  ASSERT_EQ(QELT_SCardSetCertNo(2), 1);
  uint32_t number = 0;
  ASSERT_EQ(QELT_SCardGetCertNo(Addr(&number)), 1);
  EXPECT_EQ(number, 2u);
  std::vector<uint8_t> none(64);
  uint32_t noneLength = static_cast<uint32_t>(none.size());
  EXPECT_EQ(QELT_SCardReadCert(Addr(none.data()), Addr(&noneLength)), 0);
  EXPECT_EQ(GetLastError(), 0x6A82u);
  ASSERT_EQ(QELT_SCardSetCertNo(1), 1);

  // Random bytes of exactly the asked length.
  std::vector<uint8_t> random(64, 0xA5);
  ASSERT_EQ(QELT_SCardGetRandom(Addr(random.data()), 37), 1);
  EXPECT_TRUE(std::all_of(random.begin() + 37, random.end(), [](uint8_t b) { return b == 0xA5; }));
  // Catches a call that reports success without writing; 37 random bytes all equal to the pattern
  // is a chance of 1 in 2^296.
  EXPECT_NE(std::vector<uint8_t>(random.begin(), random.begin() + 37),
            std::vector<uint8_t>(37, 0xA5));

  // Signing unhashed data and opening envelopes are exercised on family H alone.
  if (GetParam().family == Family::H) {
    const std::string data = "data to sign";
    std::vector<uint8_t> dataSignature(512);
    uint32_t dataSignatureLength = static_cast<uint32_t>(dataSignature.size());
    ASSERT_EQ(QELT_SCardSigndata(2, Addr(data.data()), static_cast<intptr_t>(data.size()),
                                 Addr(dataSignature.data()), Addr(&dataSignatureLength)),
              1);
    dataSignature.resize(dataSignatureLength);
    // The call was given the data itself, so the signature must match the hash computed here.
    EXPECT_TRUE(qsim_test::VerifiesWith(pub.get(), EVP_sha256(), qsim_test::Sha(EVP_sha256(), data),
                                        dataSignature));

    const std::vector<uint8_t> envelope = qsim_test::EnvelopeFor(cert, "enveloped");
    std::vector<uint8_t> opened(256);
    uint32_t openedLength = static_cast<uint32_t>(opened.size());
    ASSERT_EQ(QELT_SCardOpenEnvelop(Addr(envelope.data()), static_cast<intptr_t>(envelope.size()),
                                    Addr(opened.data()), Addr(&openedLength)),
              1);
    EXPECT_EQ(std::string(opened.begin(), opened.begin() + openedLength), "enveloped");
  }

  // Release: the connection is gone, the key type stays.
  EXPECT_EQ(QELT_ExitSCard(), 1);
  EXPECT_EQ(QELT_GetKeyType(), GetParam().keyType);
  // The same call succeeded above, so the closed connection is what makes it fail now.
  EXPECT_EQ(QELT_SCardGetRandom(Addr(random.data()), 8), 0);
  EXPECT_EQ(GetLastError(), 0x8010000Cu);
  // A second release finds nothing to close and answers 0.
  EXPECT_EQ(QELT_ExitSCard(), 0);
}

// The key pair is stored on the key and outlives the connection, while the verified PIN belongs to
// the connection. Connecting again therefore leaves a key that exists but may not be used.
TEST_P(TokenSessionTest, PrivateKeyOperationsNeedThePinInThisConnection) {
  ASSERT_EQ(QELT_InitSCard(), 1);
  ASSERT_EQ(Verify(kUserPin), 1);
  ASSERT_EQ(QELT_SCardGenRSAKey(1024, 0), 1);
  // A new connection starts without the PIN.
  ASSERT_EQ(QELT_InitSCard(), 1);
  // 32 bytes is the right length for algorithm 2, so the missing PIN is the one thing left to
  // refuse.
  const std::vector<uint8_t> digest(32, 3);
  std::vector<uint8_t> signature(256);
  uint32_t length = static_cast<uint32_t>(signature.size());
  EXPECT_EQ(QELT_SCardSignDigest(2, Addr(digest.data()), 32, Addr(signature.data()), Addr(&length)),
            0);
  EXPECT_EQ(GetLastError(), 0x6982u);
  EXPECT_EQ(QELT_SCardGenRSAKey(1024, 0), 0);
  EXPECT_EQ(GetLastError(), 0x6982u);
  // The public half needs no PIN.
  EXPECT_TRUE(PublicKey());
}

TEST_P(TokenSessionTest, DeviceStateMarksTheSlotsOfTheFamily) {
  ASSERT_EQ(QELT_InitSCard(), 1);
  Bay(BayDir()).Plug(Family::M, 8);  // another family's key: not marked
  // Two bytes more than the ten slots asked for: they must stay 'x', which also shows that no
  // terminating zero is written.
  char state[12];
  memset(state, 'x', sizeof state);
  ASSERT_EQ(QELT_SCardGetDevState(10, Addr(state)), 1);
  std::string expected = "0000000000xx";
  // Slot n is character n - 1, so family S in slot 3 gives "0010000000xx".
  expected[static_cast<size_t>(GetParam().slot - 1)] = '1';
  EXPECT_EQ(std::string(state, sizeof state), expected);
}

// Bad arguments are refused with 87 (or 122 for a short buffer), never a
// crash, and cost no PIN try.
TEST_P(TokenSessionTest, BadArgumentsAreRefusedCleanly) {
  ASSERT_EQ(QELT_InitSCard(), 1);
  ASSERT_EQ(Verify(kUserPin), 1);
  // Connection, PIN and key pair are all in place, so each call below can fail for its own bad
  // argument and not for a missing precondition.
  ASSERT_EQ(QELT_SCardGenRSAKey(1024, 0), 1);
  std::vector<uint8_t> buffer(256);
  uint32_t length = static_cast<uint32_t>(buffer.size());
  // Too small for any public key. The "short buffer" case hands it over as the length slot, and
  // the check after the loop reads what came back.
  uint32_t tiny = 4;
  const std::vector<uint8_t> digest(32, 9);
  struct Case {
    const char *what;
    std::function<int32_t()> call;
    uint32_t code;
  };
  // The lambdas capture by reference, so the cases share one buffer and its length slot, and they
  // run in the order of the table.
  const Case cases[] = {
      {"null PIN", [] { return QELT_SCardVerifyUserPin(nullptr, 6); }, 87},
      {"PIN too long",
       [] {
         return QELT_SCardVerifyUserPin(reinterpret_cast<const uint8_t *>("12345678901234567"), 17);
       },
       87},
      {"cert number 0", [] { return QELT_SCardSetCertNo(0); }, 87},
      {"cert number 9", [] { return QELT_SCardSetCertNo(9); }, 87},
      {"null cert number", [] { return QELT_SCardGetCertNo(0); }, 87},
      {"null length slot", [&] { return QELT_SCardGetPubKey(Addr(buffer.data()), 0); }, 87},
      {"null buffer", [&] { return QELT_SCardGetPubKey(0, Addr(&length)); }, 87},
      {"short buffer", [&] { return QELT_SCardGetPubKey(Addr(buffer.data()), Addr(&tiny)); }, 122},
      {"null certificate", [] { return QELT_SCardWriteCert(0); }, 87},
      {"not a certificate", [&] { return QELT_SCardWriteCert(Addr(digest.data())); }, 0x6A80},
      {"key size", [] { return QELT_SCardGenRSAKey(512, 0); }, 87},
      {"even exponent", [] { return QELT_SCardGenRSAKey(1024, 65536); }, 87},
      {"hash algorithm",
       [&] {
         return QELT_SCardSignDigest(5, Addr(digest.data()), 32, Addr(buffer.data()),
                                     Addr(&length));
       },
       87},
      {"negative digest length",
       [&] {
         // Taken as an unsigned size, -1 would be an enormous length, so the sign has to be
         // checked before any conversion.
         return QELT_SCardSignDigest(2, Addr(digest.data()), -1, Addr(buffer.data()),
                                     Addr(&length));
       },
       87},
      {"null digest",
       [&] { return QELT_SCardSignDigest(2, 0, 32, Addr(buffer.data()), Addr(&length)); }, 87},
      {"ciphertext length",
       [&] {
         // A 1024-bit key takes ciphertexts of exactly 128 bytes. The arguments are well formed,
         // so the code is that of bad data, not 87.
         return QELT_SCardRSADecrypt(Addr(digest.data()), 32, Addr(buffer.data()), Addr(&length));
       },
       0x6A80},
      {"plaintext too long",
       [&] {
         // One byte over the limit: PKCS #1 v1.5 padding takes at least 11 of the 128 bytes, which
         // leaves 117.
         return QELT_SCardRSAEncrypt(Addr(buffer.data()), 118, Addr(buffer.data()), Addr(&length));
       },
       87},
      {"too many random bytes", [&] { return QELT_SCardGetRandom(Addr(buffer.data()), 4097); }, 87},
      {"null random buffer", [] { return QELT_SCardGetRandom(0, 8); }, 87},
      {"device state buffer", [] { return QELT_SCardGetDevState(10, 0); }, 87},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Many cases expect the same code, so one left over from the case before could pass for this
    // one's.
    SetLastError(0);
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(GetLastError(), c.code);
  }
  // The DER public key of a 1024-bit pair with exponent 65537 takes 162 bytes.
  EXPECT_EQ(tiny, 162u) << "a short buffer learns the size it needs";
  // Read through a new Bay on the same directory, so this is the stored counter. The null and the
  // overlong PIN have left it at 3.
  EXPECT_EQ(Bay(BayDir()).LoadKey(key_.id)["userPin"]["triesLeft"], 3);
}

INSTANTIATE_TEST_SUITE_P(Families, TokenSessionTest, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<FamilyCase> &param) {
                           // Becomes the end of the test's name, as in WholeSession/S. GoogleTest
                           // wants these unique and made of letters, digits and underscores.
                           return std::string(param.param.name);
                         });

// Straight to the backends: the library only ever passes good slot names.
TEST(BackendEntryPoints, RefuseBadSlotNamesAndAbsentKeys) {
  qsim_test::TempDir temp;
  // The directory is empty, so the backends start from a new bay with its one family-M key.
  qsim_test::ScopedEnv home("QELT_SIM_HOME", temp.path().string());
  using Connect = int32_t (*)(const char *);
  using Exit = int32_t (*)();
  const std::pair<const char *, const char *> backends[] = {
      {"InitSCard", "ExitSCard"},
      {"InitZCard", "ExitZCard"},
      {"HCardCert_Ordinal_1", "HCardCert_Ordinal_2"}};
  for (const auto &[connectName, exitName] : backends) {
    SCOPED_TRACE(connectName);
    // Looks the name up among the libraries already loaded, so nothing is opened here and nothing
    // has to be closed.
    auto connect = reinterpret_cast<Connect>(dlsym(RTLD_DEFAULT, connectName));
    auto disconnect = reinterpret_cast<Exit>(dlsym(RTLD_DEFAULT, exitName));
    ASSERT_NE(connect, nullptr);
    ASSERT_NE(disconnect, nullptr);
    // The cast gives the list a single element type; a bare nullptr beside string literals would
    // not let it be deduced.
    for (const char *name :
         {static_cast<const char *>(nullptr), "", "USB0", "USB9", "USB10", "usb1", "USB"}) {
      EXPECT_EQ(connect(name), 0) << (name ? name : "(null)");
      EXPECT_EQ(GetLastError(), 87u);
    }
    // A well-formed name passes the check and fails later, on the missing key, with a code of its
    // own.
    EXPECT_EQ(connect("USB2"), 0) << "the bay holds only a family-M key";
    EXPECT_EQ(GetLastError(), 0x8010000Cu);
    // The failed connects must not have left anything open that could be released.
    EXPECT_EQ(disconnect(), 0);
    EXPECT_EQ(GetLastError(), 0x8010000Cu);
  }
}

// Slot 7 is plugged before slot 4, so plugging order and slot order disagree and the test can tell
// which one decides. The certificate serves as a marker: the key that holds it afterwards is the
// one the library connected to.
TEST(FamilySNumbering, Usb1IsTheFirstFamilySKeyInSlotOrder) {
  qsim_test::TempDir temp;
  qsim_test::ScopedEnv home("QELT_SIM_HOME", temp.path().string());
  qsim_test::ScopedEnv reader("QELT_READER", "virtual");
  Bay bay(temp.path());
  bay.Unplug(1);
  const PluggedKey later = bay.Plug(Family::S, 7);
  const PluggedKey first = bay.Plug(Family::S, 4);
  ASSERT_EQ(QELT_InitSCard(), 1);
  ASSERT_EQ(QELT_GetKeyType(), KEY_TYPE_SCARD);
  ASSERT_EQ(TokenSessionTest::Verify(kUserPin), 1);
  const std::vector<uint8_t> cert = qsim_test::SelfSignedCertificate("first");
  ASSERT_EQ(QELT_SCardWriteCert(TokenSessionTest::Addr(cert.data())), 1);
  EXPECT_TRUE(bay.LoadKey(first.id)["slots"].contains("1"));
  EXPECT_FALSE(bay.LoadKey(later.id)["slots"].contains("1"));
  // A plain TEST has no TearDown to close the connection.
  QELT_ExitSCard();
}

}  // namespace
}  // namespace qsim
