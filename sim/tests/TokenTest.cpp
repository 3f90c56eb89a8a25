// The software token on a state in memory: PIN counters, what needs the
// user PIN, certificate checks, the RSA operations and envelopes.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <string>

#include "SimTestSupport.h"
#include "Token.h"
#include "TokenState.h"

namespace qsim {
namespace {

using nlohmann::json;

// The pointer is good as long as the string is. A temporary, as in Bytes("..."), lives until the
// end of the full expression, which covers the call it is passed to.
const uint8_t *Bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// Turns the outcome of a call into a number: the code of a TokenError, or 0 when nothing was
// thrown. No other exception type is caught by name, so an unrelated failure ends the test instead
// of looking like a code.
uint32_t CodeOf(const std::function<void()> &call) {
  try {
    call();
  } catch (const TokenError &e) {
    return e.code();
  }
  return 0;
}

// Whether the state holds the PIN in a form its file could: in clear in any
// name or text, as hex of its bytes, or as a number. The random hex of a
// salt, a hash or a certificate holds a PIN of digits by chance (about 3
// states in 1,000 for four of them), its hex form only once in 10^8: there,
// only the hex form counts.
bool PinShowsIn(const json &state, const std::string &pin) {
  // For "4321" this is "34333231", the hex of its four characters.
  const std::string hex = Hex(Bytes(pin), pin.size());
  // The nodes still to visit, each with the name it was found under. They point into the state,
  // which must not change during the walk.
  std::vector<std::pair<std::string, const json *>> pending{{"", &state}};
  while (!pending.empty()) {
    // Copied, not bound by reference, because pop_back destroys the entry on the next line.
    const auto [name, node] = pending.back();
    pending.pop_back();
    if (node->is_string()) {
      const std::string &text = node->get_ref<const std::string &>();
      // Both halves are needed: a field with one of these names whose text is not hex is still
      // searched for the PIN in clear.
      const bool randomHex = (name == "salt" || name == "hash" || name == "cert") && Unhex(text);
      if (text.find(hex) != std::string::npos) return true;
      if (!randomHex && text.find(pin) != std::string::npos) return true;
    } else if (node->is_number()) {
      // The whole number has to match: 4321 counts for "4321", 14321 does not.
      if (node->dump() == pin) return true;
    } else if (node->is_object()) {
      for (auto it = node->begin(); it != node->end(); ++it) {
        if (it.key().find(pin) != std::string::npos) return true;
        pending.emplace_back(it.key(), &it.value());
      }
    } else if (node->is_array()) {
      // Elements inherit the name of their array, so hex inside a "salt" array is judged like a
      // plain "salt".
      for (const json &child : *node) pending.emplace_back(name, &child);
    }
  }
  return false;
}

class TokenTest : public ::testing::Test {
 protected:
  // No store callback is passed, so nothing is saved here, and changed() tells what a caller would
  // still have to save.
  TokenTest() : state_(DefaultTokenState(Family::H)), token_(state_, session_, Family::H) {}

  void Login() {
    const std::string pin = TokenDefaults::kUserPin;
    token_.VerifyUserPin(Bytes(pin), pin.size());
  }
  // Read from the JSON itself, so it shows what would be written to the key's file.
  int UserTriesLeft() const { return state_["userPin"]["triesLeft"].get<int>(); }

  // The token is built on the state and the session. Both are declared before it because members
  // are constructed in order of declaration.
  json state_;
  TokenSession session_;
  Token token_;
};

// The user counter goes 3, 2, back to 3 on the right PIN, then 2, 1, 0. From there even the right
// PIN is refused, until the admin PIN installs a new one.
TEST_F(TokenTest, WrongPinsCountDownAndBlockAndAreSavedFirst) {
  const std::string wrong = "000000", right = TokenDefaults::kUserPin;
  EXPECT_EQ(CodeOf([&] { token_.VerifyUserPin(Bytes(wrong), wrong.size()); }), 0x63C2u);
  EXPECT_TRUE(token_.changed()) << "the lowered counter must be saved before the answer";
  EXPECT_EQ(UserTriesLeft(), 2);
  EXPECT_EQ(CodeOf([&] { token_.VerifyUserPin(Bytes(right), right.size()); }), 0u);
  EXPECT_EQ(UserTriesLeft(), 3) << "a right PIN restores the counter";
  for (uint32_t left : {2u, 1u, 0u})
    EXPECT_EQ(CodeOf([&] { token_.VerifyUserPin(Bytes(wrong), wrong.size()); }), 0x63C0u | left);
  // The right PIN, yet a different code: at zero the answer is "blocked" and no longer a count of
  // tries.
  EXPECT_EQ(CodeOf([&] { token_.VerifyUserPin(Bytes(right), right.size()); }), 0x6983u);
  EXPECT_FALSE(session_.userVerified);

  // The admin PIN installs a new user PIN and unblocks; a wrong one counts
  // its own tries.
  const std::string admin = TokenDefaults::kAdminPin, fresh = "4321";
  EXPECT_EQ(CodeOf([&] {
              token_.InstallUserPin(Bytes(wrong), wrong.size(), Bytes(fresh), fresh.size());
            }),
            0x63C4u);
  EXPECT_EQ(CodeOf([&] {
              token_.InstallUserPin(Bytes(admin), admin.size(), Bytes(fresh), fresh.size());
            }),
            0u);
  EXPECT_EQ(UserTriesLeft(), 3);
  EXPECT_EQ(CodeOf([&] { token_.VerifyUserPin(Bytes(fresh), fresh.size()); }), 0u);
  // The PIN may be kept in salted and hashed form, but not readably under any name.
  EXPECT_FALSE(PinShowsIn(state_, fresh)) << "the PIN itself in the state";
  EXPECT_FALSE(PinShowsIn(state_, right));
  // What the search told apart: chance in a hex field, and the PIN held.
  EXPECT_FALSE(PinShowsIn(json{{"salt", "0a4321b0"}}, fresh));
  // The PIN as clear text, as hex inside a longer text, and as a number: each must be found, or
  // the two negative checks above would prove nothing.
  for (const json &held : {json{{"pin", "4321"}}, json{{"h", "0034333231"}}, json{{"n", 4321}}})
    EXPECT_TRUE(PinShowsIn(held, fresh)) << held;
}

// As a card: the try is stored before the PIN is compared, and a store that
// fails ends the check with neither "wrong PIN" nor success.
TEST(TokenCounterTest, TheTryIsStoredBeforeThePinIsCompared) {
  const std::string right = TokenDefaults::kUserPin, wrong = "000000";
  for (const std::string &pin : {right, wrong}) {
    SCOPED_TRACE(pin);
    json state = DefaultTokenState(Family::S);
    TokenSession session;
    std::vector<int> stored;
    // The callback notes the counter as it stands at the moment of each save, which is what a
    // power cut right after it would leave behind.
    Token token(state, session, Family::S,
                [&] { stored.push_back(state["userPin"]["triesLeft"].get<int>()); });
    const uint32_t code = CodeOf([&] { token.VerifyUserPin(Bytes(pin), pin.size()); });
    // Exactly one save, already lowered from 3 to 2, for the right PIN as well. Were the store
    // made after the comparison, pulling the key in between would give free tries.
    EXPECT_EQ(stored, std::vector<int>{2}) << "not stored lowered before the comparison";
    EXPECT_EQ(code, pin == right ? 0u : 0x63C2u);
    // After a wrong PIN the stored 2 is also the final value. After the right one the counter is
    // back at 3 in memory, and that is not stored yet.
    EXPECT_EQ(token.changed(), pin == right) << "only the restored counter is left to save";

    json failing = DefaultTokenState(Family::S);
    TokenSession fresh;
    // Set beforehand to show that a failed store also withdraws an earlier verification instead of
    // leaving it standing.
    fresh.userVerified = true;
    Token unsaved(failing, fresh, Family::S, [] { throw BayError("disk full"); });
    // The store's own exception comes through unchanged, for the right PIN as for the wrong one,
    // so the caller cannot learn which it was.
    EXPECT_THROW(unsaved.VerifyUserPin(Bytes(pin), pin.size()), BayError);
    EXPECT_FALSE(fresh.userVerified);
    const std::string admin = TokenDefaults::kAdminPin;
    // The admin PIN is checked under the same rule: its try is stored first, so the failing store
    // stops the installation too.
    EXPECT_THROW(unsaved.InstallUserPin(Bytes(admin), admin.size(), Bytes(pin), pin.size()),
                 BayError);
  }
}

TEST_F(TokenTest, InstallingAUserPinEndsTheVerifiedSession) {
  Login();
  ASSERT_TRUE(session_.userVerified);
  const std::string admin = TokenDefaults::kAdminPin, fresh = "4321";
  // The admin PIN does not stand in for the user PIN: the new one has to be presented before the
  // private key may be used.
  token_.InstallUserPin(Bytes(admin), admin.size(), Bytes(fresh), fresh.size());
  EXPECT_FALSE(session_.userVerified);
  EXPECT_EQ(CodeOf([&] { token_.GenerateRsaKey(1024, 0); }), 0x6982u);
}

TEST(TokenStateTest, OutOfRangeCountersAreRefusedNamingTheField) {
  struct Case {
    const char *record, *field;
    const char *value;
  };
  // 4294967298 is 2^32 + 2 and 4294967301 is 2^32 + 5: cut to 32 bits they would pass as 2 and 5,
  // so the range must be checked on the full value. Six tries left exceeds the admin maximum of 5,
  // and 16 no longer fits the single hex digit that carries the count in 0x63Cx.
  const Case cases[] = {
      {"userPin", "triesLeft", "1000"},       {"userPin", "triesLeft", "4294967298"},
      {"userPin", "triesLeft", "-1"},         {"userPin", "maxTries", "0"},
      {"adminPin", "maxTries", "4294967301"}, {"adminPin", "triesLeft", "6"},
      {"adminPin", "maxTries", "16"},         {"userPin", "triesLeft", "2.5"},
  };
  for (const Case &c : cases) {
    const std::string field = std::string(c.record) + "." + c.field;
    SCOPED_TRACE(field + " = " + c.value);
    json state = DefaultTokenState(Family::Z);
    // Parsed from text, so each value keeps its JSON type: 2.5 arrives as a fraction, not rounded
    // to an integer.
    state[c.record][c.field] = json::parse(c.value);
    TokenSession session;
    try {
      Token token(state, session, Family::Z);
      // Reached when the constructor let the value through.
      ADD_FAILURE() << "accepted";
    } catch (const StateError &e) {
      EXPECT_NE(std::string(e.what()).find(field), std::string::npos) << e.what();
    }
  }
}

// Arguments that cannot be a PIN are refused before the counter is touched, so a caller's mistake
// does not bring the key closer to being blocked.
TEST_F(TokenTest, BadPinArgumentsCostNoTry) {
  const std::string pin = TokenDefaults::kUserPin;
  EXPECT_EQ(CodeOf([&] { token_.VerifyUserPin(nullptr, 6); }), 87u);
  EXPECT_EQ(CodeOf([&] { token_.VerifyUserPin(Bytes(pin), 1); }), 87u);
  EXPECT_EQ(CodeOf([&] { token_.VerifyUserPin(Bytes("12345678901234567"), 17); }), 87u);
  // The old PIN is right and the new one too short. The new one has to be checked before anything
  // changes, as the untouched state below confirms.
  EXPECT_EQ(CodeOf([&] { token_.ChangeUserPin(Bytes(pin), pin.size(), Bytes(pin), 1); }), 87u);
  EXPECT_EQ(UserTriesLeft(), 3);
  EXPECT_FALSE(token_.changed());
}

TEST_F(TokenTest, ChangedPinReplacesTheOld) {
  const std::string old = TokenDefaults::kUserPin, fresh = "a1b2c3d4";
  // No login comes first: the old PIN in the call is itself the proof.
  token_.ChangeUserPin(Bytes(old), old.size(), Bytes(fresh), fresh.size());
  // The old PIN is now just a wrong one and costs a try, which the new PIN then restores.
  EXPECT_EQ(CodeOf([&] { token_.VerifyUserPin(Bytes(old), old.size()); }), 0x63C2u);
  EXPECT_EQ(CodeOf([&] { token_.VerifyUserPin(Bytes(fresh), fresh.size()); }), 0u);
}

TEST_F(TokenTest, PrivateKeyOperationsNeedTheUserPin) {
  // Used as digest, ciphertext and envelope alike. It is no valid ciphertext or envelope, and the
  // token has no key pair, so 0x6982 everywhere shows that the PIN is checked before either is
  // looked at.
  const std::vector<uint8_t> digest(32, 1);
  const std::vector<uint8_t> cert = qsim_test::SelfSignedCertificate("x");
  const std::vector<std::function<void()>> calls = {
      [&] { token_.GenerateRsaKey(1024, 0); },
      [&] { token_.WriteCert(cert.data()); },
      [&] { token_.SignDigest(2, digest.data(), digest.size()); },
      [&] { token_.SignDigestInfo(digest.data(), digest.size()); },
      [&] { token_.SignData(2, digest.data(), digest.size()); },
      [&] { token_.Decrypt(digest.data(), digest.size()); },
      [&] { token_.OpenEnvelope(digest.data(), digest.size()); },
  };
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(CodeOf(calls[i]), 0x6982u) << "call " << i;
}

TEST_F(TokenTest, CertificateSlotsAndTheirChecks) {
  Login();
  EXPECT_EQ(CodeOf([&] { token_.ReadCert(); }), 0x6A82u);
  const std::vector<uint8_t> cert = qsim_test::SelfSignedCertificate("slot three");
  token_.SetCertNo(3);
  token_.WriteCert(cert.data());
  EXPECT_EQ(token_.ReadCert(), cert);
  token_.SetCertNo(4);
  EXPECT_EQ(CodeOf([&] { token_.ReadCert(); }), 0x6A82u);
  EXPECT_EQ(CodeOf([&] { token_.SetCertNo(0); }), 87u);
  EXPECT_EQ(CodeOf([&] { token_.SetCertNo(9); }), 87u);
  // The refused numbers 0 and 9 have left the selection at 4, so the writes below go to an empty
  // slot.
  EXPECT_EQ(token_.CertNo(), 4);

  // Properly formed as a value of three bytes, but its first byte is not the tag of a sequence,
  // with which a certificate begins.
  std::vector<uint8_t> notDer = {0x04, 0x03, 1, 2, 3};
  // The outer length one short: the certificate does not end where it says.
  ASSERT_EQ(cert[1], 0x82);
  std::vector<uint8_t> lyingLength = cert;
  // The two bytes are joined before subtracting so that a borrow carries over: 0x0300 becomes
  // 0x02FF, where lowering the last byte alone would give 0x03FF.
  const unsigned shorter = (static_cast<unsigned>(cert[2]) << 8 | cert[3]) - 1;
  lyingLength[2] = static_cast<uint8_t>(shorter >> 8);
  lyingLength[3] = static_cast<uint8_t>(shorter);
  EXPECT_EQ(CodeOf([&] { token_.WriteCert(notDer.data()); }), 0x6A80u);
  EXPECT_EQ(CodeOf([&] { token_.WriteCert(lyingLength.data()); }), 0x6A80u);
  EXPECT_EQ(CodeOf([&] { token_.ReadCert(); }), 0x6A82u) << "a refused write stored something";
}

TEST_F(TokenTest, SignaturesVerifyWithOpenSslAndAgainstTheToken) {
  Login();
  // No key pair has been generated yet, which is reported like an empty certificate slot.
  EXPECT_EQ(CodeOf([&] { token_.PublicKeyDer(); }), 0x6A82u);
  EXPECT_EQ(CodeOf([&] { token_.GenerateRsaKey(1000, 0); }), 87u);
  // An even exponent cannot be used for RSA, while 0 is accepted on the next line as "no exponent
  // given".
  EXPECT_EQ(CodeOf([&] { token_.GenerateRsaKey(1024, 4); }), 87u);
  token_.GenerateRsaKey(1024, 0);
  qsim_test::PKey pub = qsim_test::PublicKeyFromDer(token_.PublicKeyDer());
  ASSERT_TRUE(pub);
  EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 1024);

  struct Case {
    int algorithm;
    const EVP_MD *md;
  };
  for (const Case &c : {Case{1, EVP_sha1()}, Case{2, EVP_sha256()}}) {
    const std::vector<uint8_t> digest = qsim_test::Sha(c.md, "message");
    const std::vector<uint8_t> signature =
        token_.SignDigest(c.algorithm, digest.data(), digest.size());
    EXPECT_TRUE(qsim_test::VerifiesWith(pub.get(), c.md, digest, signature));
    // Returns nothing: a mismatch would throw and end the test here.
    token_.VerifyDigest(c.algorithm, digest.data(), digest.size(), signature.data(),
                        signature.size());
    std::vector<uint8_t> other = digest;
    // The digest is changed instead of the signature, so a check that ignored the digest would be
    // caught.
    other[0] ^= 1;
    EXPECT_EQ(CodeOf([&] {
                token_.VerifyDigest(c.algorithm, other.data(), other.size(), signature.data(),
                                    signature.size());
              }),
              0x6A80u);
    EXPECT_EQ(token_.SignData(c.algorithm, Bytes("message"), 7), signature)
        << "sign data is hash then sign digest";
    // One byte short, 19 for SHA-1 or 31 for SHA-256. The length must fit the algorithm, and a
    // wrong one counts as bad data, not as a bad argument.
    EXPECT_EQ(CodeOf([&] { token_.SignDigest(c.algorithm, digest.data(), digest.size() - 1); }),
              0x6A80u);
  }
  const std::vector<uint8_t> digest(32, 7);
  // The length would suit SHA-256, so the unknown algorithm number is what gets refused.
  EXPECT_EQ(CodeOf([&] { token_.SignDigest(3, digest.data(), digest.size()); }), 87u);
}

TEST_F(TokenTest, EncryptThenDecrypt) {
  Login();
  // Also covers a caller-chosen exponent, here 3, where the other tests pass 0.
  token_.GenerateRsaKey(1024, 3);
  const std::string secret = "the session key";
  const std::vector<uint8_t> ciphertext = token_.Encrypt(Bytes(secret), secret.size());
  EXPECT_EQ(ciphertext.size(), 128u);
  const SecretBytes plain = token_.Decrypt(ciphertext.data(), ciphertext.size());
  EXPECT_EQ(std::string(plain.begin(), plain.end()), secret);
  qsim_test::PKey pub = qsim_test::PublicKeyFromDer(token_.PublicKeyDer());
  // As long as a real ciphertext, so the length check lets it through and the padding has to be
  // found wrong after the RSA step.
  const std::vector<uint8_t> badlyPadded = qsim_test::BadlyPaddedCiphertext(pub.get());
  ASSERT_EQ(badlyPadded.size(), 128u);
  EXPECT_EQ(CodeOf([&] { token_.Decrypt(badlyPadded.data(), badlyPadded.size()); }), 0x6A80u);
  // Half of a good ciphertext: it must be as long as the modulus, 128 bytes.
  EXPECT_EQ(CodeOf([&] { token_.Decrypt(ciphertext.data(), 64); }), 0x6A80u);
  // A 1024-bit key takes at most 128 - 11 = 117 bytes.
  const std::vector<uint8_t> tooLong(118, 1);
  EXPECT_EQ(CodeOf([&] { token_.Encrypt(tooLong.data(), tooLong.size()); }), 87u);
}

TEST_F(TokenTest, OpensAnEnvelopeAddressedToTheKeyPair) {
  Login();
  token_.GenerateRsaKey(1024, 0);
  qsim_test::PKey pub = qsim_test::PublicKeyFromDer(token_.PublicKeyDer());
  // Carries the token's public key, so the envelope made from it can be opened with the private
  // key on the token.
  const std::vector<uint8_t> cert = qsim_test::SelfSignedCertificate("recipient", pub.get());
  const std::vector<uint8_t> envelope = qsim_test::EnvelopeFor(cert, "sealed content");
  ASSERT_FALSE(envelope.empty());
  // Without the certificate in the slot, and with it.
  SecretBytes opened = token_.OpenEnvelope(envelope.data(), envelope.size());
  EXPECT_EQ(std::string(opened.begin(), opened.end()), "sealed content");
  // With a certificate in the slot the token could pick its recipient entry by that certificate,
  // without one it has to do so by the key alone. Both ways must reach the same content.
  token_.WriteCert(cert.data());
  opened = token_.OpenEnvelope(envelope.data(), envelope.size());
  EXPECT_EQ(std::string(opened.begin(), opened.end()), "sealed content");

  // Addressed to a certificate with another key pair, so none of its recipients fits.
  const std::vector<uint8_t> elsewhere =
      qsim_test::EnvelopeFor(qsim_test::SelfSignedCertificate("someone else"), "not yours");
  EXPECT_EQ(CodeOf([&] { token_.OpenEnvelope(elsewhere.data(), elsewhere.size()); }), 0x6A80u);
  // A certificate is well-formed DER, but not an envelope.
  EXPECT_EQ(CodeOf([&] { token_.OpenEnvelope(cert.data(), cert.size()); }), 0x6A80u);
}

// Each foreign envelope carries a fresh content key; a token that went on
// with a stand-in key when no recipient fits would open about one in 256 of
// them to garbage; eight hundred show it in all but a few runs in a hundred.
TEST_F(TokenTest, RefusesEveryEnvelopeAddressedElsewhere) {
  Login();
  token_.GenerateRsaKey(1024, 0);
  const std::vector<uint8_t> foreign = qsim_test::SelfSignedCertificate("someone else");
  // The pass without a certificate has to come first, since the one written in the second pass
  // stays in the slot. Two passes of 400 make the eight hundred.
  for (bool withCert : {false, true}) {
    if (withCert) {
      qsim_test::PKey pub = qsim_test::PublicKeyFromDer(token_.PublicKeyDer());
      token_.WriteCert(qsim_test::SelfSignedCertificate("recipient", pub.get()).data());
    }
    int opened = 0;
    for (int i = 0; i < 400; ++i) {
      const std::vector<uint8_t> envelope = qsim_test::EnvelopeFor(foreign, "not yours");
      // Anything but this refusal counts, be it success, for which CodeOf gives 0, or another
      // code.
      if (CodeOf([&] { token_.OpenEnvelope(envelope.data(), envelope.size()); }) != 0x6A80u)
        ++opened;
    }
    EXPECT_EQ(opened, 0) << (withCert ? "with" : "without") << " a certificate in the slot";
  }
}

TEST(TokenStateTest, ForeignOrDamagedStateIsRefused) {
  TokenSession session;
  json s = DefaultTokenState(Family::S);
  // The state is sound but belongs to another family, so the family given to the constructor must
  // be compared with the one recorded.
  EXPECT_THROW(Token(s, session, Family::Z), StateError);
  json m = {{"format", "qsim-mcard"}};
  EXPECT_THROW(Token(m, session, Family::S), StateError);
  json broken = DefaultTokenState(Family::S);
  // Text that is not hex at all.
  broken["userPin"]["salt"] = "zz";
  EXPECT_THROW(Token(broken, session, Family::S), StateError);
  json missing = DefaultTokenState(Family::S);
  missing["userPin"].erase("iterations");
  EXPECT_THROW(Token(missing, session, Family::S), StateError);
}

// A record that does not hold together is found when the key is opened,
// before a PIN check could lower and store its counter (and so before
// `qelt status` calls the key sound).
TEST(TokenStateTest, ADamagedPinRecordIsRefusedAtOpeningNamingTheField) {
  struct Case {
    const char *field;  // in userPin and in adminPin
    std::string value;  // JSON; empty: the field removed
    const char *reason;
  };
  const std::string hash32(64, 'a');
  // Each row damages one field. 18446744073709551615 is 2^64 - 1, which would turn into -1 if read
  // as signed. Two hex digits make a byte, so 30 digits of salt are 15 bytes, and the hash of 64
  // digits cut by two or lengthened by two gives 31 or 33.
  const std::vector<Case> cases = {
      {"kdf", "\"scrypt\"", "kdf: not pbkdf2-hmac-sha256"},
      {"kdf", "7", "kdf: not"},
      {"kdf", "", "kdf: not"},
      {"iterations", "0", "iterations: out of range"},
      {"iterations", "-5", "iterations: out of range"},
      {"iterations", "10000001", "iterations: out of range"},
      {"iterations", "18446744073709551615", "iterations: out of range"},
      {"iterations", "\"10000\"", "iterations: missing or not an integer"},
      {"iterations", "10000.5", "iterations: missing or not an integer"},
      {"salt", "\"zz\"", "salt: not hex"},
      {"salt", "\"00112233445566778899aabbccddee\"", "salt: 15 bytes, not 16"},
      {"salt", "\"\"", "salt: 0 bytes"},
      {"hash", "\"00\"", "hash: 1 bytes, not 32"},
      {"hash", "\"" + hash32.substr(2) + "\"", "hash: 31 bytes, not 32"},
      {"hash", "\"" + hash32 + "00\"", "hash: 33 bytes, not 32"},
      {"hash", "", "hash: missing or not a string"},
      {"hash", "[1]", "hash: missing or not a string"},
  };
  // The admin record gets the same cases although the PIN check below concerns the user PIN: its
  // damage has to be found at opening as well.
  for (const char *record : {"userPin", "adminPin"}) {
    for (const Case &c : cases) {
      const std::string field = std::string(record) + "." + c.field;
      SCOPED_TRACE(field + " = " + (c.value.empty() ? "(removed)" : c.value));
      json state = DefaultTokenState(Family::H);
      if (!c.value.empty()) {
        state[record][c.field] = json::parse(c.value);
      } else {
        state[record].erase(c.field);
      }
      TokenSession session;
      // Counts the stores; a refusal at opening leaves it at 0.
      int saves = 0;
      try {
        Token token(state, session, Family::H, [&] { ++saves; });
        const std::string pin = "000000";
        // Runs only if the constructor accepted the record. With this wrong PIN a late discovery
        // would show as a stored counter or a TokenError, and both fail the test.
        token.VerifyUserPin(Bytes(pin), pin.size());
        ADD_FAILURE() << "accepted";
      } catch (const StateError &e) {
        // The colon is part of the search, so the message must give the full field name directly
        // before its reason.
        EXPECT_NE(std::string(e.what()).find(field + ": "), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      } catch (const TokenError &e) {
        ADD_FAILURE() << "refused as a PIN check, code " << std::hex << e.code();
      }
      EXPECT_EQ(saves, 0) << "a counter was stored";
      EXPECT_EQ(state["userPin"]["triesLeft"], TokenDefaults::kUserPinTries);
    }
  }
}

// Covers both ends of the range: 0 gives an empty result, 4096 is the largest request granted and
// 4097 is refused.
TEST(TokenStateTest, RandomBytesOfTheAskedLength) {
  EXPECT_EQ(RandomBytes(0).size(), 0u);
  const SecretBytes a = RandomBytes(4096), b = RandomBytes(4096);
  EXPECT_EQ(a.size(), 4096u);
  // Two equal draws of 4096 random bytes are out of the question, so equality would mean a fixed
  // or unfilled buffer.
  EXPECT_NE(a, b);
  EXPECT_EQ(CodeOf([] { RandomBytes(4097); }), 87u);
}

}  // namespace
}  // namespace qsim
