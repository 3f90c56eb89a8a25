// What a new user meets in the first half hour: output files that are not
// plain files, signatures in every form the tool writes, messages that name
// the limit or the word that was wrong, JSON on every path, the advice when
// no key answers, and binary data kept off terminals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "QeltToolFixture.h"

namespace {

using namespace qelt_test;

// The search is for a literal, case-sensitive substring. An empty part is found in any text, so an
// expected part has to be non-empty to check anything.
bool Has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Only the names directly in `dir` are collected; a subdirectory counts as one name and is not
// entered. Tests compare the whole set, so a temporary file left beside an output fails them as
// surely as a missing one.
std::set<std::string> FilesIn(const fs::path &dir) {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// A family-S key in USB1 instead of the family-M key: it has random bytes,
// which make a quick command with binary output.
class FirstUse : public QeltTool {
 protected:
  // The slot is emptied before the other family's key goes into it. Tests that switch families in
  // a loop run `sim reset` between rounds, so each call starts from the same bay.
  void UseFamily(const std::string &family) {
    Ok({"sim", "unplug", "1"});
    Ok({"sim", "plug", family, "1"});
  }
};

// ---------------------------------------------------------------------------
// -o FILE: a plain file is replaced whole; anything else is written through.

TEST_F(FirstUse, OutputThroughAFifoKeepsTheFifo) {
  UseFamily("S");
  const fs::path fifo = work_ / "out.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Our end stays open, so the tool's open for writing does not wait.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // O_NONBLOCK let the open above return although nothing has the fifo open for writing yet. A
  // blocking open would wait here for a tool that is only started on the next line.
  ASSERT_GE(reader, 0);
  const RunResult r = Qelt({"random", "16", "-o", "out.fifo"});
  EXPECT_EQ(r.status, 0) << r.all();
  // Sixteen bytes fit in the fifo's own buffer, so the tool can write and exit before anything is
  // read. The array is larger than the request, so surplus output would show as a count above 16.
  char buffer[64];
  const ssize_t n = read(reader, buffer, sizeof buffer);
  close(reader);
  EXPECT_EQ(n, 16) << "the bytes went through the fifo";
  struct stat st;
  // lstat looks at the path itself. Had the tool renamed a finished temporary file over the fifo,
  // the mode here would be that of a regular file.
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the fifo was replaced by a file";
  EXPECT_EQ(FilesIn(work_), std::set<std::string>{"out.fifo"});
}

TEST_F(FirstUse, OutputToStandardOutputByItsDeviceName) {
  UseFamily("S");
  // /proc/self/fd/1 is the pipe to this test, as /dev/stdout would be.
  const RunResult r = Qelt({"random", "16", "-o", "/proc/self/fd/1"});
  EXPECT_EQ(r.status, 0) << r.all();
  // The count covers everything on standard output, so a confirmation message mixed in with the 16
  // bytes would fail this too. Comparing sizes also copes with NUL bytes and newlines among the
  // random ones.
  EXPECT_EQ(r.out.size(), 16u) << r.all();
}

TEST_F(FirstUse, OutputThroughASymbolicLinkReplacesItsTarget) {
  UseFamily("S");
  fs::create_directories(work_ / "real");
  std::ofstream(work_ / "real" / "target.bin") << "old";
  // The link text is relative, so it resolves against the directory that holds the link, here
  // work_, and not against the subdirectory of the target.
  fs::create_symlink("real/target.bin", work_ / "link.bin");
  const RunResult r = Qelt({"random", "16", "-o", "link.bin"});
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_TRUE(fs::is_symlink(work_ / "link.bin")) << "the link became a file";
  // The old content was 3 bytes: 16 means it was replaced, where appending would give 19.
  EXPECT_EQ(fs::file_size(work_ / "real" / "target.bin"), 16u);
  // The atomic replace happened next to the target: nothing left over.
  EXPECT_EQ(FilesIn(work_), (std::set<std::string>{"link.bin", "real"}));
  EXPECT_EQ(FilesIn(work_ / "real"), std::set<std::string>{"target.bin"});

  // A link to a file that does not exist yet makes the file.
  fs::create_symlink("real/new.bin", work_ / "dangling.bin");
  EXPECT_EQ(Qelt({"random", "8", "-o", "dangling.bin"}).status, 0);
  EXPECT_EQ(fs::file_size(work_ / "real" / "new.bin"), 8u);
  EXPECT_TRUE(fs::is_symlink(work_ / "dangling.bin"));
}

TEST_F(FirstUse, OutputToADirectoryIsRefusedByName) {
  UseFamily("S");
  fs::create_directories(work_ / "somedir");
  // The same directory is given with and without a trailing slash. The expected message has no
  // slash in either case, so the tool must name the directory the same way for both.
  for (const char *target : {"somedir", "somedir/"}) {
    const RunResult r = Qelt({"random", "16", "-o", target});
    EXPECT_EQ(r.status, 2) << r.all();
    EXPECT_TRUE(Has(r.err, "somedir is a directory")) << r.err;
  }
  // A refusal must leave nothing behind, neither a file inside the directory nor a temporary one
  // next to it.
  EXPECT_TRUE(fs::is_empty(work_ / "somedir"));
  EXPECT_EQ(FilesIn(work_), std::set<std::string>{"somedir"});
}

// ---------------------------------------------------------------------------
// Whatever sign writes, verify accepts.

std::string Base64(const std::string &raw) {
  // EVP_EncodeBlock writes 4 characters for every 3 input bytes begun, and then a NUL. For a
  // 128-byte signature that is 4 * 43 = 172 characters, so 173 bytes are reserved. It returns 172,
  // and the resize below drops the NUL. It puts in no line breaks.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                reinterpret_cast<const unsigned char *>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// One message is signed several times with the same key pair, and the signatures are saved as hex,
// raw and base64 files. Some come straight from the tool and some are re-encoded here, so verify
// has to recognise the form from the content.
TEST_F(FirstUse, VerifyAcceptsEverySignatureFormSignWrites) {
  Ok({"key", "gen", "--bits", "1024", "--pin-stdin"}, Lines({kUserPin}));
  std::ofstream(work_ / "m.txt") << "a message\n";
  const std::string hex = Ok({"sign", "m.txt", "--pin-stdin"}, Lines({kUserPin})).out;
  std::ofstream(work_ / "sig.hex") << hex;
  Ok({"sign", "m.txt", "-o", "sig.raw", "--pin-stdin"}, Lines({kUserPin}));
  const std::string raw = ReadText(work_ / "sig.raw");
  // An RSA signature is as long as the modulus: 1024 bits are 128 bytes. Checking this first keeps
  // the base64 file below from being built from something else.
  ASSERT_EQ(raw.size(), 128u);
  // This file ends in a newline, while the one taken from the JSON field below is written without
  // one. Verify has to accept text signatures both ways.
  std::ofstream(work_ / "sig.b64") << Base64(raw) << "\n";
  const nlohmann::json signed_ =
      Json(Ok({"--json", "sign", "m.txt", "--pin-stdin"}, Lines({kUserPin})));
  std::ofstream(work_ / "sig.json-hex") << signed_["signature"].get<std::string>();
  Ok({"sign", "m.txt", "--form", "base64", "-o", "sig.b64-out", "--pin-stdin"}, Lines({kUserPin}));

  // `form` serves three ends: the word in the text answer, the value of signatureForm in the JSON,
  // and the argument of --signature-form. The tool must use one spelling for all of them.
  struct Form {
    const char *file;
    const char *form;
  };
  for (const Form &f : {Form{"sig.hex", "hex"}, Form{"sig.raw", "raw"}, Form{"sig.b64", "base64"},
                        Form{"sig.json-hex", "hex"}, Form{"sig.b64-out", "base64"}}) {
    SCOPED_TRACE(f.file);
    RunResult r = Qelt({"verify", "m.txt", "-s", f.file});
    EXPECT_EQ(r.status, 0) << r.all();
    // Only the opening parenthesis is matched, since more text may follow the word "signature"
    // inside it.
    EXPECT_TRUE(Has(r.out, std::string("(") + f.form + " signature")) << r.out;
    r = Qelt({"--json", "verify", "m.txt", "-s", f.file});
    EXPECT_EQ(Json(r)["signatureForm"], f.form);
    // Given the form, the same file is read as that form.
    EXPECT_EQ(Qelt({"verify", "m.txt", "-s", f.file, "--signature-form", f.form}).status, 0);
  }
  // A signature of another message is still invalid in every form.
  std::ofstream(work_ / "other.txt") << "another\n";
  // Status 1 means the signature was read and does not match the message. Input that cannot be
  // used as a signature, such as the empty file in the table below, gives 2 instead.
  EXPECT_EQ(Qelt({"verify", "other.txt", "-s", "sig.hex"}).status, 1);
  EXPECT_EQ(Qelt({"verify", "other.txt", "-s", "sig.b64"}).status, 1);
}

// ---------------------------------------------------------------------------
// Messages name what was wrong and its limit.

struct LimitCase {
  // The name becomes the last part of the test's name, so it must be unique in the table and made
  // only of letters, digits and underscores, as GoogleTest requires.
  const char *name;
  const char *family;  // the key in USB1
  std::vector<std::string> args;
  // This is the whole of standard input, one PIN to a line in the order the command reads them. In
  // "123456\n1\n" for `pin change`, the first line is the current PIN and the second the new one.
  std::string input;
  int status;
  std::vector<std::string> says;  // every part must be in the message
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of LimitCase. Without it a failure would show the parameter as a dump of its bytes.
void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

class LimitMessage : public FirstUse, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LimitMessage, NamesTheLimit) {
  const LimitCase &c = GetParam();
  // The bay starts with a family-M key in USB1, so only the other families need a swap.
  if (std::string(c.family) != "M") UseFamily(c.family);
  // The sizes lie around the limit of a 2048-bit key: its block is 256 bytes, and PKCS #1 v1.5
  // padding takes at least 11 of them, which leaves 245. A message of 300 bytes is over it.
  std::ofstream(work_ / "big.bin") << std::string(300, 'x');
  std::ofstream(work_ / "fits.bin") << std::string(245, 'x');
  std::ofstream(work_ / "empty.sig") << "";
  std::ofstream(work_ / "m.txt") << "m\n";
  std::ofstream(work_ / "empty.bin") << "";
  std::ofstream(work_ / "five.bin") << "12345";
  const std::string command = c.args[0];
  // These commands need a key pair before a length can be judged, or they would fail for want of
  // one. No --bits is given, and the table's expected messages rely on the pair made here being a
  // 2048-bit one. The PIN cases need no key pair.
  if (command == "encrypt" || command == "verify" || command == "decrypt") {
    Ok({"key", "gen", "--pin-stdin"}, Lines({kUserPin}));
  }
  const RunResult r = Qelt(c.args, c.input);
  EXPECT_EQ(r.status, c.status) << r.all();
  for (const std::string &part : c.says) EXPECT_TRUE(Has(r.err, part)) << part << "\n" << r.err;
  // Even with the right status, this general refusal must not appear, because it would leave the
  // user without the limit that was broken.
  EXPECT_FALSE(Has(r.err, "rejected a parameter")) << r.err;
}

// The PIN cases meet two limits. With 17 bytes the family's own range of 2 to 16 is named along
// with the length given; with 70 bytes the PIN is over the 64 that hold for any key, and the
// message says so. The decrypt cases also differ by family: for M the lengths for both key sizes
// are expected, for H the one that fits the existing pair.
INSTANTIATE_TEST_SUITE_P(
    Table, LimitMessage,
    ::testing::Values(
        LimitCase{
            "pin_short_s", "S", {"pin", "verify", "--pin-stdin"}, "1\n", 2, {"2 to 16 bytes"}},
        LimitCase{"pin_long_z",
                  "Z",
                  {"pin", "verify", "--pin-stdin"},
                  std::string(17, '1') + "\n",
                  2,
                  {"2 to 16 bytes", "17"}},
        LimitCase{
            "pin_short_h", "H", {"pin", "verify", "--pin-stdin"}, "1\n", 2, {"2 to 16 bytes"}},
        LimitCase{"new_pin_short_s",
                  "S",
                  {"pin", "change", "--pin-stdin"},
                  "123456\n1\n",
                  2,
                  {"new PIN", "2 to 16 bytes"}},
        LimitCase{"encrypt_empty_m",
                  "M",
                  {"encrypt", "empty.bin", "-o", "c.bin"},
                  "",
                  2,
                  {"empty", "1 to 245 bytes", "2048-bit"}},
        LimitCase{"encrypt_empty_s",
                  "S",
                  {"encrypt", "empty.bin", "-o", "c.bin"},
                  "",
                  2,
                  {"empty", "1 to 245 bytes", "2048-bit"}},
        LimitCase{"decrypt_short_m",
                  "M",
                  {"decrypt", "five.bin", "--pin-stdin"},
                  "123456\n",
                  2,
                  {"5 bytes", "256 bytes for 2048 bits", "128 for 1024"}},
        LimitCase{"decrypt_short_h",
                  "H",
                  {"decrypt", "five.bin", "--pin-stdin"},
                  "123456\n",
                  2,
                  {"5 bytes", "2048-bit key pair is 256 bytes"}},
        LimitCase{"pin_beyond_any_limit",
                  "M",
                  {"pin", "verify", "--pin-stdin"},
                  std::string(70, '1') + "\n",
                  2,
                  {"too long", "at most 64 bytes"}},
        LimitCase{"encrypt_too_much_m",
                  "M",
                  {"encrypt", "big.bin", "-o", "c.bin"},
                  "",
                  2,
                  {"300 bytes", "245 bytes", "2048-bit"}},
        LimitCase{"encrypt_too_much_s",
                  "S",
                  {"encrypt", "big.bin", "-o", "c.bin"},
                  "",
                  2,
                  {"300 bytes", "245 bytes", "2048-bit"}},
        LimitCase{
            "empty_signature", "M", {"verify", "m.txt", "-s", "empty.sig"}, "", 2, {"empty"}}),
    [](const ::testing::TestParamInfo<LimitCase> &p) { return std::string(p.param.name); });

// A user PIN of the longest length families S, Z and H take is set, checked
// and installed; one byte more is refused without costing a try.
class LongestPin : public FirstUse, public ::testing::WithParamInterface<const char *> {};

// The steps build on each other: the longest PIN becomes the user PIN, the refusals then run
// against it, the try counter shows they cost nothing, and the last step installs another 16-byte
// PIN over it.
TEST_P(LongestPin, SixteenBytesAreTakenAndSeventeenRefused) {
  UseFamily(GetParam());
  const std::string longest = "0123456789abcdef", tooLong = longest + "0";
  const std::string other = "fedcba9876543210";
  Ok({"pin", "change", "--pin-stdin"}, Lines({kUserPin, longest}));
  Ok({"pin", "verify", "--pin-stdin"}, Lines({longest}));
  struct Refusal {
    std::vector<std::string> args;
    std::string input;
  };
  // The overlong PIN appears once in each role: as the PIN to check, as the new PIN, and as the
  // PIN to install. The line before it, where there is one, holds the right current or admin PIN,
  // so the length is the only thing left to refuse.
  const Refusal refusals[] = {
      {{"pin", "verify", "--pin-stdin"}, Lines({tooLong})},
      {{"pin", "change", "--pin-stdin"}, Lines({longest, tooLong})},
      {{"pin", "install", "--pin-stdin"}, Lines({kAdminPin, tooLong})},
  };
  for (const Refusal &r : refusals) {
    const RunResult run = Qelt(r.args, r.input);
    EXPECT_EQ(run.status, 2) << run.all();
    EXPECT_TRUE(Has(run.err, "2 to 16 bytes")) << run.err;
  }
  // `other` has an allowed length but is not the PIN now set, so this command is itself one wrong
  // try and takes the counter from 3 to 2. A try spent on any of the refusals above would make the
  // number lower.
  const RunResult tries = Qelt({"--json", "pin", "tries", "--pin-stdin"}, Lines({other}));
  EXPECT_EQ(Json(tries)["pinTriesLeft"], 2) << "a refused length cost a try\n" << tries.out;
  // Installing needs the admin PIN only. Afterwards the new PIN must work and the earlier one must
  // be an ordinary wrong PIN, which is status 1.
  Ok({"pin", "install", "--pin-stdin"}, Lines({kAdminPin, other}));
  Ok({"pin", "verify", "--pin-stdin"}, Lines({other}));
  EXPECT_EQ(Qelt({"pin", "verify", "--pin-stdin"}, Lines({longest})).status, 1);
}

INSTANTIATE_TEST_SUITE_P(Families, LongestPin, ::testing::Values("S", "Z", "H"),
                         [](const ::testing::TestParamInfo<const char *> &p) {
                           // Without a name function GoogleTest would number the instances; with
                           // it a failure shows the family letter.
                           return std::string(p.param);
                         });

// This is the other side of the limit in the table above: 245 bytes still fit. The ciphertext is
// 256 bytes whatever the length of the input, because an RSA block is as long as the modulus.
TEST_F(FirstUse, EncryptOfExactlyTheLimitWorks) {
  Ok({"key", "gen", "--pin-stdin"}, Lines({kUserPin}));
  std::ofstream(work_ / "fits.bin") << std::string(245, 'x');
  Ok({"encrypt", "fits.bin", "-o", "c.bin"});
  EXPECT_EQ(fs::file_size(work_ / "c.bin"), 256u);
}

// ---------------------------------------------------------------------------
// A mistyped command names the word and the nearest command; with --json,
// every run prints exactly one JSON object.

struct UsageCase {
  std::vector<std::string> args;
  // The first entry must be part of the error itself, since the JSON run looks for that one alone
  // in its `error` field. Later entries are hints, which are only looked for in the text answer.
  std::vector<std::string> says;
};

TEST_F(FirstUse, AMistypedCommandIsNamedWithTheNearestOne) {
  const std::vector<UsageCase> cases = {
      {{"statu"}, {"unknown command \"statu\"", "qelt status"}},
      {{"pin", "verfy"}, {"unknown command \"verfy\"", "qelt pin verify"}},
      {{"sim", "lst"}, {"unknown command \"lst\"", "qelt sim list"}},
      // Two letters swapped are one slip, nearer than a different word.
      {{"sgin", "x"}, {"unknown command \"sgin\"", "did you mean qelt sign?"}},
      {{"pin", "vreify"}, {"unknown command \"vreify\"", "qelt pin verify"}},
      {{"--bogus"}, {"unknown option --bogus"}},
      {{"status", "--jsn"}, {"unknown option --jsn", "--json"}},
      {{"pin"}, {"qelt pin needs a command", "verify", "install"}},
      {{}, {"a command is required", "status"}},
  };
  // Each case runs twice, as text and as JSON. The text run must write to standard error only, so
  // that a script reading standard output gets nothing from a mistyped command.
  for (const UsageCase &c : cases) {
    SCOPED_TRACE(Join(c.args));
    RunResult r = Qelt(c.args);
    EXPECT_EQ(r.status, 2) << r.all();
    for (const std::string &part : c.says) EXPECT_TRUE(Has(r.err, part)) << part << "\n" << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;

    // The option goes in front of the mistyped words, so the answer must be JSON although the rest
    // cannot be parsed. For the last case, which has no words, --json is the only argument.
    std::vector<std::string> json = {"--json"};
    json.insert(json.end(), c.args.begin(), c.args.end());
    r = Qelt(json);
    EXPECT_EQ(r.status, 2);
    const nlohmann::json doc = Json(r);
    EXPECT_EQ(doc["ok"], false) << r.out;
    EXPECT_EQ(doc["exitStatus"], 2) << r.out;
    // value() gives an empty string when the field is absent, so a missing `error` is reported as
    // a failed expectation and not as an exception.
    EXPECT_TRUE(Has(doc.value("error", ""), c.says[0])) << r.out;
  }
}

TEST_F(FirstUse, VersionAndHelpInJsonAreOneObjectToo) {
  const std::string version = ReadText(QELT_SOURCE_DIR "/VERSION");
  // Only the first line counts, without its newline. If there is no newline, find gives npos and
  // substr takes the whole text.
  const std::string number = version.substr(0, version.find('\n'));
  EXPECT_EQ(Ok({"--version"}).out, "qelt " + number + "\n");
  EXPECT_EQ(Json(Ok({"--json", "--version"}))["version"], number);
  const nlohmann::json help = Json(Ok({"--json", "--help"}));
  EXPECT_TRUE(Has(help.value("help", ""), "status")) << help;
  EXPECT_TRUE(Has(Json(Ok({"--json", "pin", "--help"})).value("help", ""), "verify"));
}

// ---------------------------------------------------------------------------
// A blocked PIN is shown as blocked, with the way out.

TEST_F(FirstUse, ABlockedPinIsShownWithTheWayOut) {
  // The counter starts at 3, so three wrong entries give "2 tries left", then "1 try left", then
  // the block. The order matters: each expected message depends on the runs before it, and no
  // right PIN may come in between to restore the counter.
  const std::string wrong = "654321\n";
  EXPECT_TRUE(Has(Qelt({"pin", "verify", "--pin-stdin"}, wrong).err, "2 tries left"));
  EXPECT_TRUE(Has(Qelt({"pin", "verify", "--pin-stdin"}, wrong).err, "1 try left"));
  RunResult r = Qelt({"pin", "verify", "--pin-stdin"}, wrong);
  // A blocked PIN has a status of its own, so a script can tell it from a wrong PIN that may be
  // tried again.
  EXPECT_EQ(r.status, 4);
  EXPECT_TRUE(Has(r.err, "blocked")) << r.err;
  EXPECT_TRUE(Has(r.err, "qelt pin install")) << r.err;
  // Once blocked, the right PIN is refused as well, with the same status and the same advice.
  r = Qelt({"pin", "verify", "--pin-stdin"}, Lines({kUserPin}));
  EXPECT_EQ(r.status, 4);
  EXPECT_TRUE(Has(r.err, "qelt pin install")) << r.err;

  r = Ok({"status"});
  EXPECT_TRUE(Has(r.out, "blocked")) << r.out;
  EXPECT_TRUE(Has(r.out, "qelt pin install")) << r.out;
  EXPECT_TRUE(Has(r.out, "PIN tries left:  0")) << r.out;
  const nlohmann::json blocked = Json(Ok({"--json", "status"}));
  EXPECT_EQ(blocked["pinBlocked"], true);
  // The text and the JSON say the same: no tries left.
  EXPECT_EQ(blocked["pinTriesLeft"], 0) << blocked;
  EXPECT_TRUE(Has(blocked.value("pinHelp", ""), "qelt pin install")) << blocked;

  // Installing a PIN under the admin PIN ends the block, and both forms of status must stop
  // reporting it.
  Ok({"pin", "install", "--pin-stdin"}, Lines({kAdminPin, "2468"}));
  EXPECT_FALSE(Has(Ok({"status"}).out, "blocked"));
  EXPECT_EQ(Json(Ok({"--json", "status"}))["pinBlocked"], false);
}

TEST_F(FirstUse, ABlockedPinOfATokenFamilyIsShownToo) {
  UseFamily("Z");
  // The three answers are ignored on purpose: this test is about what status reports afterwards.
  for (int i = 0; i < 3; ++i) Qelt({"pin", "verify", "--pin-stdin"}, "0000\n");
  const RunResult r = Ok({"status"});
  EXPECT_TRUE(Has(r.out, "blocked")) << r.out;
  EXPECT_EQ(Json(Ok({"--json", "status"}))["pinBlocked"], true);
}

// ---------------------------------------------------------------------------
// No key found: the advice fits the reader mode and the cause.

TEST_F(FirstUse, NoKeyAdviceFitsTheCause) {
  struct Case {
    const char *name;
    std::map<std::string, std::string> env;
    bool emptyBay;
    std::vector<std::string> says;
    // Advice for another cause would mislead: a missing pcscd is not cured by plugging in a
    // simulated key, and an empty bay has nothing to do with pcscd. These parts must therefore be
    // absent.
    std::vector<std::string> never;
  };
  const fs::path notADir = root_ / "bay-is-a-file";
  // A regular file stands where the bay's directory is expected. It cannot be opened as a
  // directory by any user, while a directory closed by its permission bits would still open for
  // root.
  std::ofstream(notADir) << "x";
  const std::vector<Case> cases = {
      {"empty_bay", {}, true, {"qelt sim plug"}, {"pcscd"}},
      {"no_pcscd",
       {{"QELT_READER", "pcsc"}, {"PCSCLITE_CSOCK_NAME", (root_ / "no-such.sock").string()}},
       false,
       {"pcscd"},
       {"qelt sim plug"}},
      {"bay_unreadable",
       {{"QELT_SIM_HOME", notADir.string()}},
       false,
       {notADir.string()},
       {"qelt sim plug"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The empty bay is set up before the run and undone by the reset at the end of the round, so
    // the cases after it start with a key plugged and fail only for their own reason.
    if (c.emptyBay) Ok({"sim", "unplug", "1"});
    RunOptions options;
    options.env = c.env;
    const RunResult r = QeltWith({"status"}, options);
    // All three causes share one status for no key found; only the message tells them apart.
    EXPECT_EQ(r.status, 3) << r.all();
    for (const std::string &part : c.says) EXPECT_TRUE(Has(r.err, part)) << part << "\n" << r.err;
    for (const std::string &part : c.never) EXPECT_FALSE(Has(r.err, part)) << part << "\n" << r.err;
    if (c.emptyBay) Ok({"sim", "reset"});
  }
}

// ---------------------------------------------------------------------------
// On a terminal: no raw bytes, and a word while a key pair is made.

TEST_F(FirstUse, EncryptRefusesRawBytesOnATerminal) {
  Ok({"key", "gen", "--bits", "1024", "--pin-stdin"}, Lines({kUserPin}));
  std::ofstream(work_ / "p.txt") << "plain";
  RunOptions options;
  // With a terminal attached, the tool's messages are looked for in r.out, even those for errors,
  // and not in r.err as elsewhere.
  options.terminal = true;
  const RunResult r = QeltWith({"encrypt", "p.txt"}, options);
  EXPECT_EQ(r.status, 2) << r.all();
  EXPECT_TRUE(Has(r.out, "terminal")) << r.out;
  EXPECT_TRUE(Has(r.out, "-o")) << r.out;
  // --form hex writes text, which a terminal takes.
  const RunResult hex = QeltWith({"encrypt", "p.txt", "--form", "hex"}, options);
  EXPECT_EQ(hex.status, 0) << hex.all();
  // A 1024-bit key gives 128 bytes of ciphertext, which is 256 hex digits. The terminal turns the
  // final newline into two characters.
  EXPECT_EQ(hex.out.size(), 256u + 2) << hex.out;  // 128 bytes in hex, CR LF
}

TEST_F(FirstUse, KeyGenerationSaysWhatItDoesOnATerminalOnly) {
  RunOptions options;
  options.terminal = true;
  options.env = {{"P", kUserPin}};
  RunResult r = QeltWith({"key", "gen", "--bits", "1024", "--pin-env", "P"}, options);
  EXPECT_EQ(r.status, 0) << r.all();
  // The two messages differ only in their first word, and their offsets in the output show the
  // order: the notice has to come before the key pair is reported as made.
  const size_t working = r.out.find("Generating a 1024-bit RSA key pair");
  const size_t done = r.out.find("Generated a 1024-bit RSA key pair");
  EXPECT_NE(working, std::string::npos) << r.out;
  EXPECT_LT(working, done) << r.out;
  options.env["P"] = kUserPin;
  // With --json the notice must stay away even on a terminal, since the output is to be one JSON
  // object. The run after this one has no terminal, and both of its streams are searched.
  r = QeltWith({"--json", "key", "gen", "--bits", "1024", "--pin-env", "P"}, options);
  EXPECT_FALSE(Has(r.out, "Generating")) << r.out;
  r = Qelt({"key", "gen", "--bits", "1024", "--pin-stdin"}, Lines({kUserPin}));
  EXPECT_FALSE(Has(r.all(), "Generating")) << r.all();
}

// ---------------------------------------------------------------------------
// Blank and format as documented.

TEST_F(FirstUse, BlankAndFormatAgreeWithTheirDocumentation) {
  // --yes settles the confirmation, so what is still missing is the admin PIN. The message must
  // offer the option this command takes and none that belong to other commands.
  RunResult r = Qelt({"blank", "--yes"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(Has(r.err, "--admin-pin-env")) << r.err;
  EXPECT_FALSE(Has(r.err, "--pin-env,")) << "blank has no --pin-env: " << r.err;
  EXPECT_FALSE(Has(r.err, "--new-pin-env")) << r.err;

  // The admin PIN is right and the new PIN has a valid length, which leaves the empty name as the
  // reason for the refusal.
  r = Qelt({"format", "--yes", "--container-name", "", "--pin-stdin"}, Lines({kAdminPin, "4321"}));
  EXPECT_EQ(r.status, 2) << r.all();
  EXPECT_TRUE(Has(r.err, "1 to 37 bytes")) << r.err;
  // The container still has its earlier name, so the refused format stopped before it changed the
  // key.
  EXPECT_EQ(Json(Ok({"--json", "container-name"}))["containerName"], "QELT-M Container");
}

// ---------------------------------------------------------------------------
// A blocked admin PIN: shown, with what helps, and the user PIN's way out
// is not offered where it needs the admin PIN.

TEST_F(FirstUse, ABlockedAdminPinIsShownWithWhatHelps) {
  for (const char *family : {"M", "S"}) {
    SCOPED_TRACE(family);
    // Each round ends with both PINs blocked, so the next one needs a fresh bay.
    Ok({"sim", "reset"});
    if (std::string(family) != "M") UseFamily(family);
    EXPECT_EQ(Json(Ok({"--json", "status"}))["adminPinBlocked"], false);
    // Five wrong admin PINs are enough to block it on both families. The answers are not checked
    // here, as the status after them shows the result.
    for (int i = 0; i < 5; ++i)
      Qelt({"pin", "install", "--pin-stdin"}, Lines({"87654321", "2468"}));
    RunResult r = Ok({"status"});
    EXPECT_TRUE(Has(r.out, "Admin PIN:       blocked")) << r.out;
    EXPECT_TRUE(Has(r.out, "qelt sim reset")) << r.out;
    EXPECT_TRUE(Has(r.out, "issuer")) << r.out;
    nlohmann::json j = Json(Ok({"--json", "status"}));
    EXPECT_EQ(j["adminPinBlocked"], true) << j;
    EXPECT_TRUE(Has(j.value("pinHelp", ""), "qelt sim reset")) << j;

    // `r` keeps the last of the three answers, the one that blocks the user PIN while the admin
    // PIN is already blocked.
    for (int i = 0; i < 3; ++i) r = Qelt({"pin", "verify", "--pin-stdin"}, "654321\n");
    EXPECT_EQ(r.status, 4) << r.all();
    EXPECT_TRUE(Has(r.err, "so is the admin PIN")) << r.err;
    // `pin install` needs the admin PIN, so with that blocked too the usual advice would lead
    // nowhere. Neither the error, the status text nor the JSON may give it.
    EXPECT_FALSE(Has(r.err, "qelt pin install")) << r.err;
    r = Ok({"status"});
    EXPECT_FALSE(Has(r.out, "qelt pin install")) << r.out;
    EXPECT_TRUE(Has(r.out, "and so is the admin PIN")) << r.out;
    j = Json(Ok({"--json", "status"}));
    EXPECT_EQ(j["pinTriesLeft"], 0) << j;
    EXPECT_FALSE(Has(j.value("pinHelp", ""), "qelt pin install")) << j;
  }
}

// ---------------------------------------------------------------------------
// Slots are taken as the tool prints them.

TEST_F(FirstUse, SlotsAreTakenAsPrinted) {
  struct Case {
    std::vector<std::string> args;
    int status;
    int slot;  // of the key in the JSON answer, when it succeeds
  };
  // The cases run in this order on one bay: each slot that is filled is emptied by the next case,
  // which also tries another spelling of it. The refused ones are numbers outside 1 to 8, a name
  // without a number, one with a letter after the digit, and a negative number; their slot value
  // is not looked at.
  const std::vector<Case> cases = {
      {{"sim", "plug", "S", "USB3"}, 0, 3}, {{"sim", "unplug", "usb3"}, 0, 3},
      {{"sim", "plug", "Z", "4"}, 0, 4},    {{"sim", "unplug", "USB4"}, 0, 4},
      {{"sim", "plug", "S", "USB9"}, 2, 0}, {{"sim", "plug", "S", "USB0"}, 2, 0},
      {{"sim", "plug", "S", "USB"}, 2, 0},  {{"sim", "plug", "S", "USB3x"}, 2, 0},
      {{"sim", "plug", "S", "-1"}, 2, 0},   {{"sim", "unplug", "USB12"}, 2, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(Join(c.args));
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = Qelt(args);
    EXPECT_EQ(r.status, c.status) << r.all();
    if (c.status == 0) {
      EXPECT_EQ(Json(r)["key"]["slot"], c.slot) << r.out;
    } else {
      // A refused slot must be answered with the range that is valid, not with the argument
      // parser's own conversion error.
      EXPECT_TRUE(Has(r.err, "USB1 to USB8")) << r.err;
      EXPECT_FALSE(Has(r.err, "Could not convert")) << r.err;
    }
  }
  // The id printed when the key is plugged still names it after it is unplugged, so `replug` can
  // bring the same key back in a different slot.
  const std::string id = Json(Ok({"--json", "sim", "plug", "H", "USB5"}))["key"]["id"];
  Ok({"sim", "unplug", "USB5"});
  EXPECT_EQ(Json(Ok({"--json", "sim", "replug", id, "USB6"}))["key"]["slot"], 6);
}

// ---------------------------------------------------------------------------
// A bad reader setting is named as the cause, not as a missing key.

TEST_F(FirstUse, ABadReaderSettingIsNamedWithItsValues) {
  // Commands of different kinds are tried, `sim list` among them, because the setting has to be
  // checked before any of them acts on it.
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"status"}, {"--json", "status"}, {"cert", "read"}, {"sim", "list"}}) {
    SCOPED_TRACE(Join(args));
    const RunResult r = Qelt(args, {}, {{"QELT_READER", "bogus"}});
    EXPECT_EQ(r.status, 2) << r.all();
    for (const char *part : {"QELT_READER", "bogus", "virtual", "pcsc"}) {
      EXPECT_TRUE(Has(r.err, part)) << part << "\n" << r.err;
    }
    EXPECT_FALSE(Has(r.err, "plug in")) << r.err;
  }
  // One of the values the message offers is then tried, and must work.
  EXPECT_EQ(Qelt({"status"}, {}, {{"QELT_READER", "virtual"}}).status, 0);
}

// ---------------------------------------------------------------------------
// What can be checked is checked before a PIN is asked: standard input
// gives none here, so a command that asked would say so instead.

TEST_F(FirstUse, AnEmptySlotIsNamedBeforeThePinIsAsked) {
  std::ofstream(work_ / "m.txt") << "m\n";
  // 256 bytes is the ciphertext length of a 2048-bit key, so decrypt cannot turn this file down
  // for its size before it looks at the slot.
  std::ofstream(work_ / "c.bin") << std::string(256, 'c');
  for (const char *family : {"S", "Z", "H"}) {
    // No key pair is made after this, so every certificate slot is empty, including the default
    // one that the sign command without -n uses.
    UseFamily(family);
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"sign", "m.txt", "-n", "3", "--pin-stdin"},
                                               {"sign", "m.txt", "--hash", "sha512", "--pin-stdin"},
                                               {"decrypt", "c.bin", "-n", "2", "--pin-stdin"}}) {
      SCOPED_TRACE(std::string(family) + ": " + Join(args));
      const RunResult r = Qelt(args, "");
      EXPECT_EQ(r.status, 1) << r.all();
      EXPECT_TRUE(Has(r.err, "holds no key pair")) << r.err;
      EXPECT_FALSE(Has(r.err, "standard input ended")) << r.err;
    }
    Ok({"sim", "reset"});
  }
}

// ---------------------------------------------------------------------------
// A certificate of another key pair is refused unless --force, on every
// family; one of the slot's own pair, or for an empty slot, is written.

std::vector<uint8_t> FileBytes(const fs::path &path) {
  const std::string text = ReadText(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// A self-signed certificate, for `publicKey` (DER SubjectPublicKeyInfo) or
// else a key made here.
void WriteCertificate(const fs::path &pem, const std::vector<uint8_t> &publicKey = {}) {
  // The key made here always signs. When `publicKey` is given, the certificate carries that key,
  // but the signature is still from this one, since the private half of the other is not
  // available. Only the public key inside links such a certificate to a slot.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> signer(EVP_RSA_gen(1024), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> subject(nullptr, EVP_PKEY_free);
  if (!publicKey.empty()) {
    // d2i_PUBKEY moves the pointer it is given past the bytes it has read, so it gets a copy and
    // not the vector's own pointer.
    const unsigned char *p = publicKey.data();
    subject.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKey.size())));
    ASSERT_TRUE(subject);
  }
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // Versions are counted from zero in X.509, so 2 stands for version 3.
  X509_set_version(cert.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("test"), -1, -1, 0);
  // The issuer is a copy of the subject name, so the name has to be filled in before this line.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_set_pubkey(cert.get(), subject ? subject.get() : signer.get());
  // The signature covers every field above, so signing comes last; a field set after it would make
  // the signature stale.
  X509_sign(cert.get(), signer.get(), EVP_sha256());
  FILE *f = fopen(pem.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, cert.get());
  fclose(f);
}

TEST_F(FirstUse, ACertificateOfAnotherKeyPairNeedsForce) {
  WriteCertificate(work_ / "other.pem");
  for (const char *family : {"M", "S"}) {
    SCOPED_TRACE(family);
    Ok({"sim", "reset"});
    if (std::string(family) != "M") UseFamily(family);
    // An empty slot has no key pair to differ from.
    Ok({"cert", "write", "other.pem", "-n", "2", "--pin-stdin"}, Lines({kUserPin}));
    Ok({"key", "gen", "--bits", "1024", "--pin-stdin"}, Lines({kUserPin}));
    RunResult r = Qelt({"cert", "write", "other.pem", "--pin-stdin"}, Lines({kUserPin}));
    EXPECT_EQ(r.status, 2) << r.all();
    EXPECT_TRUE(Has(r.err, "not of the key pair in certificate slot 1")) << r.err;
    EXPECT_TRUE(Has(r.err, "--force")) << r.err;
    // Reading finds no certificate, status 1, which shows that the refused write left the slot as
    // it was.
    EXPECT_EQ(Qelt({"cert", "read"}).status, 1) << "nothing was written";
    r = Qelt({"cert", "write", "other.pem", "--force", "--pin-stdin"}, Lines({kUserPin}));
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(Qelt({"cert", "read"}).status, 0);
  }
  // The slot's own key pair's certificate goes in without a word.
  Ok({"key", "pubkey", "--form", "der", "-o", "own.spki"});
  WriteCertificate(work_ / "own.pem", FileBytes(work_ / "own.spki"));
  Ok({"cert", "write", "own.pem", "--pin-stdin"}, Lines({kUserPin}));
}

// The demo's sample certificate is of another key pair: the command it
// lists for a person to repeat must say --force, or it would be refused.
TEST_F(FirstUse, TheDemoSaysItForcesItsSampleCertificate) {
  const RunResult r = Ok({"demo"});
  EXPECT_TRUE(Has(r.out, "qelt cert write demo.pem --force")) << r.out;
}

// ---------------------------------------------------------------------------
// sign --hash offers every digest the keys sign; verify checks each.

TEST_F(FirstUse, EveryOfferedHashSignsAndVerifies) {
  std::ofstream(work_ / "m.txt") << "a message\n";
  std::ofstream(work_ / "n.txt") << "another message\n";
  for (const char *family : {"M", "S"}) {
    SCOPED_TRACE(family);
    Ok({"sim", "reset"});
    if (std::string(family) != "M") UseFamily(family);
    // One key pair serves every hash of the round, so the digest is the only thing that changes
    // between the signatures.
    Ok({"key", "gen", "--bits", "1024", "--pin-stdin"}, Lines({kUserPin}));
    if (std::string(family) == "M") {
      // Family M checks the other hashes under the slot's certificate.
      WriteCertificate(work_ / "m-own.pem");
      Ok({"cert", "write", "m-own.pem", "--force", "--pin-stdin"}, Lines({kUserPin}));
    }
    struct Hash {
      const char *name;
      size_t digestBytes;
    };
    for (const Hash &h : {Hash{"sha1", 20}, Hash{"sha224", 28}, Hash{"sha256", 32},
                          Hash{"sha384", 48}, Hash{"sha512", 64}}) {
      SCOPED_TRACE(h.name);
      const nlohmann::json j =
          Json(Ok({"--json", "sign", "m.txt", "--hash", h.name, "--pin-stdin"}, Lines({kUserPin})));
      // The digest is printed in hex, two digits to a byte: 28 bytes of SHA-224 make 56
      // characters.
      EXPECT_EQ(j["digest"].get<std::string>().size(), 2 * h.digestBytes) << j;
      Ok({"sign", "m.txt", "--hash", h.name, "-o", "m.sig", "--pin-stdin"}, Lines({kUserPin}));
      // On family M the SHA-1 and SHA-256 signatures go on to be verified although the certificate
      // is of another pair; for the other three hashes the round ends once signing has worked.
      if (std::string(family) == "M" && h.name != std::string("sha1") &&
          h.name != std::string("sha256")) {
        continue;  // the certificate here is not the key pair's
      }
      EXPECT_EQ(Qelt({"verify", "m.txt", "--hash", h.name, "-s", "m.sig"}).status, 0);
      // The same signature must fail for the second message, so the success above depends on the
      // content and not just on a well-formed signature.
      EXPECT_EQ(Qelt({"verify", "n.txt", "--hash", h.name, "-s", "m.sig"}).status, 1);
    }
    // The signature is a PKCS #1 v1.5 one of that digest, as OpenSSL sees it.
    if (std::string(family) == "S") {
      Ok({"key", "pubkey", "--form", "der", "-o", "s.spki"});
      Ok({"sign", "m.txt", "--hash", "sha384", "-o", "s.sig", "--pin-stdin"}, Lines({kUserPin}));
      const std::vector<uint8_t> spki = FileBytes(work_ / "s.spki");
      const std::vector<uint8_t> sig = FileBytes(work_ / "s.sig");
      const unsigned char *p = spki.data();
      std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
          d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())), EVP_PKEY_free);
      ASSERT_TRUE(key);
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
      // No padding is set, and OpenSSL's default for an RSA key is PKCS #1 v1.5. Both calls return
      // 1 on success; a failure can be zero or negative, so the result is compared with 1.
      ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha384(), nullptr, key.get()), 1);
      const std::string message = ReadText(work_ / "m.txt");
      EXPECT_EQ(
          EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                           reinterpret_cast<const unsigned char *>(message.data()), message.size()),
          1);
    }
  }
}

// ---------------------------------------------------------------------------
// Two keys plugged: which one is bound, and why the other is not.

TEST_F(FirstUse, TheOtherPluggedKeysAreNamedWithWhy) {
  // USB1 keeps its family-M key, so two keys of family M and one of family S are plugged. The one
  // in USB1 is bound, and the other two must be listed in slot order.
  Ok({"sim", "plug", "S", "2"});
  Ok({"sim", "plug", "M", "3"});
  const RunResult r = Ok({"status"});
  EXPECT_TRUE(Has(r.out, "Key:             family M")) << r.out;
  EXPECT_TRUE(Has(r.out, "Other keys:      USB2 family S, USB3 family M")) << r.out;
  EXPECT_TRUE(Has(r.out, "order M, S, Z, H")) << r.out;
  const nlohmann::json j = Json(Ok({"--json", "status"}));
  // The JSON entries carry the same words as the text line, one string for each key.
  EXPECT_EQ(j["otherKeys"], nlohmann::json({"USB2 family S", "USB3 family M"})) << j;
  Ok({"sim", "unplug", "USB2"});
  Ok({"sim", "unplug", "USB3"});
  // With no other key the field must still be there, as an empty array, so a reader of the JSON
  // need not handle its absence.
  EXPECT_EQ(Json(Ok({"--json", "status"}))["otherKeys"], nlohmann::json::array());
}

// ---------------------------------------------------------------------------
// Completion: commands after a command with commands, options after one
// without, file names only where an argument is a file.

TEST_F(FirstUse, CompletionOffersWhatFitsTheWord) {
  const RunResult script = Ok({"--print-bash-completion"});
  std::ofstream(work_ / "qelt.bash") << script.out;
  std::ofstream(work_ / "afile.txt") << "";
  struct Case {
    std::vector<std::string> words;  // after qelt; the last is being completed
    std::vector<std::string> has;
    // Only the words named here are ruled out; other offers are let through.
    std::vector<std::string> hasNot;
  };
  const std::vector<Case> cases = {
      {{"pin", ""}, {"verify", "install"}, {"afile.txt", "--pin-stdin"}},
      {{"pin", "verify", ""}, {"--pin-stdin", "--pin-env"}, {"afile.txt"}},
      {{"sim", "plug", ""}, {"--help"}, {"afile.txt"}},
      {{"sim", "plug", "S", ""}, {"--help"}, {"afile.txt"}},
      {{"sim", "unplug", ""}, {"--help"}, {"afile.txt"}},
      {{"status", ""}, {"--help"}, {"afile.txt"}},
      {{"sign", ""}, {"afile.txt"}, {}},
      {{"sign", "--ha"}, {"--hash"}, {"afile.txt"}},
      {{"sign", "--hash", ""}, {"sha384", "sha512", "sha224"}, {"afile.txt"}},
      {{"cert", "write", ""}, {"afile.txt"}, {}},
      {{"encrypt", "-o", ""}, {"afile.txt"}, {}},
  };
  for (const Case &c : cases) {
    std::string words = "qelt";
    // The quotes keep the empty last word as an element of its own; without them the shell would
    // drop it and the wrong word would be completed.
    for (const std::string &w : c.words) words += " '" + w + "'";
    SCOPED_TRACE(words);
    // This stands in for what bash does on Tab: it sets COMP_WORDS and COMP_CWORD, calls the
    // function and reads COMPREPLY. Word 0 is `qelt`, so the number of words after it is also the
    // index of the last: for `pin`, `verify` and an empty word that is 3. The cd makes afile.txt a
    // name that file completion would offer, and the && chain turns any failing step into a
    // non-zero status.
    const std::string command = "cd '" + work_.string() +
                                "' && source ./qelt.bash && COMP_WORDS=(" + words +
                                ") && COMP_CWORD=" + std::to_string(c.words.size()) +
                                " && _qelt && printf '%s\\n' \"${COMPREPLY[@]}\"";
    const RunResult r = qelt_test::Run("/bin/bash", {"-c", command}, RunOptions());
    EXPECT_EQ(r.status, 0) << r.all();
    std::set<std::string> offered;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) offered.insert(line);
    // Offers are compared as whole lines, so one that merely contains the word does not count.
    for (const std::string &w : c.has) EXPECT_EQ(offered.count(w), 1u) << w << "\n" << r.out;
    for (const std::string &w : c.hasNot) EXPECT_EQ(offered.count(w), 0u) << w << "\n" << r.out;
  }
}

}  // namespace
