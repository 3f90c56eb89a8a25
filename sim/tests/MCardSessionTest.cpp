// A whole family-M session through the library, down to the virtual card:
// the library, the simulated MCardCert and driver, and the key bay.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CardState.h"
#include "MCardTestSupport.h"
#include "QELTSCardCert.h"
#include "SimTestSupport.h"
#include "VirtualReaders.h"
#include "wincompat.h"

namespace {

using qsim_test::Bytes;
using qsim_test::Pkey;

// Tests pass the lengths 6 and 8 as literals beside these PINs, so a default of another length
// would break those calls.
const std::string kUserPin = qsim::MCardDefaults::kUserPin;
const std::string kAdminPin = qsim::MCardDefaults::kAdminPin;

// The library takes most buffers, and pointers to lengths, as intptr_t. The cast drops const, so
// input and output pointers pass alike and nothing at compile time tells them apart.
intptr_t Slot(const void *p) { return reinterpret_cast<intptr_t>(p); }
const uint8_t *U8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// Answers 1 on a match and 0 otherwise. A wrong PIN spends a try on the key, so the order and
// number of these calls decide what TriesLeft answers later.
int32_t Verify(const std::string &pin) {
  return QELT_SCardVerifyUserPin(U8(pin), static_cast<uint32_t>(pin.size()));
}

// -1 when the library has no count to give.
int TriesLeft() {
  // A call that answered 1 without writing would show as 238, which no test here expects.
  uint8_t tries = 0xEE;
  return QELT_GetPinTimes(&tries) == 1 ? tries : -1;
}

Bytes Sha256(const std::string &text) {
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(U8(text), text.size(), digest.data());
  return digest;
}

// A self-signed certificate of a 2048-bit key: long enough to need chained
// writes and several reads.
Bytes SelfSignedCertificate() {
  // Pkey frees the key by itself; the certificate is a raw pointer and is freed at the end.
  Pkey key(EVP_RSA_gen(2048));
  X509 *cert = X509_new();
  // X.509 versions are encoded from zero, so 2 means version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME *name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("family M test"), -1, -1, 0);
  // Issuer equal to subject makes it self-signed. The signature covers the names, dates and public
  // key, so signing has to come after all of them are set.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key.get());
  X509_sign(cert, key.get(), EVP_sha256());
  // The first encoding call, with no buffer, only measures. The second writes and moves its
  // pointer past the end, so it gets a copy of the pointer.
  const int n = i2d_X509(cert, nullptr);
  Bytes der(static_cast<size_t>(n));
  uint8_t *p = der.data();
  i2d_X509(cert, &p);
  X509_free(cert);
  return der;
}

// Checks a signature without the library's help. EVP_PKEY_verify takes the digest itself, not the
// message, and naming SHA-256 makes it expect the matching DigestInfo inside the padding. A failed
// step ends the chain with false, and freeing a null context is harmless.
bool OpenSslVerifies(EVP_PKEY *key, const Bytes &digest, const Bytes &signature) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  const bool ok =
      ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
      EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// Each test begins with a session already open on the family-M key at position 1 of its own bay.
// The base SetUp runs first because it sets the environment and creates the bay that detection
// then looks at.
class MCardSession : public qsim_test::BayFixture {
 protected:
  void SetUp() override {
    BayFixture::SetUp();
    ASSERT_EQ(QELT_InitSCard(), 1);
    ASSERT_EQ(QELT_GetKeyType(), KEY_TYPE_MCARD);
  }
  void TearDown() override {
    // The session ends before the bay directory is removed. The result is not checked, since a
    // test may already have released or lost its key.
    QELT_ExitSCard();
    BayFixture::TearDown();
  }

  // An empty result means the library refused. The 2 goes with a SHA-256 digest, 256 bytes hold
  // the signature of a 2048-bit key, and length carries the capacity in and the true size out.
  Bytes SignDigest(const Bytes &digest) {
    Bytes signature(256);
    uint32_t length = static_cast<uint32_t>(signature.size());
    if (QELT_SCardSignDigest(2, Slot(digest.data()), static_cast<intptr_t>(digest.size()),
                             Slot(signature.data()), Slot(&length)) == 0)
      return {};
    signature.resize(length);
    return signature;
  }
};

TEST_F(MCardSession, DetectionTakesTheFirstSlotWithAFamilyMKey) {
  // Detection has to run again on the changed bay. The key at 6 is plugged in before the one at 3,
  // so finding 3 shows that position counts and not the order of plugging.
  QELT_ExitSCard();
  bay().Unplug(1);
  bay().Plug(qsim::Family::M, 6);
  bay().Plug(qsim::Family::M, 3);
  ASSERT_EQ(QELT_InitSCard(), 1);
  ASSERT_EQ(QELT_GetKeyType(), KEY_TYPE_MCARD);
  ASSERT_EQ(Verify("000000"), 0);
  // The try was spent on the key in USB3, not on the one in USB6.
  uint32_t reader = 0;
  // Readers are indexed from zero here, so 2 is USB3. This is a connection of its own, beside the
  // library's.
  ASSERT_EQ(mw_init(2, 1, &reader), 0);
  uint8_t atr[qelt::ATR_CAPACITY];
  uint32_t atrLength = sizeof atr;
  ASSERT_EQ(mw_reset(reader, atr, &atrLength), 0);
  const uint8_t retries[] = {0x80, 0xCA, 0x00, 0x00, 0x01};
  uint8_t response[512];
  uint32_t length = sizeof response;
  ASSERT_EQ(mw_protocol(reader, sizeof retries, retries, &length, response), 0);
  // One data byte, then the success status 90 00. 0x32 is the character 2: three tries less the
  // one just spent.
  EXPECT_EQ(Bytes(response, response + length), (Bytes{0x32, 0x90, 0x00}));
  mw_close(reader);
}

TEST_F(MCardSession, BlankCardRefusesTheConnection) {
  QELT_ExitSCard();
  bay().SaveKey(bay().At(1)->id, qsim::BlankMCardState());
  EXPECT_EQ(QELT_InitSCard(), 0);
  // A failed detection also clears the key type, whereas a release leaves it set (see
  // ReleaseEndsTheSession).
  EXPECT_EQ(QELT_GetKeyType(), KEY_TYPE_NONE);
}

TEST_F(MCardSession, ContainerNameIsTheDefaultOne) {
  uint8_t name[37];
  // The filler exposes bytes the library leaves alone: all 37 must be written, with zeros after
  // the name.
  memset(name, 0xAA, sizeof name);
  ASSERT_EQ(QELT_GetContainerName(name), 1);
  uint8_t expected[37] = {};
  memcpy(expected, qsim::MCardDefaults::kContainerName,
         strlen(qsim::MCardDefaults::kContainerName));
  EXPECT_EQ(0, memcmp(name, expected, sizeof name));
}

TEST_F(MCardSession, WrongPinsCountDownTheRightOneResets) {
  // The count goes 3, 2, 1, back to 3 on the right PIN, then 2. Without the reset the last wrong
  // PIN would leave 0.
  EXPECT_EQ(Verify("000000"), 0);
  EXPECT_EQ(TriesLeft(), 2);
  EXPECT_EQ(Verify("000000"), 0);
  EXPECT_EQ(TriesLeft(), 1);
  EXPECT_EQ(Verify(kUserPin), 1);
  EXPECT_EQ(TriesLeft(), -1) << "a good PIN leaves no count";
  EXPECT_EQ(Verify("000000"), 0);
  EXPECT_EQ(TriesLeft(), 2) << "the right PIN did not reset the counter";
}

TEST_F(MCardSession, ThreeWrongPinsBlock) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Verify("999999"), 0);
  EXPECT_EQ(TriesLeft(), 0);
  // At zero even the right PIN is refused, so only the admin PIN can help from here.
  EXPECT_EQ(Verify(kUserPin), 0);
  EXPECT_EQ(TriesLeft(), 0) << "blocked";
  // The admin PIN installs a new user PIN and unblocks.
  const std::string fresh = "2468";
  ASSERT_EQ(QELT_SCardInstallUserPin(Slot(kAdminPin.data()), 8, Slot(fresh.data()), 4), 1);
  EXPECT_EQ(Verify(fresh), 1);
}

TEST_F(MCardSession, ChangePin) {
  const std::string next = "135790";
  // A wrong old PIN in a change costs a try, just as a failed verification does.
  EXPECT_EQ(QELT_SCardChangeUserPin(U8("111111"), 6, U8(next), 6), 0);
  EXPECT_EQ(TriesLeft(), 2);
  ASSERT_EQ(QELT_SCardChangeUserPin(U8(kUserPin), 6, U8(next), 6), 1);
  EXPECT_EQ(Verify(kUserPin), 0);
  EXPECT_EQ(Verify(next), 1);
}

// The backend encodes an installed PIN as the library encodes a verified
// one, so letters the encoding folds still match.
TEST_F(MCardSession, InstalledPinWithLettersVerifies) {
  const std::string letters = "JkZ9o";
  ASSERT_EQ(QELT_SCardInstallUserPin(Slot(kAdminPin.data()), 8, Slot(letters.data()), 5), 1);
  EXPECT_EQ(Verify(letters), 1);
  // PINs that encode alike are one PIN to the key, so this other spelling opens it too.
  EXPECT_EQ(Verify("AbQ9f"), 1) << "J K Z o fold to A B Q f";
}

TEST_F(MCardSession, WrongAdminPinFailsInstallAndReportsUserTries) {
  const std::string fresh = "2468";
  // Cleared first, so that the value read below can come only from this call.
  SetLastError(0);
  EXPECT_EQ(QELT_SCardInstallUserPin(Slot("00000000"), 8, Slot(fresh.data()), 4), 0);
  // In a 63 Cx status the last digit is the number of tries left, here four.
  EXPECT_EQ(GetLastError(), 0x63C4u) << "the admin PIN's tries";
  // The library's retry read answers with the user PIN's counter.
  EXPECT_EQ(TriesLeft(), 3);
  EXPECT_EQ(Verify(kUserPin), 1);
}

TEST_F(MCardSession, CertificateWriteAndReadBack) {
  const Bytes cert = SelfSignedCertificate();
  ASSERT_GT(cert.size(), 512u);
  ASSERT_EQ(QELT_SCardSetCertNo(3), 1);
  SetLastError(0);
  // Choosing a certificate number needs no PIN, but writing does. The write is given no length, so
  // the size has to come from the DER header of the data.
  EXPECT_EQ(QELT_SCardWriteCert(Slot(cert.data())), 0);
  EXPECT_EQ(GetLastError(), qelt::LAST_ERROR_PIN_NOT_VERIFIED);

  ASSERT_EQ(Verify(kUserPin), 1);
  ASSERT_EQ(QELT_SCardWriteCert(Slot(cert.data())), 1);

  // Too small a buffer fails but still sets length to the size needed, so a caller can allocate
  // and ask again.
  Bytes small(100);
  uint32_t length = static_cast<uint32_t>(small.size());
  EXPECT_EQ(QELT_SCardReadCert(Slot(small.data()), Slot(&length)), 0);
  EXPECT_EQ(GetLastError(), qelt::LAST_ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, cert.size());

  Bytes back(8192);
  length = static_cast<uint32_t>(back.size());
  ASSERT_EQ(QELT_SCardReadCert(Slot(back.data()), Slot(&length)), 1);
  back.resize(length);
  EXPECT_EQ(back, cert);

  // Number 1 was never written, so finding nothing there shows that the certificate went to number
  // 3 alone.
  ASSERT_EQ(QELT_SCardSetCertNo(1), 1);
  length = 8192;
  EXPECT_EQ(QELT_SCardReadCert(Slot(back.data()), Slot(&length)), 0);
  EXPECT_EQ(GetLastError(), qelt::LAST_ERROR_NOT_FOUND);

  // Well-formed DER, a three-byte sequence holding the integer 5, yet not a certificate: a
  // plausible header is not enough.
  const uint8_t notDer[] = {0x30, 0x03, 0x02, 0x01, 0x05};
  EXPECT_EQ(QELT_SCardWriteCert(Slot(notDer)), 0);
  EXPECT_EQ(GetLastError(), qelt::LAST_ERROR_INVALID_DATA);
}

TEST_F(MCardSession, GeneratedKeySignsWhatOpenSslVerifies) {
  SetLastError(0);
  EXPECT_EQ(QELT_SCardGenRSAKey(1024, 0), 0);
  EXPECT_EQ(GetLastError(), qelt::LAST_ERROR_PIN_NOT_VERIFIED);
  ASSERT_EQ(Verify(kUserPin), 1);
  ASSERT_EQ(QELT_SCardSetCertNo(2), 1);
  ASSERT_EQ(QELT_SCardGenRSAKey(1024, 0), 1);

  // Index 0 is the key at position 1, and 2 is the number chosen above, where the key was
  // generated.
  Pkey publicKey = qsim_test::ReadPublicKey(0, 2);
  ASSERT_TRUE(publicKey);
  EXPECT_EQ(EVP_PKEY_get_bits(publicKey.get()), 1024);

  const Bytes digest = Sha256("signed on the card");
  const Bytes signature = SignDigest(digest);
  // A signature is as long as the modulus: 1024 bits are 128 bytes, so SignDigest trimmed its
  // 256-byte buffer.
  ASSERT_EQ(signature.size(), 128u);
  EXPECT_TRUE(OpenSslVerifies(publicKey.get(), digest, signature));

  // The library's own verification agrees, and refuses a changed digest.
  EXPECT_EQ(QELT_SCardVerifyDigest(2, Slot(digest.data()), 32, Slot(signature.data()),
                                   static_cast<intptr_t>(signature.size())),
            1);
  Bytes other = digest;
  // One flipped bit is enough to make the verification fail.
  other[0] ^= 1;
  SetLastError(0);
  EXPECT_EQ(QELT_SCardVerifyDigest(2, Slot(other.data()), 32, Slot(signature.data()),
                                   static_cast<intptr_t>(signature.size())),
            0);
  EXPECT_EQ(GetLastError(), qelt::LAST_ERROR_INVALID_DATA);

  // A DigestInfo built by the caller gives the same signature.
  Bytes digestInfo = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                      0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  // The 19 bytes of prefix and 32 of digest make 51: the second byte, 0x31, counts the 49 that
  // follow the two-byte header, and the final 0x20 announces the 32-byte digest.
  digestInfo.insert(digestInfo.end(), digest.begin(), digest.end());
  Bytes again(256);
  uint32_t length = static_cast<uint32_t>(again.size());
  ASSERT_EQ(QELT_SCardSign(Slot(digestInfo.data()), static_cast<intptr_t>(digestInfo.size()),
                           Slot(again.data()), Slot(&length)),
            1);
  again.resize(length);
  EXPECT_EQ(again, signature) << "PKCS #1 v1.5 signatures are deterministic";

  SetLastError(0);
  // The buffer still holds 32 bytes; only the stated length is wrong for the digest kind 2.
  EXPECT_EQ(QELT_SCardSignDigest(2, Slot(digest.data()), 20, Slot(again.data()), Slot(&length)), 0);
  EXPECT_EQ(GetLastError(), qelt::LAST_ERROR_INVALID_DATA) << "a digest of the wrong length";
}

TEST_F(MCardSession, EncryptThenDecryptWithA2048BitKey) {
  ASSERT_EQ(Verify(kUserPin), 1);
  // No certificate number is chosen, so the new key lands at number 1, where it is read back
  // below.
  ASSERT_EQ(QELT_SCardGenRSAKey(2048, 65537), 1);
  const std::string message = "a session key, say";
  Bytes cipher(256);
  uint32_t length = static_cast<uint32_t>(cipher.size());
  ASSERT_EQ(QELT_SCardRSAEncrypt(Slot(message.data()), static_cast<intptr_t>(message.size()),
                                 Slot(cipher.data()), Slot(&length)),
            1);
  ASSERT_EQ(length, 256u);
  Bytes plain(256);
  // Length is both input and output, so it is set to the capacity again before each decryption.
  // After the first one it holds 18, the size of the message.
  length = static_cast<uint32_t>(plain.size());
  ASSERT_EQ(QELT_SCardRSADecrypt(Slot(cipher.data()), 256, Slot(plain.data()), Slot(&length)), 1);
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + length), message);

  // Encrypted outside under the public key read from the card.
  Pkey publicKey = qsim_test::ReadPublicKey(0, 1);
  ASSERT_TRUE(publicKey);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(publicKey.get(), nullptr);
  size_t n = cipher.size();
  ASSERT_TRUE(ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_encrypt(ctx, cipher.data(), &n, U8(message), message.size()) == 1);
  EVP_PKEY_CTX_free(ctx);
  length = static_cast<uint32_t>(plain.size());
  ASSERT_EQ(QELT_SCardRSADecrypt(Slot(cipher.data()), 256, Slot(plain.data()), Slot(&length)), 1);
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + length), message);

  // A full-sized block whose decrypted padding is wrong, so the refusal comes from the padding
  // check and not from the length.
  cipher = qsim_test::BadlyPaddedCiphertext(publicKey.get());
  ASSERT_EQ(cipher.size(), 256u);
  SetLastError(0);
  length = static_cast<uint32_t>(plain.size());
  EXPECT_EQ(QELT_SCardRSADecrypt(Slot(cipher.data()), 256, Slot(plain.data()), Slot(&length)), 0);
  EXPECT_EQ(GetLastError(), qelt::LAST_ERROR_INVALID_DATA);
}

TEST_F(MCardSession, BlankErasesKeysFormatStartsAfresh) {
  ASSERT_EQ(Verify(kUserPin), 1);
  ASSERT_EQ(QELT_SCardGenRSAKey(1024, 0), 1);
  // Shows that a key is there to erase; otherwise finding none after the blanking would prove
  // nothing.
  ASSERT_TRUE(qsim_test::ReadPublicKey(0, 1));

  EXPECT_EQ(QELT_SCardBlankEKey(Slot("87654321"), 8), 0) << "wrong admin PIN";
  ASSERT_EQ(QELT_SCardBlankEKey(Slot(kAdminPin.data()), 8), 1);
  EXPECT_FALSE(qsim_test::ReadPublicKey(0, 1));
  EXPECT_EQ(Verify(kUserPin), 1) << "blank keeps the PINs";

  const std::string name = "Fresh";
  // The admin PIN authorises the format; the new user PIN, the container name and the number of
  // tries follow.
  ASSERT_EQ(QELT_SCardFormatEKey(Slot(kAdminPin.data()), 8, Slot("4242"), 4, Slot(name.data()),
                                 static_cast<intptr_t>(name.size()), 5),
            1);
  uint8_t container[37];
  ASSERT_EQ(QELT_GetContainerName(container), 1);
  uint8_t expected[37] = {'F', 'r', 'e', 's', 'h'};
  EXPECT_EQ(0, memcmp(container, expected, sizeof container));
  // The old PIN no longer fits and costs one of the five tries, hence 4 below.
  EXPECT_EQ(Verify(kUserPin), 0);
  EXPECT_EQ(TriesLeft(), 4) << "format set five tries";
  EXPECT_EQ(Verify("4242"), 1);
}

TEST_F(MCardSession, ReleaseEndsTheSession) {
  ASSERT_EQ(QELT_ExitSCard(), 1);
  // The detected type outlives the session, so it does not tell whether a key is bound; the calls
  // below fail all the same.
  EXPECT_EQ(QELT_GetKeyType(), KEY_TYPE_MCARD);
  uint8_t name[37];
  EXPECT_EQ(QELT_GetContainerName(name), 0);
  EXPECT_EQ(Verify(kUserPin), 0);
  EXPECT_EQ(QELT_SCardSetCertNo(1), 0);
  // And the key can be bound again.
  ASSERT_EQ(QELT_InitSCard(), 1);
  EXPECT_EQ(Verify(kUserPin), 1);
}

TEST_F(MCardSession, UnpluggedKeyFailsCleanly) {
  ASSERT_EQ(Verify(kUserPin), 1);
  // A copy taken while the key is still plugged in, because its id is needed to put it back.
  const qsim::PluggedKey key = *bay().At(1);
  bay().Unplug(1);
  const Bytes digest = Sha256("x");
  SetLastError(0);
  EXPECT_TRUE(SignDigest(digest).empty());
  EXPECT_EQ(GetLastError(), qelt::LAST_ERROR_KEY_REMOVED);
  EXPECT_EQ(Verify(kUserPin), 0);
  uint8_t name[37];
  EXPECT_EQ(QELT_GetContainerName(name), 0);

  // Put back, it is another insertion: this connection stays dead.
  bay().Replug(key.id, 1);
  SetLastError(0);
  EXPECT_EQ(QELT_SCardSetCertNo(1), 0);
  EXPECT_EQ(GetLastError(), qelt::LAST_ERROR_KEY_REMOVED);
  // A new detection finds it again.
  ASSERT_EQ(QELT_InitSCard(), 1);
  EXPECT_EQ(Verify(kUserPin), 1);
}

TEST_F(MCardSession, ABayDeletedUnderABoundKeyIsAPulledKey) {
  ASSERT_EQ(Verify(kUserPin), 1);
  std::filesystem::remove_all(bay().dir());
  SetLastError(0);
  uint8_t name[37];
  EXPECT_EQ(QELT_GetContainerName(name), 0);
  EXPECT_EQ(QELT_SCardSetCertNo(1), 0);
  EXPECT_EQ(GetLastError(), qelt::LAST_ERROR_KEY_REMOVED);
  // The failed calls must not create the directory again on their way to finding the key gone.
  EXPECT_FALSE(std::filesystem::exists(bay().dir()));
}

// The lowered retry counter is on disk before the answer leaves the driver:
// a process killed right after the save has still spent its try.
TEST_F(MCardSession, CrashBeforeTheAnswerLosesNoTry) {
  // The child inherits the open session and works on the same bay on disk, so what it saves is
  // there for the parent to find.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Set after the fork, so the hook exists in the child alone and the parent's own verification
    // below survives.
    mwusbd::SetAfterSaveHookForTesting([] { raise(SIGKILL); });
    Verify("000000");
    // Leaving by _exit skips the fixture's TearDown, which would delete the bay the parent still
    // uses. A normal exit also fails the signal check below.
    _exit(0);  // not reached when the hook ran
  }
  int status = 0;
  // Polling with a deadline turns a hung child into a failed test instead of a hung run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  pid_t done = 0;
  while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (done == 0) {
    // The child is killed and then waited for, so neither a stray process nor a zombie remains.
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child did not end";
  }
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the hook did not run";

  // The child's try took the count from 3 to 2 and this one takes it to 1. Had the child's been
  // lost, 2 would remain.
  EXPECT_EQ(Verify("000000"), 0);
  EXPECT_EQ(TriesLeft(), 1) << "the killed process's try was not counted";
}

}  // namespace
