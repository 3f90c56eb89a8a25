// The family-M card as command bytes in, response bytes out.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CardState.h"
#include "KeyText.h"
#include "VirtualCard.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qsim::VirtualCard;

// Pairs up hex digits and skips every other character, so the spaces in the command strings are
// only for reading. An odd digit left at the end is dropped: "3F 0" gives the single byte 3F.
Bytes FromHex(const std::string &text) {
  Bytes out;
  // Holds the first digit of a pair, or -1 while none is waiting. Zero can't mark that state,
  // because 0 is a valid digit.
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      // The shift binds tighter than the OR: 'A' then '4' gives 10 << 4 | 4, which is 0xA4.
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// Upper case with one space between bytes is the form the literal expectations below are written
// in, such as "63 C2". Changing the spacing or the case breaks them.
std::string ToHex(const Bytes &bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// The command strings below spell these PINs out as ASCII bytes: "1234" appears as 31323334 and
// "87654321" as 3837363534333231. A change here needs the same change there.
const std::string kUserPin = "1234";
const std::string kAdminPin = "87654321";
const std::string kName = "Test container";

// The last argument is the user PIN's number of tries. The counter answers depend on it: 63C3
// before any wrong PIN, then 63C2, 63C1 and 63C0.
nlohmann::json TestState() { return qsim::MakeMCardState(kUserPin, kAdminPin, kName, 3); }

// Passes the exact byte count and adds nothing, so a malformed command reaches the card just as
// the test wrote it. An empty string becomes a zero-length command.
Bytes Send(VirtualCard &card, const std::string &hex) {
  const Bytes apdu = FromHex(hex);
  return card.Transmit(apdu.data(), apdu.size());
}

// One exchange of a scripted session: the command and the whole answer.
struct Step {
  std::string command;
  std::string response;
};
// Steps run in order on one card, so an answer can depend on the steps before it: a file selected,
// a PIN verified or a try used up.
struct Session {
  const char *name;
  std::vector<Step> steps;
};

// Builds the expected record independently of the card: two fixed bytes, the name from offset 2,
// then zeros up to the record length. It returns the slice [from, from + count), which must lie
// inside the record, since the iterators are not checked.
std::string ContainerRecordHex(size_t from, size_t count) {
  Bytes record(VirtualCard::kContainerRecordLength, 0);
  record[0] = 0x01;
  record[1] = 0x25;
  std::copy(kName.begin(), kName.end(), record.begin() + 2);
  return ToHex(Bytes(record.begin() + static_cast<long>(from),
                     record.begin() + static_cast<long>(from + count)));
}

// Each command is the class, instruction, P1, P2 and data length, then the data. The length byte
// has to match the data that follows: 02 for a two-byte file identifier, 04 for a four-digit PIN.
const std::string kSelectMf = "00A4000002 3F00";
const std::string kSelect1003 = "00A4000002 1003";
// With P1 02 the file is looked for under the current directory, so 1003 or the application must
// be selected first. Straight after power-on the answer is 6A82.
const std::string kSelect000A = "00A4020002 000A";
const std::string kVerifyRight = "0020000104 31323334";
const std::string kVerifyWrong = "0020000104 39393939";

// The length byte is fixed at 7, so the application identifier has to be seven bytes long.
// ToHex({7}) makes a vector holding the one byte 07, not seven zero bytes, because a braced list
// prefers the initializer-list constructor.
std::string AppSelect() { return "00A40400" + ToHex({7}) + ToHex(VirtualCard::ApplicationId()); }

// An expected answer is the data, if there is any, followed by the two-byte status. For "31 9000"
// the data is the ASCII digit 1, the tries left, and 9000 is success.
std::vector<Session> Sessions() {
  // Offsets and lengths are in hex. 00B0007810 asks for 16 bytes at offset 120 of a 128-byte
  // record, so the 8 that remain come back with 6282, while offset 128 itself gives 6B00. In the
  // PIN change, length 0B is 4 digits, the FF separator and 6 digits. The old PIN then gives 63C2
  // and not 63C1, which shows that the successful change put the counter back to 3.
  return {
      {"container record read as the library reads it",
       {{kSelectMf, "9000"},
        {kSelect1003, "9000"},
        {kSelect000A, "9000"},
        {"00B0000064", ContainerRecordHex(0, 100) + " 9000"}}},
      {"read binary: offsets, short end, no EF",
       {{"00B0000010", "6986"},
        {kSelect1003, "9000"},
        {"00B0000010", "6986"},
        {"00A4000002 000A", "9000"},
        {"00B0007810", ContainerRecordHex(120, 8) + " 6282"},
        {"00B0008001", "6B00"},
        {"00B0800001", "6A86"},
        {"00B0000000", ContainerRecordHex(0, 128) + " 6282"},
        {"00B000000102", "6700"},
        {"00B00000", "6700"}}},
      {"select: unknown files, bad P1 P2, bad lengths",
       {{"00A4000002 1234", "6A82"},
        {"00A4020002 000A", "6A82"},  // not under the master file
        {"00A4050002 3F00", "6A86"},
        {"00A4000102 3F00", "6A86"},
        {"00A4000003 3F0000", "6700"},
        {"00A4040007 F0000000000000", "6A82"},
        {"00A40000", "9000"},  // no data: the master file
        {kSelect1003 + "00", "9000"}}},
      {"verify: counter down, blocked stays blocked",
       {{"00200001", "63C3"},
        {kVerifyWrong, "63C2"},
        {kVerifyWrong, "63C1"},
        {"80CA000001", "31 9000"},
        {kVerifyWrong, "63C0"},
        {kVerifyWrong, "6983"},
        {kVerifyRight, "6983"},
        {"00200001", "6983"},
        {"80CA000001", "30 9000"}}},
      {"verify: right PIN resets the counter",
       {{kVerifyWrong, "63C2"},
        {"80CA000001", "32 9000"},
        {kVerifyRight, "9000"},
        {"00200001", "9000"},
        {"80CA000001", "33 9000"},
        {"0020000204 31323334", "6A88"},
        {"0020010104 31323334", "6A86"},
        {"80CA000000", "33 9000"},
        {"80CA0000", "6700"}}},
      {"change PIN",
       {{"805E01010B 39393939 FF 313233343536", "63C2"},
        {"805E01010B 31323334 FF 313233343536", "9000"},
        {kVerifyRight, "63C2"},
        {"0020000106 313233343536", "9000"},
        {"805E01010A 31323334 313233343536", "6A80"},  // no separator
        {"805E010106 31 FF 31323334", "6A80"},         // current PIN too short
        {"805E01010B 313233343536 FF 31323334", "9000"},
        {"805E01020B 31323334 FF 313233343536", "6A86"},
        {"80CA000001", "33 9000"}}},
      {"malformed APDUs",
       {{"", "6700"},
        {"00", "6700"},
        {"00A400", "6700"},
        {"00FF0000", "6D00"},
        {"FFA4000002 3F00", "6E00"},
        {"A0A4000002 3F00", "6E00"},
        {"00A4000005 3F00", "6700"},      // Lc beyond the data
        {"00A4000002 3F000000", "6700"},  // data beyond Lc and Le
        {"00A4000000", "9000"},           // case 2 with Le 0: no data, the MF
        {"00A40000 00 3F00", "6700"},     // Lc 0: extended length, not taken
        {"00A40000FF 3F00", "6700"},      // huge Lc
        {"10A4000002 3F00", "6884"},      // chaining on a plain command
        {"8022000100", "6985"},           // application not selected
        {"80FF0000", "6D00"}}},
      {"a wrong PIN, a failed change and an install end the verified session",
       {{AppSelect(), "9000"},
        {"802A808680" + std::string(256, '0'), "6982"},  // decrypt needs the PIN
        {kVerifyRight, "9000"},
        {kVerifyWrong, "63C2"},
        {"00200001", "63C2"},
        {"802A808680" + std::string(256, '0'), "6982"},
        {kVerifyRight, "9000"},
        {"805E01010B 39393939 FF 313233343536", "63C2"},
        {"00200001", "63C2"},
        {"8046000006 040000000000", "6982"},
        {kVerifyRight, "9000"},
        {"802C00010E 08 3837363534333231 04 35363738", "9000"},
        {"00200001", "63C3"},
        {"80CA000001", "33 9000"},  // the user PIN's own maximum, not the admin's
        {"0020000104 35363738", "9000"}}},
      {"application commands need the application selected by name",
       {{kSelect1003, "9000"},
        {"80220001", "6985"},
        {"80B0000000", "6985"},
        {AppSelect(), "9000"},
        {"80220001", "9000"},
        {"80220009", "6A86"},
        {"80220000", "6A86"},
        {"80B0000000", "6A82"},  // empty slot
        {"80CA030002", "6A82"},
        {"80CA020001", "07 9000"},
        {"8046000006 040000000000", "6982"},  // no PIN verified
        {"80D6000001 30", "6982"},
        {"802A9E9A01 00", "6982"},
        {"80E4000004 30303030", "63C4"},
        {"80CA010001", "54 9000"}}},
  };
}

TEST(VirtualCard, ScriptedSessions) {
  for (const Session &session : Sessions()) {
    SCOPED_TRACE(session.name);
    // Each session gets a new card, so used tries, a blocked PIN or a changed PIN can't carry over
    // into the next one.
    VirtualCard card(TestState());
    for (const Step &step : session.steps) {
      // The expected text goes through FromHex and ToHex so that its spacing doesn't matter and a
      // mismatch prints as readable hex. EXPECT lets the session run on after a mismatch, so later
      // failures in the same session may only follow from the first.
      EXPECT_EQ(ToHex(Send(card, step.command)), ToHex(FromHex(step.response)))
          << "command " << step.command;
    }
  }
}

TEST(VirtualCard, PowerOnClearsSecurityStateAndSelection) {
  VirtualCard card(TestState());
  // These set-up steps use ASSERT because the checks after PowerOn prove nothing unless the
  // application, the PIN and the file were in force before it.
  ASSERT_EQ(ToHex(Send(card, AppSelect())), "90 00");
  ASSERT_EQ(ToHex(Send(card, kVerifyRight)), "90 00");
  ASSERT_EQ(ToHex(Send(card, "00A4020002 000A")), "90 00");
  card.PowerOn();
  // Without data, the command asks for the PIN's state: 9000 if it is verified, otherwise 63C and
  // the tries left. The next two lines check the other two things lost at power-on: the current
  // file (6986) and the selected application (6985).
  EXPECT_EQ(ToHex(Send(card, "00200001")), "63 C3");
  EXPECT_EQ(ToHex(Send(card, "00B0000001")), "69 86");
  EXPECT_EQ(ToHex(Send(card, "80220001")), "69 85");
}

TEST(VirtualCard, AtrIsShortAndCarriesItsCheckByte) {
  const Bytes atr = VirtualCard::Atr();
  ASSERT_LE(atr.size(), 32u);
  EXPECT_EQ(atr[0], 0x3B);
  uint8_t x = 0;
  // The check byte makes the XOR of everything after the first byte come to zero. The first byte
  // is not covered by it, so the loop starts at 1.
  for (size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
  EXPECT_EQ(x, 0) << "TCK";
}

TEST(VirtualCardState, WrongPinIsAChangeAndSurvivesARoundTrip) {
  VirtualCard card(TestState());
  EXPECT_FALSE(card.StateChanged());
  Send(card, kVerifyWrong);
  EXPECT_TRUE(card.StateChanged()) << "a lowered counter must reach the disk before the answer";
  // The second card is built only from the saved state. Its "32" is the ASCII digit 2, so the
  // lowered counter was saved, and the right PIN still passing shows that the PIN record was saved
  // with it.
  VirtualCard reloaded(card.SaveState());
  EXPECT_EQ(ToHex(Send(reloaded, "80CA000001")), "32 90 00");
  EXPECT_EQ(ToHex(Send(reloaded, kVerifyRight)), "90 00");
}

TEST(VirtualCardState, ReadsChangeNothingAndLoadStateKeepsTheSession) {
  VirtualCard card(TestState());
  Send(card, AppSelect());
  Send(card, kVerifyRight);
  Send(card, kSelect1003);
  Send(card, "00B0000064");
  Send(card, "80CA000001");
  // Verifying the right PIN with a full counter is not a change, unlike the wrong PIN in the test
  // above, which lowers the stored counter.
  EXPECT_FALSE(card.StateChanged());
  // Reloading in mid-session replaces the stored data but must leave the PIN verified. Only the
  // stored state is reloaded here; ending the session is what PowerOn does.
  card.LoadState(card.SaveState());
  EXPECT_EQ(ToHex(Send(card, "00200001")), "90 00") << "verified PIN lost on reload";
}

TEST(VirtualCardState, DamagedStateIsAClearError) {
  // The lambdas capture nothing, so they convert to a plain function pointer. Each one changes a
  // single thing in a valid state, so a refusal can be put down to that change.
  struct Case {
    const char *what;
    void (*damage)(nlohmann::json &);
  };
  const Case cases[] = {
      {"not an object", [](nlohmann::json &s) { s = nlohmann::json::array(); }},
      {"other format", [](nlohmann::json &s) { s["format"] = "something else"; }},
      {"missing PIN", [](nlohmann::json &s) { s.erase("userPin"); }},
      {"bad hex", [](nlohmann::json &s) { s["userPin"]["hash"] = "zz"; }},
      {"short salt", [](nlohmann::json &s) { s["adminPin"]["salt"] = "00"; }},
      {"tries above max", [](nlohmann::json &s) { s["userPin"]["triesLeft"] = 9; }},
      {"unknown derivation", [](nlohmann::json &s) { s["userPin"]["kdf"] = "md5"; }},
      {"no iterations", [](nlohmann::json &s) { s["adminPin"].erase("iterations"); }},
      {"zero iterations", [](nlohmann::json &s) { s["userPin"]["iterations"] = 0; }},
      {"tries not a number", [](nlohmann::json &s) { s["userPin"]["triesLeft"] = "3"; }},
      {"long name", [](nlohmann::json &s) { s["containerName"] = std::string(76, '4'); }},
      {"slot out of range",
       [](nlohmann::json &s) {
         // The three levels of braces make an array holding one object with one member. With one
         // pair fewer, the JSON library would read the pair as a two-element array instead.
         s["slots"] = nlohmann::json::array({{{"number", 9}}});
       }},
      {"certificate not DER",
       [](nlohmann::json &s) {
         // The text is made of valid hex digits, so unlike the "zz" hash above it can't be refused
         // for its digits.
         s["slots"] = nlohmann::json::array({{{"number", 1}, {"certificate", "3003020101"}}});
       }},
      {"key not PEM",
       [](nlohmann::json &s) {
         s["slots"] = nlohmann::json::array({{{"number", 2}, {"privateKey", "garbage"}}});
       }},
  };
  for (const Case &c : cases) {
    nlohmann::json state = TestState();
    c.damage(state);
    // The braces matter: VirtualCard(state); as a statement would declare a new variable called
    // state and not pass the damaged one. The exception type matters too. A JSON library exception
    // let through, as "tries not a number" might raise, would fail the case.
    EXPECT_THROW(VirtualCard{state}, qsim::CardStateError) << c.what;
  }
}

Bytes Unhexed(const nlohmann::json &field) { return FromHex(field.get<std::string>()); }

// PBKDF2-HMAC-SHA256 of the PIN with the record's salt and count, worked out
// here with OpenSSL alone.
std::string Pbkdf2Hex(const nlohmann::json &record, const std::string &pin) {
  const Bytes salt = Unhexed(record["salt"]);
  Bytes hash(32);
  // EXPECT is used because ASSERT returns without a value, which does not compile in a function
  // that returns a string. If the derivation fails, the zero-filled hash is still returned and the
  // caller's comparison fails as well.
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt.data(),
                              static_cast<int>(salt.size()), record["iterations"].get<int>(),
                              EVP_sha256(), static_cast<int>(hash.size()), hash.data()),
            1);
  return ToHex(hash);
}

// A record as the card kept it before: one SHA-256 of salt and PIN.
nlohmann::json OlderRecord(const std::string &pin) {
  Bytes salt(16), hash(32);
  EXPECT_EQ(RAND_bytes(salt.data(), static_cast<int>(salt.size())), 1);
  // The salt comes first, then the PIN's characters. The order is part of the stored form: the
  // other way round gives another hash, and the card would refuse the right PIN.
  Bytes input = salt;
  input.insert(input.end(), pin.begin(), pin.end());
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), hash.data(), &n, EVP_sha256(), nullptr), 1);
  auto hex = [](const Bytes &b) {
    std::string out = ToHex(b);
    out.erase(std::remove(out.begin(), out.end(), ' '), out.end());
    return out;
  };
  // There is no "kdf" and no "iterations" member, unlike in the records MakeMCardState writes.
  return {{"salt", hex(salt)}, {"hash", hex(hash)}, {"maxTries", 3}, {"triesLeft", 3}};
}

// PBKDF2 over the older form's hash, worked out here with OpenSSL alone.
std::string WrappedHex(const nlohmann::json &record, const std::string &pin) {
  const Bytes salt = Unhexed(record["salt"]);
  Bytes input = salt, inner(32), hash(32);
  input.insert(input.end(), pin.begin(), pin.end());
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), inner.data(), &n, EVP_sha256(), nullptr), 1);
  // The password for PBKDF2 is the 32 raw bytes of the inner hash, not their hex text. They may
  // contain zero bytes, so the length is passed explicitly.
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(inner.data()),
                              static_cast<int>(inner.size()), salt.data(),
                              static_cast<int>(salt.size()), record["iterations"].get<int>(),
                              EVP_sha256(), static_cast<int>(hash.size()), hash.data()),
            1);
  return ToHex(hash);
}

TEST(VirtualCardState, PinsAreKeptAsPbkdf2AndOlderRecordsUpgradedWhenThePinIsPresented) {
  const nlohmann::json fresh = TestState();
  // The first element is a full std::pair and settles the type of the list; the second is only
  // braces and takes that type.
  for (const auto &[field, pin] : {std::pair{"userPin", kUserPin}, {"adminPin", kAdminPin}}) {
    SCOPED_TRACE(field);
    const nlohmann::json &record = fresh[field];
    EXPECT_EQ(record.value("kdf", ""), "pbkdf2-hmac-sha256");
    // The default of 0 makes a missing count fail this comparison instead of throwing.
    EXPECT_GE(record.value("iterations", 0), 10000);
    EXPECT_EQ(ToHex(Unhexed(record["hash"])), Pbkdf2Hex(record, pin));
  }

  nlohmann::json older = TestState();
  older["userPin"] = OlderRecord(kUserPin);
  VirtualCard card(older);
  Send(card, AppSelect());
  // Without the PIN the older hash is wrapped in PBKDF2: whatever write
  // comes first (here the wrong PIN's counter) stores no fast form.
  EXPECT_EQ(ToHex(Send(card, kVerifyWrong)), "63 C2");
  // Copied into a value of its own, because SaveState returns a temporary and a reference to its
  // member would dangle.
  const nlohmann::json wrapped = card.SaveState()["userPin"];
  EXPECT_EQ(wrapped.value("kdf", ""), "pbkdf2-hmac-sha256-of-sha256");
  EXPECT_GE(wrapped.value("iterations", 0), 10000);
  // The salt has to stay the same. Without the PIN the card can't redo the inner hash, and that
  // hash was made with this salt.
  EXPECT_EQ(Unhexed(wrapped["salt"]), Unhexed(older["userPin"]["salt"]));
  EXPECT_EQ(ToHex(Unhexed(wrapped["hash"])), WrappedHex(wrapped, kUserPin));
  EXPECT_EQ(wrapped["triesLeft"], 2);
  // Read back, it is the same PIN.
  nlohmann::json stored = TestState();
  // Only the user PIN record is replaced. Its counter stands at 2, so the next wrong PIN must give
  // 63C1; 63C2 would mean that the load had reset it.
  stored["userPin"] = wrapped;
  VirtualCard again(stored);
  Send(again, AppSelect());
  EXPECT_EQ(ToHex(Send(again, kVerifyWrong)), "63 C1");
  EXPECT_EQ(ToHex(Send(again, kVerifyRight)), "90 00");
  // Back to the first card, which still holds the wrapped record with two tries. Now the PIN
  // itself is present, so the record can be derived directly from it with a new salt, and the
  // counter returns to 3.
  EXPECT_EQ(ToHex(Send(card, kVerifyRight)), "90 00");
  EXPECT_TRUE(card.StateChanged()) << "the upgraded record must reach the disk";
  // Kept in a named variable because record below is a reference into it.
  const nlohmann::json saved = card.SaveState();
  const nlohmann::json &record = saved["userPin"];
  EXPECT_EQ(record.value("kdf", ""), "pbkdf2-hmac-sha256");
  EXPECT_GE(record.value("iterations", 0), 10000);
  EXPECT_NE(record["salt"], older["userPin"]["salt"]) << "a new salt with the new form";
  EXPECT_EQ(ToHex(Unhexed(record["hash"])), Pbkdf2Hex(record, kUserPin));
  EXPECT_EQ(record["triesLeft"], 3);
  VirtualCard reloaded(saved);
  Send(reloaded, AppSelect());
  EXPECT_EQ(ToHex(Send(reloaded, kVerifyWrong)), "63 C2");
  EXPECT_EQ(ToHex(Send(reloaded, kVerifyRight)), "90 00");
}

TEST(VirtualCardState, DefaultsAreTheDocumentedOnes) {
  VirtualCard card(qsim::DefaultMCardState());
  Send(card, AppSelect());
  // The data is ASCII: 313233343536 is the user PIN "123456", and 3132333435363738 on the next
  // line is the admin PIN "12345678".
  EXPECT_EQ(ToHex(Send(card, "0020000106 313233343536")), "90 00");
  EXPECT_EQ(ToHex(Send(card, "80E4000008 3132333435363738")), "90 00");
  Send(card, kSelect1003);
  Send(card, kSelect000A);
  // Asks for 0x27, or 39, bytes of the record. The name starts at offset 2, after the two leading
  // bytes, and the slice takes exactly 16 characters, so a default name of another length needs
  // that number changed too.
  const Bytes record = Send(card, "00B0000027");
  const std::string name(record.begin() + 2, record.begin() + 2 + 16);
  EXPECT_EQ(name, qsim::MCardDefaults::kContainerName);
}

TEST(VirtualCardState, BlankCardHasNoApplication) {
  VirtualCard card(qsim::BlankMCardState());
  EXPECT_EQ(ToHex(Send(card, AppSelect())), "6A 82");
  // The same query gives 07 on a card that has its application, as in the scripted sessions.
  EXPECT_EQ(ToHex(Send(card, "80CA020001")), "01 90 00");
  EXPECT_EQ(ToHex(Send(card, kSelect1003)), "6A 82");
  // Format gives it an application again: admin, user PIN 2 bytes, name "N", 4 tries.
  EXPECT_EQ(ToHex(Send(card, "80E600000F 08 3132333435363738 02 3939 01 4E 04")), "90 00");
  // The format data above adds up to its length byte 0F: 1 + 8 for the admin PIN, 1 + 2 for the
  // user PIN, 1 + 1 for the name and 1 for the tries make 15.
  EXPECT_EQ(ToHex(Send(card, AppSelect())), "90 00");
  EXPECT_EQ(ToHex(Send(card, "80CA000001")), "44 90 00");
  EXPECT_EQ(ToHex(Send(card, "0020000102 3939")), "90 00");
}

TEST(VirtualCard, CommandChains) {
  VirtualCard card(TestState());
  Send(card, AppSelect());
  // A chain broken by another command is dropped, not completed.
  EXPECT_EQ(ToHex(Send(card, "90D6000001 30")), "90 00");
  // Bit 0x10 in the class byte, 90 instead of 80, marks a part with more to follow. This plain
  // command comes in between, so the 30 already sent must not be joined to the data sent below.
  EXPECT_EQ(ToHex(Send(card, kSelectMf)), "90 00");
  Send(card, kVerifyRight);
  EXPECT_EQ(ToHex(Send(card, "80D6000002 0100")), "6A 80") << "only the last part arrived";
  // More than 8192 bytes in all.
  const std::string part = "90D60000FF" + std::string(2 * 255, '0');
  // 32 parts of 255 bytes make 8160, still within the limit. The next one would bring the total to
  // 8415 and is refused with 6A84.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(ToHex(Send(card, part)), "90 00") << i;
  EXPECT_EQ(ToHex(Send(card, part)), "6A 84");
  // A part of a chain on an instruction that takes none.
  EXPECT_EQ(ToHex(Send(card, "90220001")), "68 84");
}

// Whatever the bytes, an answer of 2 to 258 bytes and no crash (the
// sanitizer build checks the reads).
TEST(VirtualCardRobustness, AnyByteStringGetsAStatusWord) {
  // A fixed seed, with the generator's raw output and no distribution object, gives the same bytes
  // on each run, so a failing input can be reproduced.
  std::mt19937 random(7);
  VirtualCard card(TestState());
  const Bytes app = FromHex(AppSelect());
  const Bytes verify = FromHex(kVerifyRight);
  const Bytes slot1 = FromHex("80220001");
  card.Transmit(app.data(), app.size());
  card.Transmit(verify.data(), verify.size());
  // A key pair, so that the cryptographic commands get past their checks.
  ASSERT_EQ(ToHex(Send(card, "8046000006 040000000000")), "90 00");
  for (int i = 0; i < 20000; ++i) {
    // A random command can select something else or end the verified session, after which most
    // inputs would stop at the first check. The set-up is therefore repeated every 50 rounds,
    // starting with round 0, where it also selects slot 1.
    if (i % 50 == 0) {
      card.Transmit(app.data(), app.size());
      card.Transmit(verify.data(), verify.size());
      card.Transmit(slot1.data(), slot1.size());
    }
    // Lengths run from 0 to 269, so they include empty input, cut-off headers and more than the
    // 260 bytes of a five-byte header with 255 bytes of data.
    const size_t length = random() % 270;
    Bytes apdu(length);
    for (uint8_t &b : apdu) b = static_cast<uint8_t>(random());
    // Steer half the inputs to known classes and instructions.
    if (length >= 2 && i % 2 == 0) {
      static const uint8_t kClasses[] = {0x00, 0x80, 0x90, 0x10};
      static const uint8_t kIns[] = {0xA4, 0xB0, 0x20, 0x5E, 0xCA, 0x2C, 0x22,
                                     0xD6, 0xB4, 0x46, 0x2A, 0xE4, 0xE6};
      apdu[0] = kClasses[random() % 4];
      // sizeof gives the number of entries only because they are single bytes. The classes above
      // and the two-byte kOps below use written-out counts, which must follow any change to those
      // lists.
      apdu[1] = kIns[random() % sizeof kIns];
      if (length >= 4 && apdu[1] == 0x2A) {
        static const uint16_t kOps[] = {0x9E9A, 0x9E01, 0x9E02, 0x00A8, 0x8680, 0x8086};
        const uint16_t op = kOps[random() % 6];
        apdu[2] = static_cast<uint8_t>(op >> 8);
        apdu[3] = static_cast<uint8_t>(op);
      }
      // In about half of the longer steered inputs the length byte is made to match the data, so
      // they get past the length check. Above 260 bytes it no longer fits: for 269 the cast turns
      // 264 into 8, which is again a mismatch.
      if (length > 5 && random() % 2) apdu[4] = static_cast<uint8_t>(length - 5);
    }
    const Bytes answer = card.Transmit(apdu.data(), apdu.size());
    // Two bytes are the status alone; 258 are 256 bytes of data and the status.
    ASSERT_GE(answer.size(), 2u);
    ASSERT_LE(answer.size(), 258u);
  }
  // A null pointer with a non-zero length must still get a bare status, without being read.
  EXPECT_EQ(card.Transmit(nullptr, 10).size(), 2u);
}

// INSTALL PIN's data is [admin length] admin [user length] user: lengths
// that run past the data, or leave some over, are wrong data, and cost the
// admin PIN no try. Each command sits in a buffer of its own exact size, so
// that a sanitizer sees any read past it.
TEST(VirtualCard, InstallPinLengthsThatDoNotFitTheDataAreRefused) {
  VirtualCard card(TestState());
  ASSERT_EQ(Send(card, AppSelect()), FromHex("9000"));
  const std::string admin = "08 3837363534333231";
  struct Case {
    const char *name;
    std::string data;  // after the header, Lc included
    std::string answer;
  };
  // In "user length past the data", 0C is 12 bytes: 9 for the admin part, the length byte 04 and
  // only two digits after it. The leading length byte matches the data in each case, so it is the
  // inner lengths that are refused.
  const Case cases[] = {
      {"only the admin length", "01 08", "6A80"},
      {"admin length past the data", "05 08 38373635", "6A80"},
      {"admin length 255", "09 FF 3837363534333231", "6A80"},
      {"no user length", "09 " + admin, "6A80"},
      {"user length past the data", "0C " + admin + " 04 3536", "6A80"},
      {"user length 255", "0E " + admin + " FF 35363738", "6A80"},
      {"data left over", "0F " + admin + " 04 35363738 00", "6A80"},
      {"admin length too short", "07 03 383736 02 3536", "6A80"},
      {"user length too short", "0B " + admin + " 01 35", "6A80"},
  };
  for (const Case &c : cases) {
    const Bytes apdu = FromHex("802C0001" + c.data);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[apdu.size()]);
    std::copy(apdu.begin(), apdu.end(), exact.get());
    // One card serves all the cases, so a try taken by any of them would show at the end as an
    // answer below 63C4.
    const Bytes answer = card.Transmit(exact.get(), apdu.size());
    EXPECT_EQ(answer, FromHex(c.answer)) << c.name << ": " << ToHex(answer);
  }
  // All five admin tries are left: a wrong admin PIN takes the first.
  EXPECT_EQ(Send(card, "802C00010E 08 3030303030303030 04 35363738"), FromHex("63C4"));
  // The right admin PIN sets the user PIN to "5678", which the next line verifies. This shows that
  // the refused commands left the card able to do a normal install.
  EXPECT_EQ(Send(card, "802C00010E " + admin + " 04 35363738"), FromHex("9000"));
  EXPECT_EQ(Send(card, "0020000104 35363738"), FromHex("9000"));
}

// Stored private keys as PEM text: both forms the simulator has written,
// the line ends either system writes; nothing else is taken for a key.
std::string PemOf(EVP_PKEY *key, bool traditional, bool publicOnly) {
  BIO *bio = BIO_new(BIO_s_mem());
  // publicOnly takes precedence over traditional. The null arguments in the private forms mean no
  // cipher and no passphrase, so the key is written unencrypted.
  if (publicOnly) {
    PEM_write_bio_PUBKEY(bio, key);
  } else if (traditional) {
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char *data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO and has no terminating zero, so it is copied by length before
  // BIO_free releases it.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string Replaced(std::string text, const std::string &from, const std::string &to) {
  // The search goes on behind the inserted text. Replacing "\n" with "\r\n" would otherwise find
  // the same line end again and never finish. For the same reason from must not be empty.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST(KeyText, ReadsStoredKeysAndRefusesAnythingElse) {
  EVP_PKEY *key = EVP_RSA_gen(1024);
  ASSERT_NE(key, nullptr);
  const std::string pkcs8 = PemOf(key, false, false);
  const std::string pkcs1 = PemOf(key, true, false);
  ASSERT_NE(pkcs1.find("RSA PRIVATE KEY"), std::string::npos);
  // Start of the first base64 line, just after the header line. The damaged cases below are cut
  // relative to it.
  const size_t body = pkcs8.find('\n') + 1;
  struct Case {
    const char *name;
    std::string text;
    bool isKey;
  };
  // "Body cut short" keeps 100 characters: a line of 64, its line end and 35 more. That is 99
  // base64 digits, not a multiple of four. "One character less" breaks the count in the same way,
  // while "not base64" keeps the length and only puts in four invalid characters.
  const Case cases[] = {
      {"pkcs8", pkcs8, true},
      {"pkcs1", pkcs1, true},
      {"crlf", Replaced(pkcs8, "\n", "\r\n"), true},
      {"public key", PemOf(key, false, true), false},
      {"empty", "", false},
      {"header only", pkcs8.substr(0, body), false},
      {"no end line", pkcs8.substr(0, pkcs8.find("-----END")), false},
      {"body cut short", pkcs8.substr(0, body + 100) + "\n-----END PRIVATE KEY-----\n", false},
      {"not base64", pkcs8.substr(0, body) + "!!!!" + pkcs8.substr(body + 4), false},
      {"one character less", pkcs8.substr(0, body) + pkcs8.substr(body + 1), false},
  };
  for (const Case &c : cases) {
    EVP_PKEY *read = qsim::ReadPrivateKeyPem(c.text.data(), c.text.size());
    EXPECT_EQ(read != nullptr, c.isKey) << c.name;
    if (read != nullptr) {
      // Compared with 1 and not tested as true, because EVP_PKEY_eq reports some failures as
      // negative numbers.
      EXPECT_EQ(EVP_PKEY_eq(read, key), 1) << c.name;
    }
    // The caller owns the key that was read. EVP_PKEY_free accepts null, so the refused cases need
    // no branch.
    EVP_PKEY_free(read);
  }
  EXPECT_EQ(qsim::ReadPrivateKeyPem(nullptr, 10), nullptr);
  EVP_PKEY_free(key);
}

}  // namespace
