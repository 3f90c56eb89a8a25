// qelt end to end: the built tool, the library and the simulated keys, each
// test on a fresh bay of its own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "QeltToolFixture.h"

namespace {

using namespace qelt_test;

// ---------------------------------------------------------------------------
// Exit statuses: one row per documented cause.

struct ExitCase {
  // Becomes part of the GoogleTest test name, so it may hold letters, digits and underscores and
  // must be unique in the table. A row must not end in "_json" if another row has the same name
  // without it.
  const char *name;
  // Run first, with the same standard input; their status is not checked.
  std::vector<std::vector<std::string>> setup;
  // Given without --json; the test puts that in front for the JSON half of the runs.
  std::vector<std::string> args;
  // No value means no standard input at all, which differs from an empty one. Where a command
  // reads two PINs, both lines are in here.
  std::optional<std::string> input;
  // In this table 0 is success, 1 a refusal by the key or a signature that is not valid, 2 bad
  // usage or input, 3 no key found, and 4 a blocked PIN.
  int status;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name where it would
// otherwise dump the bytes of the struct. It has to stay in the same namespace as the type.
void PrintTo(const ExitCase &c, std::ostream *os) { *os << c.name; }

// Each case as text and with --json, whose object carries the same status.
class ExitStatusTest : public QeltTool,
                       public ::testing::WithParamInterface<std::tuple<ExitCase, bool>> {};

// SetUp gives each row, and each of its two forms, its own bay, so the tries a row spends start
// from a full counter.
TEST_P(ExitStatusTest, MatchesTheDocumentedCause) {
  const ExitCase &c = std::get<0>(GetParam());
  const bool json = std::get<1>(GetParam());
  // Qelt and not Ok: several rows prepare with wrong PINs, and Ok would report those runs as
  // failures. The input is copied for each run, so every process reads it from its start.
  for (const auto &setup : c.setup) Qelt(setup, c.input);
  std::vector<std::string> args = c.args;
  if (json) args.insert(args.begin(), "--json");
  const RunResult r = Qelt(args, c.input);
  EXPECT_EQ(r.status, c.status) << Join(args) << "\n" << r.all();
  // The message goes to standard error in both forms, so with --json a failure is told twice: as
  // text there and as an object on standard output.
  if (c.status != 0) {
    EXPECT_NE(r.err.find("qelt: "), std::string::npos) << r.all();
  }
  // The object is wanted even for rows refused as bad usage, such as an unknown option. On success
  // only "ok" is checked.
  if (json) {
    const nlohmann::json j = Json(r);
    EXPECT_EQ(j["ok"], c.status == 0) << r.out;
    if (c.status != 0) {
      EXPECT_EQ(j["exitStatus"], c.status) << r.out;
    }
  }
}

// Six digits, as long as the default PIN, so it passes the length check and spends a try. A
// seven-digit one is turned away with exit 2 on family M, as the pin_too_long_m row shows.
const std::string kWrong = "654321\n";
// 64 hex digits are 32 bytes, the length of a SHA-256 digest. Two different ones let a signature
// over the first be checked against the second.
const std::string kDigestA(64, 'a'), kDigestB(64, 'b');

// Combine runs each row as text and as JSON. The blocking rows count setup and final run together:
// "blocked" spends two tries in setup and the third in args, which is the one that must exit 4;
// "admin_blocked" spends four and then the fifth. Setup commands that need no PIN, such as "sim
// unplug", are handed the same input.
INSTANTIATE_TEST_SUITE_P(
    Table, ExitStatusTest,
    ::testing::Combine(
        ::testing::Values(
            ExitCase{"status", {}, {"status"}, {}, 0},
            ExitCase{"pin_verify", {}, {"pin", "verify", "--pin-stdin"}, "123456\n", 0},
            ExitCase{"wrong_pin", {}, {"pin", "verify", "--pin-stdin"}, kWrong, 1},
            ExitCase{"empty_slot", {}, {"cert", "read", "-n", "3"}, {}, 1},
            ExitCase{"random_on_m", {}, {"random", "16"}, {}, 1},
            ExitCase{"unknown_command", {}, {"frobnicate"}, {}, 2},
            ExitCase{"unknown_option", {}, {"status", "--frobnicate"}, {}, 2},
            ExitCase{"bad_digest", {}, {"sign", "--digest", "abcd", "--pin-stdin"}, "123456\n", 2},
            ExitCase{"not_hex", {}, {"sign", "--digest", "xyz", "--pin-stdin"}, "123456\n", 2},
            ExitCase{"bad_cert_no", {}, {"cert", "read", "-n", "9"}, {}, 2},
            ExitCase{"random_too_many", {}, {"random", "5000"}, {}, 2},
            ExitCase{
                "missing_file", {}, {"cert", "write", "nothing.pem", "--pin-stdin"}, "123456\n", 2},
            ExitCase{"pin_too_long_m", {}, {"pin", "verify", "--pin-stdin"}, "1234567\n", 2},
            ExitCase{"no_key", {{"sim", "unplug", "1"}}, {"status"}, {}, 3},
            ExitCase{"no_key_sign",
                     {{"sim", "unplug", "1"}},
                     {"sign", "--digest", std::string(64, 'a'), "--pin-stdin"},
                     "123456\n",
                     3},
            ExitCase{"signature_not_valid",
                     {{"key", "gen", "--bits", "1024", "--pin-stdin"},
                      {"sign", "--digest", kDigestA, "-o", "a.sig", "--pin-stdin"}},
                     {"verify", "--digest", kDigestB, "-s", "a.sig"},
                     "123456\n",
                     1},
            ExitCase{"signature_valid",
                     {{"key", "gen", "--bits", "1024", "--pin-stdin"},
                      {"sign", "--digest", kDigestA, "-o", "a.sig", "--pin-stdin"}},
                     {"verify", "--digest", kDigestA, "-s", "a.sig"},
                     "123456\n",
                     0},
            ExitCase{"no_pin_source", {}, {"pin", "verify"}, {}, 2},
            ExitCase{"no_confirmation", {}, {"blank", "--pin-stdin"}, "12345678\n", 2},
            ExitCase{"data_and_signature_on_stdin", {}, {"verify", "-", "-s", "-"}, "x\n", 2},
            ExitCase{
                "pins_and_ciphertext_on_stdin", {}, {"decrypt", "-", "--pin-stdin"}, "123456\n", 2},
            ExitCase{"blocked",
                     {{"pin", "verify", "--pin-stdin"}, {"pin", "verify", "--pin-stdin"}},
                     {"pin", "verify", "--pin-stdin"},
                     kWrong,
                     4},
            ExitCase{"admin_blocked",
                     {{"pin", "install", "--pin-stdin"},
                      {"pin", "install", "--pin-stdin"},
                      {"pin", "install", "--pin-stdin"},
                      {"pin", "install", "--pin-stdin"}},
                     {"pin", "install", "--pin-stdin"},
                     "87654321\n2468\n",
                     4},
            ExitCase{"blocked_on_a_token",
                     {{"sim", "unplug", "1"},
                      {"sim", "plug", "Z", "1"},
                      {"pin", "verify", "--pin-stdin"},
                      {"pin", "verify", "--pin-stdin"}},
                     {"pin", "verify", "--pin-stdin"},
                     kWrong,
                     4}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<ExitCase, bool>> &p) {
      // The wrong_pin row gives "wrong_pin" and "wrong_pin_json".
      return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) ? "_json" : "");
    });

// Each call is a process of its own, so the count of tries has to survive in the bay between them:
// 3 on a fresh key, then 2, 1 and 0.
TEST_F(QeltTool, ThreeWrongPinsBlockAndSayHowManyTriesAreLeft) {
  RunResult r = Qelt({"pin", "verify", "--pin-stdin"}, kWrong);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("2 tries left"), std::string::npos) << r.err;
  r = Qelt({"--json", "pin", "verify", "--pin-stdin"}, kWrong);
  EXPECT_EQ(r.status, 1);
  // The text run before this one left 2, so the JSON run spends the next try and reports 1. Both
  // forms draw on the same counter.
  EXPECT_EQ(Json(r)["pinTriesLeft"], 1);
  // The try that uses up the last chance already exits 4, not 1.
  r = Qelt({"pin", "verify", "--pin-stdin"}, kWrong);
  EXPECT_EQ(r.status, 4) << r.all();
  // Blocked: even the right PIN is refused, with the blocked status.
  r = Qelt({"pin", "verify", "--pin-stdin"}, Lines({kUserPin}));
  EXPECT_EQ(r.status, 4) << r.all();
  // The admin PIN installs a new user PIN and unblocks.
  Ok({"pin", "install", "--pin-stdin"}, Lines({kAdminPin, "2468"}));
  // Passing here needs both effects of the install: the counter is full again and the PIN is the
  // new one.
  Ok({"pin", "verify", "--pin-stdin"}, "2468\n");
}

// The try that blocks a PIN and a try on a blocked PIN are told apart; the
// admin PIN's tries are its own, and its block is exit 4 too.
TEST_F(QeltTool, BlockingTheUserOrAdminPinIsToldApartFromTryingABlockedOne) {
  // Both families share the bay of this one test, so each pass starts with a reset that drops the
  // blocked PINs of the pass before.
  for (const char *family : {"M", "S"}) {
    SCOPED_TRACE(family);
    Ok({"sim", "reset"});
    // A reset bay holds a family M key in slot 1, so only the other family needs a swap. The slot
    // is emptied first because plugging into a taken one is refused.
    if (std::string(family) != "M") {
      Ok({"sim", "unplug", "1"});
      Ok({"sim", "plug", family, "1"});
    }
    Qelt({"pin", "verify", "--pin-stdin"}, kWrong);
    Qelt({"pin", "verify", "--pin-stdin"}, kWrong);
    RunResult r = Qelt({"pin", "verify", "--pin-stdin"}, kWrong);
    EXPECT_EQ(r.status, 4) << r.err;
    // Family M's card tells 63 C0 and 69 83 apart, but the library's
    // interface reports both as no tries left.
    const bool toldApart = std::string(family) != "M";
    // For family M only the exit status of the blocking try is checked, not its wording.
    if (toldApart) {
      EXPECT_NE(r.err.find("wrong PIN, now the PIN is blocked"), std::string::npos) << r.err;
    }
    // The right PIN, so the refusal can only come from the block.
    r = Qelt({"pin", "verify", "--pin-stdin"}, Lines({kUserPin}));
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("the PIN is blocked"), std::string::npos) << r.err;
    // The message of the blocking try, "wrong PIN, now the PIN is blocked", also contains the
    // phrase searched for above. The missing "now" is what tells the two apart.
    EXPECT_EQ(r.err.find("now"), std::string::npos) << r.err;

    // The admin PIN has five tries: the four wrong ones here leave 4, 3, 2 and 1, and the fifth,
    // after the loop, blocks it. The user PIN is already at zero, so a count of 4 cannot be the
    // user PIN's.
    for (int left = 4; left >= 1; --left) {
      r = Qelt({"--json", "pin", "install", "--pin-stdin"}, Lines({"87654321", "2468"}));
      EXPECT_EQ(r.status, 1) << r.all();
      EXPECT_EQ(Json(r)["pinTriesLeft"], left) << "not the admin PIN's tries";
      // The text is on standard error even with --json. The last pass expects the singular, "1 try
      // left".
      EXPECT_NE(r.err.find("wrong admin PIN, " + std::to_string(left) +
                           (left == 1 ? " try left" : " tries left")),
                std::string::npos)
          << r.err;
    }
    r = Qelt({"pin", "install", "--pin-stdin"}, Lines({"87654321", "2468"}));
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("wrong admin PIN, now the admin PIN is blocked"), std::string::npos)
        << r.err;
    // Now the right admin PIN is refused as well, so the user PIN cannot be unblocked this way and
    // the key stays blocked for the rest of the pass.
    r = Qelt({"pin", "install", "--pin-stdin"}, Lines({kAdminPin, "2468"}));
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("the admin PIN is blocked"), std::string::npos) << r.err;
  }
}

// Output that never reached standard output is a failure (exit 2).
TEST_F(QeltTool, OutputLostToAFullDiskIsAFailure) {
  // Without a key pair the sign commands would fail before they have anything to print, and the
  // test would not reach the lost output.
  Ok({"key", "gen", "--bits", "1024", "--pin-stdin"}, Lines({kUserPin}));
  // Covers the ways of printing: a signature as hex, a JSON object, text for people, and standard
  // output named explicitly by "-o -".
  const std::vector<std::vector<std::string>> commands = {
      {"sign", "--digest", std::string(64, 'd'), "--pin-stdin"},
      {"--json", "status"},
      {"status"},
      {"sign", "--digest", std::string(64, 'd'), "--pin-stdin", "-o", "-"},
  };
  for (const std::vector<std::string> &args : commands) {
    SCOPED_TRACE(Join(args));
    // The first argument after the script becomes $0 and the rest become "$@", so the shell starts
    // the tool with its arguments intact. With exec the exit status is the tool's own. Each write
    // to /dev/full fails as on a full disk.
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" >/dev/full", QELT_TOOL_PATH};
    shell.insert(shell.end(), args.begin(), args.end());
    // The program started here is the shell, so QeltWith cannot be used, and the bay and the unset
    // variables it would fill in have to be repeated by hand. Without QELT_SIM_HOME the tool would
    // not be pointed at this test's bay.
    RunOptions options;
    options.input = Lines({kUserPin});
    options.env["QELT_SIM_HOME"] = bay_.string();
    options.unsetEnv = {"LD_LIBRARY_PATH", "QELT_READER", "XDG_DATA_HOME"};
    const RunResult r = qelt_test::Run("/bin/sh", shell, options);
    EXPECT_EQ(r.status, 2) << r.all();
    // Exit 2 also stands for bad usage; naming standard output shows that the write was the cause.
    EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
  }
  // Family M refuses "random" with exit 1, so a family S key takes its slot for the last check.
  Ok({"sim", "unplug", "1"});
  Ok({"sim", "plug", "S", "1"});
  RunOptions options;
  options.env["QELT_SIM_HOME"] = bay_.string();
  options.unsetEnv = {"LD_LIBRARY_PATH", "QELT_READER", "XDG_DATA_HOME"};
  // The arguments are written into the script here, so $0 is the only parameter. No input is given
  // because "random" asks for no PIN.
  const RunResult r = qelt_test::Run(
      "/bin/sh", {"-c", "exec \"$0\" random 16 >/dev/full", QELT_TOOL_PATH}, options);
  EXPECT_EQ(r.status, 2) << r.all();
}

// ---------------------------------------------------------------------------
// PIN sources.

TEST_F(QeltTool, PinsFromStandardInputAndFromTheEnvironment) {
  // The change reads two lines, the old PIN first and the new one second.
  Ok({"pin", "change", "--pin-stdin"}, Lines({kUserPin, "111222"}));
  // The old PIN must now count as wrong. That spends one try, which still leaves enough for the
  // right PIN in the next run.
  EXPECT_EQ(Qelt({"pin", "verify", "--pin-stdin"}, Lines({kUserPin})).status, 1);
  // A carriage return left on the PIN would make it seven bytes long, more than family M takes.
  Ok({"pin", "verify", "--pin-stdin"}, "111222\r\n");  // a CRLF line works too
  RunResult r = Qelt({"pin", "verify", "--pin-env", "MY_PIN"}, {}, {{"MY_PIN", "111222"}});
  EXPECT_EQ(r.status, 0) << r.all();
  // The same command without the variable: a missing source is bad usage, and the message has to
  // name the variable that was looked for.
  r = Qelt({"pin", "verify", "--pin-env", "MY_PIN"});
  EXPECT_EQ(r.status, 2) << r.all();
  EXPECT_NE(r.err.find("MY_PIN"), std::string::npos);
}

// The install uses lower case and the format mixed case with a digit. The second verify tests the
// PIN set by the format alone, because that replaced the installed one.
TEST_F(QeltTool, AFamilyMPinWithLettersSetByInstallOrFormatVerifies) {
  // Letters are folded on the way to the card; install, format and verify
  // must agree on it.
  Ok({"pin", "install", "--pin-stdin"}, Lines({kAdminPin, "jklz"}));
  Ok({"pin", "verify", "--pin-stdin"}, Lines({"jklz"}));
  // The format reads the admin PIN from the first line and the new user PIN from the second. It
  // needs a container name, and --yes because nobody can answer the question.
  Ok({"format", "--yes", "--container-name", "L", "--pin-stdin"}, Lines({kAdminPin, "Zoo9"}));
  Ok({"pin", "verify", "--pin-stdin"}, Lines({"Zoo9"}));
}

TEST_F(QeltTool, WithoutTerminalOrPinSourceItExitsAtOnce) {
  // The working directory is empty, so in.bin does not exist; the missing PIN source must be
  // noticed before the file is opened. "blank --yes" has its confirmation but still lacks the
  // admin PIN.
  const std::vector<std::vector<std::string>> commands = {
      {"pin", "verify"},
      {"pin", "change"},
      {"pin", "install"},
      {"key", "gen"},
      {"sign", "--digest", std::string(64, 'a')},
      {"decrypt", "in.bin"},
      {"blank", "--yes"},
  };
  // The deadline is 10 seconds instead of the usual 120, so a command that waits for an answer
  // fails soon, through the timeout check in QeltWith.
  for (const auto &args : commands) {
    // Standard input is /dev/null: a prompt would read EOF or hang.
    const RunResult r = Qelt(args, {}, {}, 10);
    EXPECT_EQ(r.status, 2) << Join(args) << "\n" << r.all();
    // The wording matters because exit 2 alone could also come from the missing in.bin.
    EXPECT_NE(r.err.find("not a terminal"), std::string::npos) << r.err;
  }
}

// The output of many runs is gathered in one string and searched once at the end. Their statuses
// are not checked, since what counts is what they print on success and on failure alike.
TEST_F(QeltTool, APinIsNeverPrinted) {
  const std::string pin = "864209";
  Ok({"pin", "change", "--pin-stdin"}, Lines({kUserPin, pin}));
  std::string everything;
  // The order keeps the PIN valid throughout: the change sets it to itself, and the install sets
  // it again. The row with a "9" added is too long for family M, and its error must not quote the
  // input; the PIN is a prefix of it, so quoting would be found.
  std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
      {{"pin", "verify", "--pin-stdin"}, pin},
      {{"--json", "pin", "verify", "--pin-stdin"}, pin},
      {{"key", "gen", "--bits", "1024", "--pin-stdin"}, pin},
      {{"sign", "--digest", std::string(64, 'b'), "--pin-stdin"}, pin},
      {{"--json", "sign", "--digest", std::string(64, 'b'), "--pin-stdin"}, pin},
      {{"pin", "verify", "--pin-stdin"}, pin + "9"},
      {{"--json", "pin", "change", "--pin-stdin"}, pin + "\n" + pin},
      {{"pin", "install", "--pin-stdin"}, std::string(kAdminPin) + "\n" + pin},
  };
  // The rows hold line ends only between PINs; the last one is added here.
  for (const auto &[args, input] : runs) {
    everything += Qelt(args, input + "\n").all();
  }
  everything += Qelt({"pin", "verify", "--pin-env", "P"}, {}, {{"P", pin}}).all();
  // Both the user PIN in use and the admin PIN are searched for, as either could slip into a
  // message.
  EXPECT_EQ(everything.find(pin), std::string::npos) << everything;
  EXPECT_EQ(everything.find(kAdminPin), std::string::npos) << everything;
}

// Names are bytes: one that is not UTF-8 still gives a whole JSON document.
TEST_F(QeltTool, JsonOutputSurvivesTextThatIsNotUtf8) {
  // The byte FF cannot occur in UTF-8, and since the file does not exist its name ends up in the
  // error. The dot after it also ends the hex escape in the literal; a hex digit there would be
  // taken as part of it.
  const RunResult r = Qelt({"--json", "encrypt", "/nonexistent/\xff.bin"});
  EXPECT_EQ(r.status, 2) << r.all();
  // With these arguments a parse error gives a discarded value instead of an exception. The parser
  // rejects strings that are not UTF-8, so a raw FF passed through would be caught here.
  const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["exitStatus"], 2);
}

// The trace is looked for on standard error, while the unmasked PINs are searched for in the whole
// output of the run.
TEST_F(QeltTool, TraceShowsEveryCommandWithThePinsMasked) {
  const RunResult r =
      Qelt({"--trace", "pin", "change", "--pin-stdin"}, Lines({kUserPin, "864209"}));
  EXPECT_EQ(r.status, 0) << r.all();
  // 80 5E 01 01, Lc 13: old PIN, FF, new PIN, every PIN byte masked.
  EXPECT_NE(r.err.find("80 5E 01 01 0D ** ** ** ** ** ** ** ** ** ** ** ** **"), std::string::npos)
      << r.err;
  // The trace prints bytes as hex pairs, so an unmasked PIN would show as ASCII codes: "1" is 31,
  // "2" is 32 and so on up to 36 for "6".
  EXPECT_EQ(r.all().find("31 32 33 34 35 36"), std::string::npos) << r.err;
  EXPECT_EQ(r.all().find("38 36 34 32 30 39"), std::string::npos) << r.err;

  // Blank and format carry the admin PIN, format the new user PIN too.
  const std::map<std::string, std::string> pins = {{"A", kAdminPin}, {"N", "864209"}};
  // The PINs come from the environment, so neither run needs standard input. Both get the same
  // map, though blank uses only the admin PIN.
  const RunResult blank = Qelt({"--trace", "blank", "--yes", "--admin-pin-env", "A"}, {}, pins);
  const RunResult format = Qelt({"--trace", "format", "--yes", "--container-name", "X",
                                 "--admin-pin-env", "A", "--new-pin-env", "N"},
                                {}, pins);
  // Both runs are searched for both PINs, the eight bytes of the admin PIN and the six of the new
  // user PIN.
  for (const RunResult *run : {&blank, &format}) {
    EXPECT_EQ(run->status, 0) << run->all();
    EXPECT_EQ(run->all().find("31 32 33 34 35 36 37 38"), std::string::npos) << run->err;
    EXPECT_EQ(run->all().find("38 36 34 32 30 39"), std::string::npos) << run->err;
  }
  // The length byte 08 is the eight characters of the admin PIN. The header stays readable and the
  // data after it is masked.
  EXPECT_NE(blank.err.find("80 E4 00 00 08 **"), std::string::npos) << blank.err;
}

// The plaintext going into encryption and coming out of decryption never
// reaches the trace; the commands themselves do.
TEST_F(QeltTool, TraceHidesThePlaintextOfEncryptionAndDecryption) {
  Ok({"key", "gen", "--bits", "1024", "--pin-stdin"}, Lines({kUserPin}));
  // The stream is a temporary, destroyed at the end of the statement, so the file is written and
  // closed before the tool runs. The other tests prepare their files in the same way.
  std::ofstream(work_ / "plain.txt") << "meet at noon";
  // The same twelve characters in the trace's own notation, upper-case pairs with spaces, so that
  // a search of the trace can find them.
  const std::string plainHex = "6D 65 65 74 20 61 74 20 6E 6F 6F 6E";
  const RunResult encrypt = Qelt({"--trace", "encrypt", "plain.txt", "-o", "cipher.bin"});
  EXPECT_EQ(encrypt.status, 0) << encrypt.all();
  // The length byte 0C is 12, the size of "meet at noon". The length may show, the bytes may not.
  EXPECT_NE(encrypt.err.find("80 2A 86 80 0C **"), std::string::npos) << encrypt.err;
  const RunResult decrypt =
      Qelt({"--trace", "decrypt", "cipher.bin", "--pin-stdin"}, Lines({kUserPin}));
  EXPECT_EQ(decrypt.status, 0) << decrypt.all();
  EXPECT_EQ(decrypt.out, "meet at noon");
  EXPECT_NE(decrypt.err.find("80 2A 80 86"), std::string::npos) << decrypt.err;
  // The answer of the key: twelve masked bytes, then the status word 90 00 still readable, as a
  // trace is of little use without it.
  EXPECT_NE(decrypt.err.find("< ** ** ** ** ** ** ** ** ** ** ** ** 90 00"), std::string::npos)
      << decrypt.err;
  // The first 11 characters are four pairs and three spaces, the codes of "meet", so a leak of
  // just the beginning is found too. Only standard error is searched, because the decryption
  // prints the plaintext on standard output by design.
  for (const RunResult *run : {&encrypt, &decrypt})
    EXPECT_EQ(run->err.find(plainHex.substr(0, 11)), std::string::npos) << run->err;
}

// ---------------------------------------------------------------------------
// Blank and format ask first.

TEST_F(QeltTool, BlankAndFormatRefuseWithoutConfirmation) {
  // Gives the key something to lose, so the signature after the refusals can show that it is still
  // there.
  Ok({"key", "gen", "--bits", "1024", "--pin-stdin"}, Lines({kUserPin}));
  // Both get the same two lines on standard input: format needs the admin PIN and the new user
  // PIN, blank only the first.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"blank", "--pin-stdin"},
        std::vector<std::string>{"format", "--container-name", "X", "--pin-stdin"}}) {
    // PINs on a pipe, so no terminal can answer the question: refused.
    const RunResult r = Qelt(args, Lines({kAdminPin, "1234"}), {}, 10);
    EXPECT_EQ(r.status, 2) << r.all();
    // The refusal has to name the option that stands in for the answer.
    EXPECT_NE(r.err.find("--yes"), std::string::npos) << r.err;
  }
  // Nothing was erased: the key pair still signs.
  Ok({"sign", "--digest", std::string(64, 'c'), "--pin-stdin"}, Lines({kUserPin}));

  Ok({"blank", "--yes", "--pin-stdin"}, Lines({kAdminPin}));
  // The PIN is right, so exit 1 here means that the key pair is gone.
  EXPECT_EQ(
      Qelt({"sign", "--digest", std::string(64, 'c'), "--pin-stdin"}, Lines({kUserPin})).status, 1);
  // Blank keeps the PINs and the container name.
  Ok({"pin", "verify", "--pin-stdin"}, Lines({kUserPin}));

  // The PINs and --yes are given, so the missing container name is the only thing left to refuse.
  // The key is unchanged and the next format can use the same admin PIN.
  RunResult r = Qelt({"format", "--yes", "--pin-stdin"}, Lines({kAdminPin, "4321"}));
  EXPECT_EQ(r.status, 2) << "a container name is required\n" << r.all();
  // The name contains a space and must come back whole, and 5 tries differ from the 3 of a fresh
  // key, so both settings can be seen to have taken effect.
  Ok({"format", "--yes", "--container-name", "Lab key", "--tries", "5", "--pin-stdin"},
     Lines({kAdminPin, "4321"}));
  r = Ok({"--json", "container-name"});
  EXPECT_EQ(Json(r)["containerName"], "Lab key");
  Ok({"pin", "verify", "--pin-stdin"}, Lines({"4321"}));
  // One wrong try after a format with --tries 5 leaves 4. With the usual three it would leave 2.
  r = Qelt({"--json", "pin", "verify", "--pin-stdin"}, Lines({"0000"}));
  EXPECT_EQ(Json(r)["pinTriesLeft"], 4);
}

// The name on a fresh key serves as the witness: a format that went through would have changed it
// to "X".
TEST_F(QeltTool, WrongAdminPinFormatsNothing) {
  const RunResult r = Qelt({"format", "--yes", "--container-name", "X", "--pin-stdin"},
                           Lines({"87654321", "1234"}));
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_EQ(Json(Ok({"--json", "container-name"}))["containerName"], "QELT-M Container");
}

// ---------------------------------------------------------------------------
// Status per family against the stored reference.

struct FamilyCase {
  // Names the test and picks the reference file, so "S" is compared with status-S.json.
  const char *family;
  // Run with Ok, so unlike the setup of the exit status table each of these commands has to
  // succeed.
  std::vector<std::vector<std::string>> setup;
};

void PrintTo(const FamilyCase &c, std::ostream *os) { *os << c.family; }

class StatusReference : public QeltTool, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(StatusReference, JsonMatchesTheStoredReference) {
  for (const auto &setup : GetParam().setup) Ok(setup);
  const RunResult r = Ok({"--json", "status"});
  const fs::path reference =
      fs::path(QELT_TOOL_REFERENCE_DIR) / (std::string("status-") + GetParam().family + ".json");
  const nlohmann::json expected = nlohmann::json::parse(ReadText(reference), nullptr, false);
  // ReadText gives an empty string for a file it cannot open, and that does not parse, so a
  // missing reference stops the test here with its path.
  ASSERT_FALSE(expected.is_discarded()) << reference;
  // The documents are compared as values: spacing and the order of fields do not matter, but an
  // added, missing or changed field fails. The message shows the new output so that it can be set
  // beside the reference.
  EXPECT_EQ(Json(r), expected) << "qelt status --json now prints:\n" << r.out;
}

// Family M needs no setup, being what a fresh bay holds. The others go into different slots, 3, 2
// and 5, after slot 1 is emptied so that theirs is the only key.
INSTANTIATE_TEST_SUITE_P(
    Families, StatusReference,
    ::testing::Values(FamilyCase{"M", {}},
                      FamilyCase{"S", {{"sim", "unplug", "1"}, {"sim", "plug", "S", "3"}}},
                      FamilyCase{"Z", {{"sim", "unplug", "1"}, {"sim", "plug", "Z", "2"}}},
                      FamilyCase{"H", {{"sim", "unplug", "1"}, {"sim", "plug", "H", "5"}}}),
    [](const ::testing::TestParamInfo<FamilyCase> &p) { return std::string(p.param.family); });

// Only two phrases are looked for, so the rest of the text can be laid out differently without
// breaking the test.
TEST_F(QeltTool, StatusForPeopleNamesFamilyAndContainer) {
  const RunResult r = Ok({"status"});
  EXPECT_NE(r.out.find("family M"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("QELT-M Container"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------
// Round trips through files.

TEST_F(QeltTool, SignThenVerifyAFileAndAGivenDigest) {
  Ok({"key", "gen", "--pin-stdin"}, Lines({kUserPin}));
  std::ofstream(work_ / "message.txt") << "a message\n";
  Ok({"sign", "message.txt", "-o", "message.sig", "--pin-stdin"}, Lines({kUserPin}));
  // 256 bytes are 2048 bits, the key size used when --bits is left out. The file holds the raw
  // signature, not hex.
  EXPECT_EQ(fs::file_size(work_ / "message.sig"), 256u);
  Ok({"verify", "message.txt", "-s", "message.sig"});

  std::ofstream(work_ / "other.txt") << "another message\n";
  // A signature that does not fit the data is an answer and exits 1; it is not bad input, which
  // would be 2.
  RunResult r = Qelt({"verify", "other.txt", "-s", "message.sig"});
  EXPECT_EQ(r.status, 1) << r.all();

  // The same digest given in hex verifies the same signature.
  unsigned char md[32];
  unsigned int mdLength = 0;
  const std::string text = "a message\n";
  // The text has to match message.txt byte for byte, line end included. SHA-256 is what sign uses
  // when no --hash is given, so this digest is the one that was signed.
  EVP_Digest(text.data(), text.size(), md, &mdLength, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < mdLength; ++i) {
    // Two hex digits and the terminating zero.
    char b[3];
    snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  Ok({"verify", "--digest", hex, "-s", "message.sig"});
  // The signature is as long as the RSA key whatever the hash, so SHA-1 gives 256 bytes as well,
  // or 512 hex digits.
  r = Ok({"--json", "sign", "message.txt", "--hash", "sha1", "--pin-stdin"}, Lines({kUserPin}));
  EXPECT_EQ(Json(r)["signature"].get<std::string>().size(), 512u);
  EXPECT_EQ(Json(r)["hash"], "sha1");
}

TEST_F(QeltTool, EncryptThenDecrypt) {
  Ok({"key", "gen", "--bits", "1024", "--pin-stdin"}, Lines({kUserPin}));
  std::ofstream(work_ / "plain.txt") << "meet at noon";
  Ok({"encrypt", "plain.txt", "-o", "cipher.bin"});
  // RSA output is as long as the key: 1024 bits are 128 bytes, although the plaintext has only 12.
  EXPECT_EQ(fs::file_size(work_ / "cipher.bin"), 128u);
  const RunResult r = Ok({"decrypt", "cipher.bin", "--pin-stdin"}, Lines({kUserPin}));
  // An exact comparison: the plaintext goes out as it is, with no line end added.
  EXPECT_EQ(r.out, "meet at noon");
  Ok({"decrypt", "cipher.bin", "-o", "back.txt", "--pin-stdin"}, Lines({kUserPin}));
  EXPECT_EQ(ReadText(work_ / "back.txt"), "meet at noon");
  // The plaintext as hex, written into the document past the JSON library.
  const RunResult j = Ok({"--json", "decrypt", "cipher.bin", "--pin-stdin"}, Lines({kUserPin}));
  EXPECT_EQ(Json(j)["plaintext"], "6d656574206174206e6f6f6e") << j.out;
  // No certificate number was given, so this is the default.
  EXPECT_EQ(Json(j)["certNo"], 1) << j.out;
  EXPECT_EQ(Json(j)["ok"], true) << j.out;
  // Decrypted text on disk must not be readable by everyone. The exact mode is checked in
  // OutputFileTest.
  EXPECT_EQ(fs::status(work_ / "back.txt").permissions() & fs::perms::others_read, fs::perms::none);
}

// A self-signed certificate made here, as PEM and as DER.
void MakeCertificate(const fs::path &pem, const fs::path &der) {
  // The OpenSSL free functions are the deleters, so both objects are released when the function
  // returns.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(1024), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // The version field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert.get(), 2);
  // The offsets are in seconds from now: valid from this moment and for one hour.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  // The first -1 has the length taken from the string, the second appends the entry at the end,
  // and 0 starts a new component of the name.
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("test"), -1, -1, 0);
  // The same name as issuer and subject, with a signature by the certificate's own key, is what
  // makes it self-signed.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_set_pubkey(cert.get(), key.get());
  // Signing comes last because the signature covers the fields set above; a later change would
  // make it wrong.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  FILE *f = fopen(pem.c_str(), "w");
  PEM_write_X509(f, cert.get());
  fclose(f);
  // The same object again as DER, so the two files differ in form only and either can be the
  // expected result for the other.
  f = fopen(der.c_str(), "wb");
  i2d_X509_fp(f, cert.get());
  fclose(f);
}

TEST_F(QeltTool, CertificatesGoInAsPemOrDerAndComeOutAsEither) {
  MakeCertificate(work_ / "c.pem", work_ / "c.der");
  // Written as PEM and read back as DER just below, so the comparison covers the conversion and
  // not just a stored copy of the file.
  Ok({"cert", "write", "c.pem", "-n", "2", "--pin-stdin"}, Lines({kUserPin}));
  Ok({"cert", "read", "-n", "2", "--form", "der", "-o", "back.der"});
  EXPECT_EQ(ReadText(work_ / "back.der"), ReadText(work_ / "c.der"));
  RunResult r = Ok({"cert", "read", "-n", "2"});
  // PEM is the default form for reading. The text must match what OpenSSL wrote, line breaks
  // included.
  EXPECT_EQ(r.out, ReadText(work_ / "c.pem"));

  // From standard input, with the PIN from the environment.
  r = Qelt({"cert", "write", "-", "-n", "4", "--pin-env", "P"}, ReadText(work_ / "c.der"),
           {{"P", kUserPin}});
  EXPECT_EQ(r.status, 0) << r.all();
  // The DER bytes went in through a pipe with no option naming their form, so the tool has to
  // recognise it by the content. They come out as PEM.
  EXPECT_EQ(Ok({"cert", "read", "-n", "4"}).out, ReadText(work_ / "c.pem"));
}

TEST_F(QeltTool, NotACertificateIsBadInputAndNothingIsWritten) {
  // The PEM frame is in order but what it encloses is no certificate, so looking at the first and
  // last line is not enough to refuse it.
  std::ofstream(work_ / "junk.pem")
      << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const RunResult r = Qelt({"cert", "write", "junk.pem", "--pin-stdin"}, Lines({kUserPin}));
  EXPECT_EQ(r.status, 2) << r.all();
  // Neither command names a certificate number, and exit 1 is the answer for an empty slot, so the
  // refused write stored nothing.
  EXPECT_EQ(Qelt({"cert", "read"}).status, 1);
}

// Slot 5 is empty on a fresh key, so the read fails. The file already there must keep its content,
// and the count of one shows that no temporary file was left beside it.
TEST_F(QeltTool, AFailedReadLeavesNoOutputFile) {
  std::ofstream(work_ / "keep.pem") << "old";
  EXPECT_EQ(Qelt({"cert", "read", "-n", "5", "-o", "keep.pem"}).status, 1);
  EXPECT_EQ(ReadText(work_ / "keep.pem"), "old");
  size_t files = 0;
  for (const auto &entry : fs::directory_iterator(work_)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// ---------------------------------------------------------------------------
// Output files (-o): what every command writing one leaves behind.

struct OutputCase {
  // Forms the test name, with "_over_a_file" added when the target exists beforehand.
  const char *name;
  std::vector<std::string> args;  // writing "out.bin"
  // Holds over an existing file too: its looser mode is then not kept.
  bool privateFile;               // readable by its owner only
  // Null for the runs without --json, which then skip the checks of the JSON object.
  const char *jsonField;          // with --json: the data's field, absent with a file
};

void PrintTo(const OutputCase &c, std::ostream *os) { *os << c.name; }

// Each case onto a new file and onto one already there with its own mode.
class OutputFileTest : public QeltTool,
                       public ::testing::WithParamInterface<std::tuple<OutputCase, bool>> {
 protected:
  // The base SetUp comes first because it makes the directories used here. The rest prepares what
  // the rows read: a key pair, cipher.bin and a certificate on the key.
  void SetUp() override {
    QeltTool::SetUp();
    // The mask belongs to the whole process and is inherited by the tool. Fixing it at 022 makes
    // the expected mode of a new file 0644 whatever the caller's mask is; TearDown puts the old
    // one back for the other tests.
    oldMask_ = umask(022);
    Ok({"key", "gen", "--bits", "1024", "--pin-stdin"}, Lines({kUserPin}));
    std::ofstream(work_ / "plain.txt") << "meet at noon";
    Ok({"encrypt", "plain.txt", "-o", "cipher.bin"});
    MakeCertificate(work_ / "c.pem", work_ / "c.der");
    // The certificate carries a key of its own, not the pair generated above, and goes in with
    // --force.
    Ok({"cert", "write", "c.pem", "--force", "--pin-stdin"}, Lines({kUserPin}));
  }
  void TearDown() override {
    umask(oldMask_);
    QeltTool::TearDown();
  }
  // The directory iterator leaves out only "." and "..", so a temporary file whose name starts
  // with a dot is listed as well.
  std::set<std::string> WorkFiles() const {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(work_))
      names.insert(entry.path().filename().string());
    return names;
  }
  mode_t oldMask_ = 0;
};

// The system calls of the write, in order: the temporary file is made,
// flushed, renamed over the target, and the directory flushed after.
void ExpectDurableReplace(const std::string &trace) {
  // Captures the temporary name and its descriptor from the call that creates it. A line such as
  // openat(AT_FDCWD, "./.out.bin.x1", O_RDWR|O_CREAT, 0600) = 5 would give "./.out.bin.x1" and
  // "5".
  const std::regex made(
      R"re(openat\(AT_FDCWD, "(\./\.out\.bin\.[^"]+)", [^)]*O_CREAT[^)]*\) = (\d+))re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(trace, m, made)) << trace;
  // Copied out as strings because the match object is used again for the directory below.
  const std::string temp = m[1], fd = m[2];
  const size_t madeAt = static_cast<size_t>(m.position(0));
  // The search starts at the creation, since the same descriptor number may have stood for another
  // file before.
  const size_t synced = trace.find("fsync(" + fd + ")", madeAt);
  // The rename counts only if it returned 0, and its source must be the very file created above.
  const size_t renamed = trace.find("rename(\"" + temp + "\", \"out.bin\") = 0", madeAt);
  ASSERT_NE(renamed, std::string::npos) << trace;
  // A missing flush gives npos, the largest value of the type, so it fails this comparison just as
  // one that comes too late does.
  EXPECT_LT(synced, renamed) << "the temporary file is not flushed before the rename\n" << trace;
  const std::regex dir(R"re(openat\(AT_FDCWD, "\.", O_RDONLY[^)]*O_DIRECTORY[^)]*\) = (\d+))re");
  // Cutting the trace at the rename leaves out an earlier opening of the directory. The string
  // needs a name of its own, because the match keeps iterators into it.
  const std::string after = trace.substr(renamed);
  ASSERT_TRUE(std::regex_search(after, m, dir)) << "the directory is not opened after\n" << trace;
  // The flush must be on the descriptor that this opening of the directory returned, and come
  // after it.
  EXPECT_NE(after.find("fsync(" + std::string(m[1]) + ")", static_cast<size_t>(m.position(0))),
            std::string::npos)
      << "the directory is not flushed after the rename\n"
      << trace;
}

TEST_P(OutputFileTest, IsReplacedWholeAndDurablyWithItsModeAndNothingLeftBeside) {
  const OutputCase &c = std::get<0>(GetParam());
  const bool existing = std::get<1>(GetParam());
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "needs strace";
  // 0640 is neither the 0644 of a new file nor the 0600 of a private one, so a mode that was kept
  // can be told from one newly set.
  if (existing) {
    std::ofstream(work_ / "out.bin") << "old";
    fs::permissions(work_ / "out.bin", static_cast<fs::perms>(0640));
  }
  const std::set<std::string> before = WorkFiles();
  // The trace lies outside the working directory, where it would count as a file left behind.
  const fs::path trace = root_ / "trace";
  // QeltWith puts these in front of the tool. The -o sends the trace to its own file, so the
  // tool's standard error stays as it is, and -f follows child processes. The -e limits the trace
  // to the calls for opening, flushing and renaming.
  wrapper_ = {"/usr/bin/strace",
              "-f",
              "-qq",
              "-o",
              trace.string(),
              "-e",
              "trace=openat,fsync,fdatasync,rename,renameat,renameat2"};
  // LeakSanitizer cannot work under a tracer; these commands run untraced
  // in other tests.
  const char *asan = getenv("ASAN_OPTIONS");
  // Added after the caller's own sanitizer options, which stay in force otherwise.
  const RunResult r = Qelt(c.args, Lines({kUserPin}),
                           {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}});
  wrapper_.clear();
  ASSERT_EQ(r.status, 0) << r.all();

  // For an existing target the insert changes nothing, as the name is already in the set.
  std::set<std::string> expected = before;
  expected.insert("out.bin");
  EXPECT_EQ(WorkFiles(), expected) << "a temporary file left behind";
  const std::string content = ReadText(work_ / "out.bin");
  EXPECT_FALSE(content.empty());
  EXPECT_NE(content, "old");
  const auto mode = static_cast<unsigned>(fs::status(work_ / "out.bin").permissions());
  // A private file is 0600 in both cases; otherwise a replaced file keeps its 0640, and a new one
  // gets 0666 less the mask 022, which is 0644.
  EXPECT_EQ(mode, c.privateFile ? 0600u : existing ? 0640u : 0644u) << std::oct << mode;
  // A failed assertion in the helper returns from the helper only, so the checks below still run.
  ExpectDurableReplace(ReadText(trace));
  if (c.privateFile) {
    EXPECT_EQ(content, "meet at noon");
  }
  if (c.jsonField != nullptr) {
    const nlohmann::json j = Json(r);
    EXPECT_EQ(j["ok"], true) << r.out;
    EXPECT_EQ(j["file"], "out.bin") << r.out;
    EXPECT_FALSE(j.contains(c.jsonField)) << r.out;
    // The first four bytes of the plaintext as hex, searched for in the raw text, so it would be
    // found in a field of any name.
    EXPECT_EQ(r.out.find("6d656574"), std::string::npos) << "the plaintext on standard output\n"
                                                         << r.out;
  }
}

// The rows can name plain.txt, cipher.bin and the stored certificate because SetUp makes them for
// each run. The two decrypt rows are the private ones.
INSTANTIATE_TEST_SUITE_P(
    Table, OutputFileTest,
    ::testing::Combine(
        ::testing::Values(
            OutputCase{"sign",
                       {"sign", "--digest", std::string(64, 'a'), "-o", "out.bin", "--pin-stdin"},
                       false,
                       nullptr},
            OutputCase{"sign_json",
                       {"--json", "sign", "--digest", std::string(64, 'a'), "-o", "out.bin",
                        "--pin-stdin"},
                       false,
                       "signature"},
            OutputCase{"encrypt", {"encrypt", "plain.txt", "-o", "out.bin"}, false, nullptr},
            OutputCase{"cert_read", {"cert", "read", "-o", "out.bin"}, false, nullptr},
            OutputCase{"decrypt",
                       {"decrypt", "cipher.bin", "-o", "out.bin", "--pin-stdin"},
                       true,
                       nullptr},
            OutputCase{"decrypt_json",
                       {"--json", "decrypt", "cipher.bin", "-o", "out.bin", "--pin-stdin"},
                       true,
                       "plaintext"}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<OutputCase, bool>> &p) {
      return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) ? "_over_a_file" : "");
    });

// ---------------------------------------------------------------------------
// --json anywhere before "--"; after it, it is a file's name.

struct DashCase {
  const char *name;
  std::vector<std::string> args;
  // Whether the name is an existing file decides between success and exit 2 for otherwise equal
  // arguments.
  bool fileNamedJson;  // a file named --json is there
  int status;
  // Set by a --json in front of the "--" alone, whether the command then succeeds or fails.
  bool json;  // the output is a JSON object
};

void PrintTo(const DashCase &c, std::ostream *os) { *os << c.name; }

class JsonAfterDashesTest : public QeltTool, public ::testing::WithParamInterface<DashCase> {};

TEST_P(JsonAfterDashesTest, IsAFileNameNotTheOption) {
  const DashCase &c = GetParam();
  Ok({"key", "gen", "--bits", "1024", "--pin-stdin"}, Lines({kUserPin}));
  // The name is passed as a path and not parsed here; only the tool could mistake it for an
  // option.
  if (c.fileNamedJson) std::ofstream(work_ / "--json") << "data to sign";
  const RunResult r = Qelt(c.args, Lines({kUserPin}));
  EXPECT_EQ(r.status, c.status) << r.all();
  // Without the option a failing run must not print an object. Empty output does not parse either,
  // so it counts as not JSON.
  const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_EQ(!j.is_discarded() && j.is_object(), c.json) << r.out;
  if (c.status == 0 && !c.json) {
    // A 1024-bit key gives 128 bytes, so 256 hex digits and one line end.
    EXPECT_EQ(r.out.size(), 257u) << "the signature as hex and a line end\n" << r.out;
  }
}

// The parse_error row fails on an option before the "--", and the --json behind it must not turn
// that error into an object. The last row has the option after the command's name, where it counts
// as well.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonAfterDashesTest,
    ::testing::Values(
        DashCase{"signs_the_file", {"sign", "--pin-stdin", "--", "--json"}, true, 0, false},
        DashCase{"no_such_file", {"sign", "--pin-stdin", "--", "--json"}, false, 2, false},
        DashCase{"parse_error", {"sign", "--frobnicate", "--", "--json"}, true, 2, false},
        DashCase{
            "json_before_too", {"--json", "sign", "--pin-stdin", "--", "--json"}, true, 0, true},
        DashCase{"json_before_no_file",
                 {"sign", "--json", "--pin-stdin", "--", "--json"},
                 false,
                 2,
                 true}),
    [](const ::testing::TestParamInfo<DashCase> &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Inputs read whole have a bound: at it the content is judged, past it the
// input is refused as too large, from a file and from standard input.

struct BoundCase {
  const char *name;
  std::vector<std::string> args;  // "IN" stands for the input
  // The largest size in bytes that is still read whole; one more is refused.
  size_t limit;
};

void PrintTo(const BoundCase &c, std::ostream *os) { *os << c.name; }

class InputBoundTest : public QeltTool,
                       public ::testing::WithParamInterface<std::tuple<BoundCase, bool>> {};

// The bytes are meaningless to each of the commands, so both sizes fail. What separates them is
// the message about the size.
TEST_P(InputBoundTest, AtTheBoundIsReadAndPastItIsRefused) {
  const BoundCase &c = std::get<0>(GetParam());
  const bool fromStdin = std::get<1>(GetParam());
  // The key pair lets the commands get as far as judging their input.
  Ok({"key", "gen", "--bits", "1024", "--pin-stdin"}, Lines({kUserPin}));
  for (const size_t size : {c.limit, c.limit + 1}) {
    SCOPED_TRACE(size);
    const std::string content(size, 'x');
    std::ofstream(work_ / "in.bin") << content;
    std::vector<std::string> args = c.args;
    // By reference, so the placeholder is replaced in the copied argument list itself; the table
    // row stays as it is for the other size.
    for (std::string &a : args) {
      if (a == "IN") a = fromStdin ? "-" : "in.bin";
    }
    // The PIN comes from the environment because standard input may be taken by the data. Rows
    // that need no PIN ignore the variable.
    const RunResult r = Qelt(args, fromStdin ? std::optional<std::string>(content) : std::nullopt,
                             {{"P", kUserPin}});
    EXPECT_NE(r.status, 0) << r.all();
    const std::string tooLarge = (fromStdin ? std::string("standard input") : "in.bin") +
                                 " is larger than " + std::to_string(c.limit) + " bytes";
    // Required in both directions: with a limit of 4096 the message must be absent at 4096 bytes
    // and present at 4097.
    EXPECT_EQ(r.err.find(tooLarge) != std::string::npos, size > c.limit) << r.err;
    // Only the oversized input has a fixed status; at the bound it depends on how the command
    // judges the content.
    if (size > c.limit) {
      EXPECT_EQ(r.status, 2) << r.all();
    }
  }
}

// The signature row gives its data as a digest, which leaves standard input free for the
// signature. The certificate bound is 1048576 bytes, the others 4096.
INSTANTIATE_TEST_SUITE_P(
    Table, InputBoundTest,
    ::testing::Combine(
        ::testing::Values(
            BoundCase{"encrypt", {"encrypt", "IN", "-o", "c.bin"}, 4096},
            BoundCase{"decrypt", {"decrypt", "IN", "--pin-env", "P"}, 4096},
            BoundCase{"signature", {"verify", "--digest", std::string(64, 'a'), "-s", "IN"}, 4096},
            BoundCase{"certificate", {"cert", "write", "IN", "--pin-env", "P"}, 1u << 20}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<BoundCase, bool>> &p) {
      return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) ? "_stdin" : "");
    });

// ---------------------------------------------------------------------------

TEST_F(QeltTool, DemoSucceedsOnAFreshBay) {
  // The demo goes through many commands in one run and gets twice the usual deadline.
  const RunResult r = Qelt({"demo"}, {}, {}, 240);
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("Step 1"), std::string::npos) << r.out;
  // The demo uses PINs itself, and the default user PIN must not show in what it prints.
  EXPECT_EQ(r.all().find(kUserPin), std::string::npos) << r.all();
  // A second run would change a bay that is no longer fresh: it asks first.
  EXPECT_EQ(Qelt({"demo"}).status, 2);

  // Every command a step stands for is in its JSON, in order.
  const RunResult again = Qelt({"--json", "demo", "--reset"}, {}, {}, 240);
  // Stops here on failure, since there would be no list of steps to index below.
  ASSERT_EQ(again.status, 0) << again.all();
  const nlohmann::json steps = Json(again)["steps"];
  ASSERT_FALSE(steps.empty());
  // Counted over all steps and compared as a sum with the number of steps less the last one, which
  // stands for no command.
  size_t commands = 0;
  for (const nlohmann::json &step : steps) {
    ASSERT_TRUE(step["commands"].is_array()) << step;
    commands += step["commands"].size();
  }
  // The last but one step, found from the end so that steps added earlier do not move it.
  const nlohmann::json &second = steps[steps.size() - 2];
  EXPECT_EQ(second["title"], "a second family");
  EXPECT_EQ(second["commands"].size(), 3u) << second;
  EXPECT_GE(commands, steps.size() - 1);
  EXPECT_TRUE(steps.back()["commands"].empty());
}

TEST_F(QeltTool, SimCommandsManageTheBay) {
  RunResult r = Ok({"--json", "sim", "list"});
  // An assertion, because the next lines index the first entry. A fresh bay holds a single family
  // M key in slot 1.
  ASSERT_EQ(Json(r)["keys"].size(), 1u);
  EXPECT_EQ(Json(r)["keys"][0]["family"], "M");
  EXPECT_EQ(Json(r)["keys"][0]["slot"], 1);
  Ok({"sim", "plug", "Z", "4"});
  // Slot 4 was taken by the line above.
  EXPECT_EQ(Qelt({"sim", "plug", "S", "4"}).status, 2);
  // Slot 2 is free, so the unknown family is what gets refused.
  EXPECT_EQ(Qelt({"sim", "plug", "Q", "2"}).status, 2);
  EXPECT_EQ(Qelt({"sim", "unplug", "6"}).status, 2);
  Ok({"sim", "unplug", "1"});
  // With slot 1 empty the status has to come from the key in slot 4.
  EXPECT_EQ(Json(Ok({"--json", "status"}))["family"], "Z");
  // The reset drops the Z key as well and brings back the family M key of a fresh bay.
  Ok({"sim", "reset"});
  EXPECT_EQ(Json(Ok({"--json", "status"}))["family"], "M");
}

// A damaged bay is named as the reason no key is found, with the way out.
TEST_F(QeltTool, ADamagedBayIsTheReasonGivenAndResetMendsIt) {
  // Two kinds strike bay.json, by spoiling or removing it, and two strike the file of a single
  // key, once with broken JSON and once with JSON that parses.
  enum class Damage { kRegistry, kKeyFile, kKeyFileParsesButIsNoCard, kRegistryLost };
  for (const Damage damage : {Damage::kRegistry, Damage::kKeyFile,
                              Damage::kKeyFileParsesButIsNoCard, Damage::kRegistryLost}) {
    SCOPED_TRACE(static_cast<int>(damage));
    // Also mends what the pass before has damaged, so each reset after the first is itself part of
    // the test.
    Ok({"sim", "reset"});
    // Read anew in each pass, after the reset, because the name of the key's file is built from
    // it.
    const std::string id = Json(Ok({"--json", "sim", "list"}))["keys"][0]["id"];
    const bool registry = damage == Damage::kRegistry || damage == Damage::kRegistryLost;
    const fs::path damaged = registry ? bay_ / "bay.json" : bay_ / "keys" / (id + ".json");
    if (damage == Damage::kRegistryLost) {
      fs::remove(damaged);
    } else if (damage == Damage::kKeyFileParsesButIsNoCard) {
      nlohmann::json state = nlohmann::json::parse(ReadText(damaged));
      // The file stays valid JSON with its fields in place, but 9 is more than the 3 tries of a
      // fresh key. It is noticed only if the values are checked after parsing.
      state["userPin"]["triesLeft"] = 9;
      std::ofstream(damaged, std::ios::trunc) << state.dump();
    } else {
      std::ofstream(damaged, std::ios::trunc) << "{ not json";
    }

    const RunResult status = Qelt({"status"});
    EXPECT_EQ(status.status, 3) << status.all();
    // The full path must be named, so the message shows which of the files is at fault.
    EXPECT_NE(status.err.find("cannot be read: " + damaged.string()), std::string::npos)
        << status.err;
    EXPECT_NE(status.err.find("qelt sim reset"), std::string::npos) << status.err;
    // Listing is tried only where the registry itself is damaged. It then fails with exit 2, while
    // the status above treats the same damage as no key found.
    if (registry) {
      const RunResult list = Qelt({"sim", "list"});
      EXPECT_EQ(list.status, 2) << list.all();
      EXPECT_EQ(list.out, "") << "nothing half-listed";
    }
  }
  Ok({"sim", "reset"});
  EXPECT_EQ(Json(Ok({"--json", "status"}))["family"], "M");
}

// A bay another user may write is no damage a reset mends (it refuses the
// directories too): the tool says so once, with the command that does, and
// nothing below it speaks.
TEST_F(QeltTool, ABayOthersMayWriteGetsOneMessageWithTheCommandThatFixesIt) {
  // SetUp names the bay but does not create it. These commands leave it on disk, with its key
  // file, before the modes are changed.
  Ok({"sim", "reset"});
  const std::string id = Json(Ok({"--json", "sim", "list"}))["keys"][0]["id"];
  // One path at a time is opened up and put right again before the next, so the single message
  // expected can only be about that one.
  for (const fs::path &spoiled : {bay_, bay_ / "keys", bay_ / "keys" / (id + ".json")}) {
    SCOPED_TRACE(spoiled.string());
    // Directories keep their execute bits so that they can still be entered. Unlike the mode of a
    // new file, chmod is not narrowed by the mask.
    ASSERT_EQ(chmod(spoiled.c_str(), fs::is_directory(spoiled) ? 0777 : 0666), 0);
    // The path is in single quotes, so the command can be pasted into a shell as it is printed.
    const std::string fix = "chmod go-w '" + spoiled.string() + "'";
    const RunResult status = Qelt({"status"});
    EXPECT_EQ(status.status, 3) << status.all();
    // One line end means one message: no second complaint follows from the layers that found no
    // key.
    EXPECT_EQ(std::count(status.err.begin(), status.err.end(), '\n'), 1) << status.err;
    EXPECT_NE(status.err.find(spoiled.string() + ": writable by other users"), std::string::npos)
        << status.err;
    EXPECT_NE(status.err.find(fix), std::string::npos) << status.err;
    EXPECT_EQ(status.err.find("qelt sim reset"), std::string::npos) << status.err;
    // A reset would forget a key file unread; a directory it refuses.
    if (fs::is_directory(spoiled)) {
      const RunResult reset = Qelt({"sim", "reset"});
      EXPECT_EQ(reset.status, 2) << reset.all();
      EXPECT_NE(reset.err.find(fix), std::string::npos) << reset.err;
    }
    // Runs the very command the tool advises, which shows that it works as well as reads well. If
    // it failed, later passes would meet two spoiled paths, so the test stops.
    ASSERT_EQ(system(fix.c_str()), 0);
    EXPECT_EQ(Json(Ok({"--json", "status"}))["family"], "M");
  }
}

// The changed PIN is the mark of the key's state: a new family M key in its place would still have
// the default one.
TEST_F(QeltTool, AKeyTakenOutComesBackAsItWasLeft) {
  Ok({"pin", "change", "--pin-stdin"}, Lines({kUserPin, "111222"}));
  const std::string id = Json(Ok({"--json", "sim", "list"}))["keys"][0]["id"];
  Ok({"sim", "unplug", "1"});
  // The key moves from one list to the other and keeps its identifier, which is what replug needs.
  const nlohmann::json listed = Json(Ok({"--json", "sim", "list"}));
  EXPECT_TRUE(listed["keys"].empty());
  ASSERT_EQ(listed["unplugged"].size(), 1u);
  EXPECT_EQ(listed["unplugged"][0]["id"], id);
  // Occupies slot 2, so that the attempt to put the first key there is refused.
  Ok({"sim", "plug", "S", "2"});

  EXPECT_EQ(Qelt({"sim", "replug", "no-such-key", "3"}).status, 2);
  EXPECT_EQ(Qelt({"sim", "replug", id, "2"}).status, 2) << "slot taken";
  EXPECT_EQ(Qelt({"sim", "replug", id, "9"}).status, 2);
  EXPECT_EQ(Json(Ok({"--json", "sim", "replug", id, "1"}))["key"]["slot"], 1);
  // The key went back into slot 1 just above, and the same identifier cannot be plugged a second
  // time though slot 3 is free.
  EXPECT_EQ(Qelt({"sim", "replug", id, "3"}).status, 2) << "already plugged";
  EXPECT_EQ(Json(Ok({"--json", "status"}))["family"], "M");
  // The PIN set before the key was taken out, so its state came back with it.
  Ok({"pin", "verify", "--pin-stdin"}, Lines({"111222"}));
}

// ---------------------------------------------------------------------------
// Signatures and random bytes are hex unless -o names a file for the raw
// bytes or --form asks for them; -o - is the same as no -o, and an empty
// name is refused, never taken for standard output.

TEST_F(QeltTool, SignAndRandomPrintHexUnlessAskedForRawBytes) {
  Ok({"key", "gen", "--bits", "1024", "--pin-stdin"}, Lines({kUserPin}));
  // The common part; each case appends its own options to a copy.
  const std::vector<std::string> sign = {"sign", "--digest", std::string(64, 'd'), "--pin-stdin"};
  struct Case {
    std::vector<std::string> extra;
    size_t bytes;  // of standard output; 0: refused with exit 2
  };
  // A 1024-bit key signs in 128 bytes: as hex 256 digits and a line end, 257 in all, and raw
  // exactly 128 with nothing added.
  const std::vector<Case> signCases = {
      {{}, 2 * 128 + 1}, {{"-o", "-"}, 2 * 128 + 1}, {{"-o", "-", "--form", "raw"}, 128},
      {{"-o", ""}, 0},   {{"--output="}, 0},
  };
  for (const Case &c : signCases) {
    std::vector<std::string> args = sign;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(Join(args));
    const RunResult r = Qelt(args, Lines({kUserPin}));
    if (c.bytes == 0) {
      EXPECT_EQ(r.status, 2) << r.all();
      EXPECT_NE(r.err.find("empty"), std::string::npos) << r.err;
      // The refusal must come before any output, or a caller reading the pipe would take a
      // signature from a failed run.
      EXPECT_TRUE(r.out.empty()) << r.out;
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(r.out.size(), c.bytes) << r.out;
  }
  const RunResult hex = Ok(sign, Lines({kUserPin}));
  // The length alone would not show the digits to be lower case; this finds any other character.
  EXPECT_EQ(hex.out.find_first_not_of("0123456789abcdef\n"), std::string::npos) << hex.out;

  // Family M has no "random", so a family S key takes over. It is plugged into a free slot, and
  // the M key goes after it.
  Ok({"sim", "plug", "S", "2"});
  Ok({"sim", "unplug", "1"});
  // Eight bytes are 16 digits and a line end, 17 in all. The raw form below has no line end and is
  // 8.
  EXPECT_EQ(Ok({"random", "8"}).out.size(), 2 * 8 + 1);
  EXPECT_EQ(Ok({"random", "8", "-o", "-"}).out.size(), 2 * 8 + 1);
  EXPECT_EQ(Ok({"random", "8", "-o", "-", "--form", "raw"}).out.size(), 8u);
  // Every command's -o refuses the empty name.
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"random", "8", "-o", ""},
                                             {"key", "pubkey", "-o", ""},
                                             {"cert", "read", "-o", ""},
                                             {"encrypt", "-o", ""},
                                             {"decrypt", "-o", "", "--pin-stdin"}}) {
    SCOPED_TRACE(Join(args));
    // The family S key is new and has no certificate, so reading one would exit 1. Exit 2 shows
    // that the empty name is refused before the key is asked.
    const RunResult r = Qelt(args, "");
    EXPECT_EQ(r.status, 2) << r.all();
    EXPECT_NE(r.err.find("empty name"), std::string::npos) << r.err;
  }
}

}  // namespace
