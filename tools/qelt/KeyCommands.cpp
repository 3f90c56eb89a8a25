// The commands that talk to the key through the library.
#include <errno.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>

#include "BayCheck.h"
#include "Certificates.h"
#include "Commands.h"
#include "DataForms.h"
#include "Digests.h"
#include "ExitStatus.h"
#include "Files.h"
#include "Hex.h"
#include "Key.h"
#include "QELTSCardCert.h"
#include "Readers.h"

namespace qelt_tool {
namespace {

// Compared with the decoded DER size, not with the size of the file given. Base64 adds about a
// third, so a PEM file of some 11 KB can still hold a certificate that fits: 8192 DER bytes pass,
// 8193 are refused before the key is opened.
constexpr size_t kMaxCertificate = 8192;
constexpr uint32_t kMaxRandom = 4096;

std::optional<int> OptionalTries() { return PinTriesLeft(); }

// The library takes no choice of key: its detection decides.
constexpr const char *kWhichKeyIsBound =
    "the library binds the first family that answers, in the order M, S, Z, H, and its first "
    "key in slot order; unplug the others to use one of them";

// Zero keeps the slot a new Key starts with, number 1. Commands call this straight after
// connecting, because the key pair checks, the PIN step and the operation that follow all work on
// the current slot.
void SelectIfAsked(Key &key, int certNo) {
  if (certNo != 0) key.SelectCert(certNo);
}

// The PIN is fetched here, at the last moment, and its buffer goes out of scope as soon as
// VerifyPin is done. A refused PIN leaves by exception, so code after this call may count on a
// verified PIN. Callers put the checks that need no PIN ahead of it, so that a doomed command asks
// for none.
void VerifyUserPin(Key &key, PinInput &pins) {
  SecureBuffer pin = pins.Get(PinRole::kUser);
  key.VerifyPin(pin);
}

// Must run before the input is read: once the data has been taken from standard input, the PIN
// lines mixed into it are gone. The clash exists only when the PINs come from standard input too,
// so a path of - alone passes.
void NoStdinClash(const Context &ctx, const std::string &path, const char *what) {
  if (ctx.pins.fromStdin && path == "-") {
    UsageError(std::string("standard input cannot carry both the PINs and the ") + what +
               ": name a file");
  }
}

// Data in the form asked: a file, standard output, or in JSON a hex field.
// Raw bytes never go to a terminal, where they would be garbage or worse.
void Emit(Output &out, const std::string &name, const std::string &field,
          const std::vector<uint8_t> &bytes, DataForm form, bool privateFile = false) {
  const std::string path = OutputPath(name);
  // JSON on standard output gets hex whatever form was asked, since raw bytes cannot stand in a
  // JSON string; with JSON output, --form base64 therefore matters only when a file is named.
  if (path == "-" && out.json()) {
    out.Set(field, ToHex(bytes));
    return;
  }
  // Reached only without JSON. Sign and random default to hex on standard output, so there it
  // takes an explicit --form raw to get here; encrypt defaults to raw and is stopped on a terminal
  // unless another form is given.
  if (path == "-" && form == DataForm::kRaw && isatty(STDOUT_FILENO) == 1) {
    UsageError("refusing to write raw " + field +
               " bytes to a terminal: name a file with -o, or give --form hex or --form base64");
  }
  const std::vector<uint8_t> data = EncodeData(form, bytes);
  WriteOutput(path, data.data(), data.size(), privateFile);
  // The size told is that of the encoded data, not of the original bytes: a 256-byte signature
  // written as hex counts at least 512. When the data itself goes to standard output, no sentence
  // is added.
  if (path != "-") {
    out.Set("file", path);
    out.Say("Wrote " + std::to_string(data.size()) + " bytes to " + path +
            (form == DataForm::kRaw ? "" : std::string(" (") + DataFormName(form) + ")"));
  }
}

// -o of every command: a file, or - for standard output, the same as no
// -o. An empty name is a slip (an unset shell variable), never standard
// output.
CLI::Option *AddOutputOption(CLI::App *command, std::string &output, const char *what) {
  return command->add_option("-o,--output", output, what)
      ->type_name("FILE")
      ->check(CLI::Validator(
          [](std::string &name) {
            // CLI11 reads an empty result as acceptance and any other string as the error message,
            // so the two branches look the wrong way round but are not.
            return name.empty()
                       ? std::string("an empty name: give a file, or - for standard output")
                       : std::string();
          },
          "", "NonEmptyName"));
}

// --form of the commands that write binary data; `fallback` when not given.
void AddDataFormOption(CLI::App *command, std::string &form, const char *what) {
  // No default is set or shown here: the string must stay empty when the option is absent, because
  // OutputForm tells by that whether to use the command's fallback. The form auto is not offered,
  // as it has a meaning only for reading.
  command->add_option("--form", form, what)->check(CLI::IsMember({"raw", "hex", "base64"}));
}

DataForm OutputForm(const std::string &form, DataForm fallback) {
  return form.empty() ? fallback : ParseDataForm(form, false);
}

// 0: the key's current number (1 after connecting).
void AddCertNoOption(CLI::App *command, int &certNo) {
  // The range keeps a typed 0 out, so 0 in the variable can only mean that the option was not
  // given. SelectIfAsked and RunCertRead rely on that.
  command->add_option("-n,--cert-no", certNo, "Certificate slot, 1 to 8 (default: 1)")
      ->check(CLI::Range(1, Key::kCertSlots));
}

// What sign and verify digest: a file, or a digest given in hex.
struct DigestSource {
  std::string file;
  std::string digestHex;
  // Also applies to a digest given in hex, whose length must be the one of this hash.
  std::string hash = "sha256";
};

// Neither option is marked as required, because they are alternatives. DigestOf enforces that
// exactly one of them is given, once the command runs.
void AddDigestOptions(CLI::App *command, DigestSource &source) {
  command->add_option("file", source.file, "File to digest, - for standard input")
      ->type_name("FILE");
  command->add_option("--digest", source.digestHex, "The digest in hex, instead of a file");
}

// The help text and the check both come from HashNames(), so a hash added there is offered and
// accepted without a change here.
void AddHashOption(CLI::App *command, DigestSource &source) {
  std::string names;
  for (const std::string &name : HashNames()) names += (names.empty() ? "" : ", ") + name;
  command->add_option("--hash", source.hash, names)
      ->check(CLI::IsMember(HashNames()))
      ->capture_default_str();
}

// Exactly one source must be given; an empty --digest counts as none. The length check catches a
// digest made with another hash: with the default sha256, 64 hex digits give 32 bytes and pass,
// while a 20-byte SHA-1 digest is refused until --hash names its algorithm.
std::vector<uint8_t> DigestOf(const DigestSource &source, const Hash &algorithm) {
  if (!source.digestHex.empty()) {
    if (!source.file.empty()) UsageError("give a file or --digest, not both");
    std::vector<uint8_t> digest = FromHex(source.digestHex, "the digest");
    if (digest.size() != DigestLength(algorithm)) {
      UsageError("a " + source.hash + " digest is " + std::to_string(DigestLength(algorithm)) +
                 " bytes, not " + std::to_string(digest.size()));
    }
    return digest;
  }
  if (source.file.empty()) UsageError("give a file to digest, or --digest HEX");
  return DigestFile(source.file, algorithm);
}

// A PEM-or-DER object written to a file, or to standard output.
struct FormOutput {
  std::string output = "-";
  std::string form = "pem";
};

void AddFormOutputOptions(CLI::App *command, FormOutput &options) {
  AddOutputOption(command, options.output, "Output file, - for standard output")
      ->capture_default_str();
  // The parser does not check the value. The commands that use it call ParseCertForm as their
  // first step, so a bad form is refused before a key is looked for.
  command->add_option("--form", options.form, "pem or der")->capture_default_str();
}

// --- status ------------------------------------------------------------------

void RunStatus(Output &out) { ReportStatus(out); }

void AddStatus(CLI::App &app, Context &ctx) {
  OnChosen(app.add_subcommand("status", "Show the key the library finds"), ctx, RunStatus);
}

// --- pin ---------------------------------------------------------------------

void RunPinVerify(Context &ctx, Output &out) {
  PinInput pins(ctx.pins);
  // Comes before the Key is made, so that whatever is refused here costs no connection. The PIN
  // itself is fetched later, after the key has answered.
  pins.Require({PinRole::kUser});
  Key key;
  VerifyUserPin(key, pins);
  out.Set("family", FamilyLetter(key.family()));
  out.Set("verified", true);
  out.Say("PIN verified");
}

void AddPinVerify(CLI::App *pin, Context &ctx) {
  CLI::App *verify = pin->add_subcommand("verify", "Check the user PIN");
  // The three flags stand for the user, new user and admin PIN. They should match the roles the
  // command passes to Require, or a PIN it needs has no option to name its environment variable.
  AddPinOptions(verify, ctx, true, false, false);
  // The callback runs after parsing, when this function has long returned. It holds a plain
  // pointer to the context, so the context must outlive the app.
  OnChosen(verify, ctx, [c = &ctx](Output &o) { RunPinVerify(*c, o); });
}

void RunPinChange(Context &ctx, Output &out) {
  PinInput pins(ctx.pins);
  pins.Require({PinRole::kUser, PinRole::kNewUser});
  Key key;
  // The order of these two calls is part of the command's interface: with --pin-stdin the first
  // line is the current PIN and the second the new one. Swapping them would send the new PIN to
  // the key as the current one and so spend a try.
  SecureBuffer current = pins.Get(PinRole::kUser);
  SecureBuffer next = pins.Get(PinRole::kNewUser, true);
  key.ChangePin(current, next);
  out.Set("family", FamilyLetter(key.family()));
  out.Set("changed", true);
  out.Say("PIN changed");
}

void AddPinChange(CLI::App *pin, Context &ctx) {
  CLI::App *change = pin->add_subcommand("change", "Set a new user PIN (asks the current one)");
  AddPinOptions(change, ctx, true, true, false);
  OnChosen(change, ctx, [c = &ctx](Output &o) { RunPinChange(*c, o); });
}

void RunPinInstall(Context &ctx, Output &out) {
  PinInput pins(ctx.pins);
  pins.Require({PinRole::kAdmin, PinRole::kNewUser});
  Key key;
  // With --pin-stdin the admin PIN is the first line and the new user PIN the second; scripts
  // depend on this order.
  SecureBuffer admin = pins.Get(PinRole::kAdmin);
  SecureBuffer next = pins.Get(PinRole::kNewUser, true);
  key.InstallPin(admin, next);
  out.Set("family", FamilyLetter(key.family()));
  out.Set("installed", true);
  out.Say("New user PIN installed; its tries are reset");
}

void AddPinInstall(CLI::App *pin, Context &ctx) {
  CLI::App *install =
      pin->add_subcommand("install", "Install a new user PIN with the admin PIN (unblocks)");
  AddPinOptions(install, ctx, false, true, true);
  OnChosen(install, ctx, [c = &ctx](Output &o) { RunPinInstall(*c, o); });
}

void RunPinTries(Context &ctx, Output &out) {
  PinInput pins(ctx.pins);
  pins.Require({PinRole::kUser});
  Key key;
  // Set before the PIN is tried, because a wrong PIN leaves by exception and nothing below it
  // runs.
  out.Set("family", FamilyLetter(key.family()));
  // A key tells the count only in answer to a wrong PIN.
  VerifyUserPin(key, pins);
  out.Set("verified", true);
  // Null rather than left out, so that a reader of the JSON finds the field after a correct PIN as
  // well.
  out.Set("pinTriesLeft", nullptr);
  out.Say("PIN correct: the key counts tries again from its full number");
}

void AddPinTries(CLI::App *pin, Context &ctx) {
  CLI::App *tries =
      pin->add_subcommand("tries", "Try the user PIN and tell the tries left if it is wrong");
  AddPinOptions(tries, ctx, true, false, false);
  OnChosen(tries, ctx, [c = &ctx](Output &o) { RunPinTries(*c, o); });
}

void AddPin(CLI::App &app, Context &ctx) {
  CLI::App *pin = app.add_subcommand("pin", "Verify, change, install the user PIN");
  // Exactly one subcommand must follow, so a bare "qelt pin" is a usage error and not a silent
  // success.
  pin->require_subcommand(1);
  // Lets options of the main program stand after the subcommand's name. CLI11 copies this setting
  // from parent to child when the child is made, so it has to be set before the subcommands are
  // added below.
  pin->fallthrough();
  AddPinVerify(pin, ctx);
  AddPinChange(pin, ctx);
  AddPinInstall(pin, ctx);
  AddPinTries(pin, ctx);
}

// --- cert --------------------------------------------------------------------

struct CertReadOptions {
  int certNo = 0;
  FormOutput out;
};

void RunCertRead(const CertReadOptions &options, Output &out) {
  const CertForm form = ParseCertForm(options.out.form);
  Key key;
  // ReadCert takes the slot number itself, so the slot is not selected first and the default is
  // written out here. It is the same slot 1 that a fresh connection has as its current one.
  const int number = options.certNo != 0 ? options.certNo : 1;
  const std::vector<uint8_t> der = key.ReadCert(number);
  out.Set("certNo", number);
  // The size of the DER certificate as read from the key, also when PEM, which is longer, is what
  // gets written.
  out.Set("bytes", der.size());
  const std::vector<uint8_t> data = CertificateIn(form, der);
  const std::string path = OutputPath(options.out.output);
  if (path == "-" && out.json()) {
    // PEM is text already and goes into the JSON string as it stands; DER is binary and goes in as
    // hex. PublicKeyIn's result is handled the same way in RunKeyPubkey.
    out.Set("certificate",
            form == CertForm::kPem ? std::string(data.begin(), data.end()) : ToHex(data));
    return;
  }
  WriteOutput(path, data);
  if (path != "-") {
    out.Set("file", path);
    out.Say("Certificate " + std::to_string(number) + " (" + DescribeCertificate(der) +
            ") written to " + path);
  }
}

void AddCertRead(CLI::App *cert, Context &ctx) {
  // CLI11 keeps references to these fields and fills them while parsing, after this function has
  // returned. Shared ownership, with a copy held by the callback, keeps them alive until then; a
  // local struct would leave dangling references. The other commands with options follow the same
  // pattern.
  const auto options = std::make_shared<CertReadOptions>();
  CLI::App *read = cert->add_subcommand("read", "Read a certificate");
  AddCertNoOption(read, options->certNo);
  AddFormOutputOptions(read, options->out);
  OnChosen(read, ctx, [options](Output &o) { RunCertRead(*options, o); });
}

struct CertWriteOptions {
  std::string file;
  int certNo = 0;
  // Skips both comparisons with the slot's key pair, and with them the extra signature on family
  // M.
  bool force = false;
};

[[noreturn]] void OtherKeyPair(int slot) {
  UsageError("the certificate is not of the key pair in certificate slot " + std::to_string(slot) +
             ": its public key differs, so nothing could use the two together; --force writes "
             "it anyway");
}

// Everything that can be refused without the key comes first, then what can be refused without the
// PIN, and the write last. The write goes to the current slot, so the slot has to be selected
// before the key pair check; otherwise the check would look at one slot and the write change
// another.
void RunCertWrite(Context &ctx, const CertWriteOptions &options, Output &out) {
  PinInput pins(ctx.pins);
  pins.Require({PinRole::kUser});
  NoStdinClash(ctx, options.file, "certificate");
  const std::vector<uint8_t> der = LoadCertificateDer(options.file);
  if (der.size() > kMaxCertificate) {
    UsageError("the certificate is " + std::to_string(der.size()) + " bytes; a key holds at most " +
               std::to_string(kMaxCertificate));
  }
  Key key;
  SelectIfAsked(key, options.certNo);
  // Where the family gives the slot's public key, before the PIN; on family
  // M, by a signature the certificate's key must verify. A slot without a
  // key pair takes any certificate.
  if (!options.force) {
    // An empty result has two causes, a slot without a key pair or a family that gives no public
    // keys, and neither stops the write here. The second case on family M is taken up again after
    // the PIN.
    const std::optional<std::vector<uint8_t>> spki = key.PublicKeyIfAny();
    if (spki && !CertificateHasPublicKey(der, *spki)) OtherKeyPair(key.currentCert());
  }
  VerifyUserPin(key, pins);
  // Family M gives no public key to compare, so the slot's private key signs a random 32-byte
  // digest and the new certificate must verify the result. If it does, both hold the same pair.
  // This has to follow VerifyUserPin, and it has to come before WriteCert, or the old certificate
  // would already be replaced when the mismatch shows.
  if (!options.force && key.family() == Family::kM) {
    const Hash &probe = ParseHash("sha256");
    std::vector<uint8_t> digest(DigestLength(probe));
    // RAND_bytes gives 1 on success. With any other result the command stops before the
    // certificate in the slot is touched.
    if (RAND_bytes(digest.data(), static_cast<int>(digest.size())) != 1) {
      throw ToolError(kExitRefused, "no random bytes for the key pair check");
    }
    const std::optional<std::vector<uint8_t>> signature =
        key.SignDigestIfAny(probe.backendAlgorithm, digest);
    if (signature && !CertificateVerifies(der, probe.md(), digest, *signature)) {
      OtherKeyPair(key.currentCert());
    }
  }
  key.WriteCert(der);
  out.Set("certNo", key.currentCert());
  out.Set("bytes", der.size());
  out.Say("Certificate " + std::to_string(key.currentCert()) +
          " written: " + DescribeCertificate(der));
}

void AddCertWrite(CLI::App *cert, Context &ctx) {
  const auto options = std::make_shared<CertWriteOptions>();
  CLI::App *write = cert->add_subcommand("write", "Store a certificate (PEM or DER file)");
  write->add_option("file", options->file, "Certificate file, - for standard input")
      ->required()
      ->type_name("FILE");
  AddCertNoOption(write, options->certNo);
  write->add_flag("--force", options->force,
                  "Write a certificate that is not of the slot's key pair");
  AddPinOptions(write, ctx, true, false, false);
  OnChosen(write, ctx, [c = &ctx, options](Output &o) { RunCertWrite(*c, *options, o); });
}

void RunCertNumber(int asked, Output &out) {
  Key key;
  if (asked != 0) key.SelectCert(asked);
  // Asked through the Key after the selection, so the number shown is the one in force and not
  // just the argument repeated.
  const int number = key.CertNumber();
  out.Set("certNo", number);
  out.Say("Current certificate number: " + std::to_string(number));
  if (asked == 0) {
    out.Say("(each run of qelt connects afresh at number 1; --cert-no picks another)");
  }
}

void AddCertNumber(CLI::App *cert, Context &ctx) {
  // Zero stands for "show only"; the range check below keeps it from being typed as a number.
  const auto asked = std::make_shared<int>(0);
  CLI::App *number = cert->add_subcommand("number", "Show, or set for this run, the number");
  number->add_option("number", *asked, "Certificate number to select, 1 to 8")
      ->check(CLI::Range(1, Key::kCertSlots));
  OnChosen(number, ctx, [asked](Output &o) { RunCertNumber(*asked, o); });
}

void AddCert(CLI::App &app, Context &ctx) {
  CLI::App *cert = app.add_subcommand("cert", "Read and write certificates");
  cert->require_subcommand(1);
  cert->fallthrough();
  AddCertRead(cert, ctx);
  AddCertWrite(cert, ctx);
  AddCertNumber(cert, ctx);
}

// --- key ---------------------------------------------------------------------

struct KeyGenOptions {
  int certNo = 0;
  int bits = 2048;
};

void RunKeyGen(Context &ctx, const KeyGenOptions &options, Output &out) {
  PinInput pins(ctx.pins);
  pins.Require({PinRole::kUser});
  Key key;
  SelectIfAsked(key, options.certNo);
  VerifyUserPin(key, pins);
  // A second or more on a real key: say so to a person watching.
  if (!out.json() && isatty(STDERR_FILENO) == 1) {
    // Written straight to stderr, so standard output stays free for the result. It comes after the
    // PIN has been accepted, so a refused PIN does not leave behind a line that claims generation
    // has begun.
    fprintf(stderr, "Generating a %d-bit RSA key pair in slot %d on the key...\n", options.bits,
            key.currentCert());
  }
  key.GenerateKey(options.bits);
  out.Set("certNo", key.currentCert());
  out.Set("bits", options.bits);
  out.Say("Generated a " + std::to_string(options.bits) + "-bit RSA key pair in slot " +
          std::to_string(key.currentCert()));
}

void AddKeyGen(CLI::App *keyCommand, Context &ctx) {
  const auto options = std::make_shared<KeyGenOptions>();
  CLI::App *gen = keyCommand->add_subcommand("gen", "Generate an RSA key pair on the key");
  AddCertNoOption(gen, options->certNo);
  gen->add_option("--bits", options->bits, "1024 or 2048")
      ->check(CLI::IsMember({1024, 2048}))
      ->capture_default_str();
  AddPinOptions(gen, ctx, true, false, false);
  OnChosen(gen, ctx, [c = &ctx, options](Output &o) { RunKeyGen(*c, *options, o); });
}

struct KeyPubkeyOptions {
  int certNo = 0;
  FormOutput out;
};

void RunKeyPubkey(const KeyPubkeyOptions &options, Output &out) {
  const CertForm form = ParseCertForm(options.out.form);
  Key key;
  SelectIfAsked(key, options.certNo);
  // PublicKey() throws where there is nothing to give, unlike PublicKeyIfAny(), so from here on
  // there is a key to measure, encode and write.
  const std::vector<uint8_t> spki = key.PublicKey();
  out.Set("certNo", key.currentCert());
  out.Set("bits", PublicKeyBits(spki));
  const std::vector<uint8_t> data = PublicKeyIn(form, spki);
  const std::string path = OutputPath(options.out.output);
  if (path == "-" && out.json()) {
    out.Set("publicKey",
            form == CertForm::kPem ? std::string(data.begin(), data.end()) : ToHex(data));
    return;
  }
  WriteOutput(path, data);
  if (path != "-") {
    out.Set("file", path);
    out.Say("Public key of slot " + std::to_string(key.currentCert()) + " written to " + path);
  }
}

void AddKeyPubkey(CLI::App *keyCommand, Context &ctx) {
  const auto options = std::make_shared<KeyPubkeyOptions>();
  CLI::App *pub = keyCommand->add_subcommand("pubkey", "Read a public key (not on family M)");
  AddCertNoOption(pub, options->certNo);
  AddFormOutputOptions(pub, options->out);
  OnChosen(pub, ctx, [options](Output &o) { RunKeyPubkey(*options, o); });
}

void AddKey(CLI::App &app, Context &ctx) {
  CLI::App *key = app.add_subcommand("key", "Generate key pairs, read public keys");
  key->require_subcommand(1);
  key->fallthrough();
  AddKeyGen(key, ctx);
  AddKeyPubkey(key, ctx);
}

// --- sign, verify ------------------------------------------------------------

struct SignOptions {
  DigestSource source;
  std::string output = "-";
  std::string form;  // empty: hex on standard output, raw in a file
  int certNo = 0;
};

void RunSign(Context &ctx, const SignOptions &options, Output &out) {
  PinInput pins(ctx.pins);
  pins.Require({PinRole::kUser});
  // With --digest no file is read, so there is nothing to clash with the PINs. A command given
  // neither source passes here and is refused by DigestOf two lines on.
  if (options.source.digestHex.empty()) NoStdinClash(ctx, options.source.file, "data to sign");
  const Hash &algorithm = ParseHash(options.source.hash);
  const std::vector<uint8_t> digest = DigestOf(options.source, algorithm);
  Key key;
  SelectIfAsked(key, options.certNo);
  // Stands before the PIN, so that an empty slot is reported without asking for it. On family M,
  // which gives no public keys, the lack of a key pair shows only when the signing itself fails.
  key.NeedKeyPair("signing");
  VerifyUserPin(key, pins);
  // The backends sign SHA-1 and SHA-256 digests themselves; any other as
  // the DigestInfo they would have built.
  const std::vector<uint8_t> signature = algorithm.backendAlgorithm != 0
                                             ? key.SignDigest(algorithm.backendAlgorithm, digest)
                                             : key.SignDigestInfo(DigestInfo(algorithm, digest));
  // The digest goes into the output beside the signature, so a result made from a file can later
  // be checked with --digest, without the file.
  out.Set("certNo", key.currentCert());
  out.Set("hash", options.source.hash);
  out.Set("digest", ToHex(digest));
  // The fallback goes by the name as given: a 256-byte signature appears as hex on standard output
  // but takes 256 raw bytes in a named file. An explicit --form overrides both.
  Emit(out, options.output, "signature", signature,
       OutputForm(options.form, options.output == "-" ? DataForm::kHex : DataForm::kRaw));
}

void AddSign(CLI::App &app, Context &ctx) {
  const auto options = std::make_shared<SignOptions>();
  CLI::App *sign = app.add_subcommand("sign", "Sign a file's digest, or a given digest");
  AddDigestOptions(sign, options->source);
  AddHashOption(sign, options->source);
  AddOutputOption(sign, options->output,
                  "Write the signature to this file (- standard output, as without -o)");
  AddDataFormOption(sign, options->form,
                    "raw, hex or base64 (default: hex on standard output, raw in a file); "
                    "verify reads every one");
  AddCertNoOption(sign, options->certNo);
  AddPinOptions(sign, ctx, true, false, false);
  OnChosen(sign, ctx, [c = &ctx, options](Output &o) { RunSign(*c, *options, o); });
}

struct VerifyOptions {
  DigestSource source;
  std::string signature;
  std::string signatureForm = "auto";
  int certNo = 0;
};

// The backends verify SHA-1 and SHA-256 digests themselves; any other is
// checked here under the slot's public key, or on family M, which gives no
// public key, under the slot's certificate.
bool VerifiedByKey(Key &key, const Hash &algorithm, const std::vector<uint8_t> &digest,
                   const std::vector<uint8_t> &signature) {
  // A backendAlgorithm of 0 marks a hash the backends do not handle themselves; RunSign branches
  // on the same value, so a signature made on either path has its counterpart here.
  if (algorithm.backendAlgorithm != 0) {
    return key.VerifyDigest(algorithm.backendAlgorithm, digest, signature);
  }
  if (key.family() == Family::kM) {
    // The answer is about the certificate's key. It speaks for the slot's key pair as well only as
    // long as the two belong together, which cert write checks unless --force is given.
    return CertificateVerifies(key.ReadCert(key.currentCert()), algorithm.md(), digest, signature);
  }
  return PublicKeyVerifies(key.PublicKey(), algorithm.md(), digest, signature);
}

// Takes no Context because it asks for no PIN: checking a signature needs only public data.
void RunVerify(const VerifyOptions &options, Output &out) {
  const Hash &algorithm = ParseHash(options.source.hash);
  // Checked before either is read, since the first reader would use up standard input and leave
  // the other with nothing.
  if (options.source.file == "-" && options.signature == "-") {
    UsageError("the data and the signature cannot both come from standard input");
  }
  DataForm form = ParseDataForm(options.signatureForm, true);
  const std::string name = options.signature == "-" ? std::string("the signature on standard input")
                                                    : "the signature file " + options.signature;
  // The signature and the data are both read before a key is looked for, so a missing or malformed
  // file is reported even with no key plugged in.
  const std::vector<uint8_t> signature = DecodeData(ReadInput(options.signature, 4096), form, name);
  const std::vector<uint8_t> digest = DigestOf(options.source, algorithm);
  Key key;
  SelectIfAsked(key, options.certNo);
  const bool valid = VerifiedByKey(key, algorithm, digest, signature);
  out.Set("certNo", key.currentCert());
  out.Set("valid", valid);
  out.Set("signatureForm", DataFormName(form));
  // The fields are set first because an invalid signature ends in an exception. It gives a failing
  // exit status too, so a script can go by the status alone.
  if (!valid) {
    throw ToolError(kExitRefused, "the signature is not valid for this digest and key pair");
  }
  out.Say(std::string("Signature valid (") + DataFormName(form) + " signature, slot " +
          std::to_string(key.currentCert()) + ")");
}

void AddVerify(CLI::App &app, Context &ctx) {
  const auto options = std::make_shared<VerifyOptions>();
  CLI::App *ver = app.add_subcommand("verify", "Check a signature with the key");
  AddDigestOptions(ver, options->source);
  ver->add_option("-s,--signature", options->signature,
                  "File with the signature: raw, hex or base64, as sign writes it")
      ->required();
  ver->add_option("--signature-form", options->signatureForm,
                  "auto (told apart by content), raw, hex or base64")
      ->check(CLI::IsMember({"auto", "raw", "hex", "base64"}))
      ->capture_default_str();
  AddHashOption(ver, options->source);
  AddCertNoOption(ver, options->certNo);
  OnChosen(ver, ctx, [options](Output &o) { RunVerify(*options, o); });
}

// --- encrypt, decrypt --------------------------------------------------------

struct CipherOptions {
  std::string input = "-";
  std::string output = "-";
  std::string form;  // empty: raw
  int certNo = 0;
};

// There is no --form among the shared options: encrypt adds its own, while decrypt recognises the
// form of its input and writes the plaintext as plain bytes.
void AddCipherOptions(CLI::App *command, CipherOptions &options) {
  command->add_option("input", options.input, "Input file, - for standard input")
      ->type_name("FILE")
      ->capture_default_str();
  AddOutputOption(command, options.output, "Output file, - for standard output")
      ->capture_default_str();
  AddCertNoOption(command, options.certNo);
}

void RunEncrypt(const CipherOptions &options, Output &out) {
  const std::vector<uint8_t> plain = ReadInput(options.input, 4096);
  Key key;
  SelectIfAsked(key, options.certNo);
  const std::vector<uint8_t> cipher = key.Encrypt(plain);
  out.Set("certNo", key.currentCert());
  // Raw is the fallback for files and pipes alike, so "encrypt | decrypt" works without options.
  // Emit turns raw away from a terminal and replaces it with hex in JSON.
  Emit(out, options.output, "ciphertext", cipher, OutputForm(options.form, DataForm::kRaw));
}

void AddEncrypt(CLI::App &app, Context &ctx) {
  const auto options = std::make_shared<CipherOptions>();
  CLI::App *enc = app.add_subcommand("encrypt", "Encrypt with the key's public key");
  AddCipherOptions(enc, *options);
  AddDataFormOption(enc, options->form,
                    "raw, hex or base64 (default: raw; not raw on a terminal); decrypt reads "
                    "every one");
  OnChosen(enc, ctx, [options](Output &o) { RunEncrypt(*options, o); });
}

void RunDecrypt(Context &ctx, const CipherOptions &options, Output &out) {
  PinInput pins(ctx.pins);
  pins.Require({PinRole::kUser});
  NoStdinClash(ctx, options.input, "ciphertext");
  // Fixed to auto, with no option to change it, so that decrypt takes each form encrypt can write.
  DataForm inputForm = DataForm::kAuto;
  const std::vector<uint8_t> cipher =
      DecodeData(ReadInput(options.input, 4096), inputForm,
                 options.input == "-" ? std::string("the ciphertext on standard input")
                                      : "the ciphertext file " + options.input);
  Key key;
  SelectIfAsked(key, options.certNo);
  key.NeedKeyPair("decrypting");
  // The length is that of the decoded bytes, so 512 hex digits count as 256 and suit a 2048-bit
  // key pair. A ciphertext cut to 255 bytes is refused here, before the PIN is asked, where the
  // family tells the size.
  key.CheckCiphertextLength(cipher.size());
  VerifyUserPin(key, pins);
  SecureBuffer plain = key.Decrypt(cipher);
  out.Set("certNo", key.currentCert());
  // Emit is not used for the plaintext: it takes an ordinary vector, and the copy would lie
  // outside the SecureBuffer. For the same reason the JSON branch hands the buffer over by move
  // through SetSecretHex; plain must not be used after that, hence the return.
  const std::string path = OutputPath(options.output);
  if (path == "-" && out.json()) {
    out.SetSecretHex("plaintext", std::move(plain));
    return;
  }
  // The plaintext is the user's own data: written as it is, wherever asked.
  WriteOutput(path, plain.data(), plain.size(), true);
  if (path != "-") {
    out.Set("file", path);
    out.Say("Wrote " + std::to_string(plain.size()) + " bytes to " + path);
  }
}

void AddDecrypt(CLI::App &app, Context &ctx) {
  const auto options = std::make_shared<CipherOptions>();
  CLI::App *dec = app.add_subcommand("decrypt", "Decrypt with the key's private key");
  AddCipherOptions(dec, *options);
  AddPinOptions(dec, ctx, true, false, false);
  OnChosen(dec, ctx, [c = &ctx, options](Output &o) { RunDecrypt(*c, *options, o); });
}

// --- random, container name --------------------------------------------------

struct RandomOptions {
  uint32_t count = 0;
  std::string output = "-";
  std::string form;  // empty: hex on standard output, raw in a file
};

void RunRandom(const RandomOptions &options, Output &out) {
  Key key;
  const std::vector<uint8_t> bytes = key.Random(options.count);
  // 16 random bytes thus appear as 32 hex digits on standard output, but as 16 raw bytes in a
  // file.
  Emit(out, options.output, "random", bytes,
       OutputForm(options.form, options.output == "-" ? DataForm::kHex : DataForm::kRaw));
}

void AddRandom(CLI::App &app, Context &ctx) {
  const auto options = std::make_shared<RandomOptions>();
  CLI::App *rnd = app.add_subcommand("random", "Random bytes from the key (not on family M)");
  // The lower bound is written 1u so that both ends have the type of kMaxRandom, which CLI::Range
  // needs to deduce its type. The 0 in RandomOptions does not reach the key, as the argument is
  // required.
  rnd->add_option("count", options->count, "How many bytes, 1 to 4096")
      ->required()
      ->check(CLI::Range(1u, kMaxRandom));
  AddOutputOption(rnd, options->output,
                  "Write the bytes to this file (- standard output, as without -o)");
  AddDataFormOption(rnd, options->form,
                    "raw, hex or base64 (default: hex on standard output, raw in a file)");
  OnChosen(rnd, ctx, [options](Output &o) { RunRandom(*options, o); });
}

void RunContainerName(Output &out) {
  Key key;
  // ContainerName() gives nothing both for other families and for a name that could not be read.
  // Testing the family first keeps the two apart, each with its own message.
  if (key.family() != Family::kM) {
    throw ToolError(kExitRefused, std::string("keys of family ") + FamilyLetter(key.family()) +
                                      " have no container name");
  }
  const std::optional<std::string> name = key.ContainerName();
  if (!name) throw ToolError(kExitRefused, "the key did not give its container name");
  out.Set("containerName", *name);
  out.Say(*name);
}

void AddContainerName(CLI::App &app, Context &ctx) {
  OnChosen(app.add_subcommand("container-name", "Family M: the key container's name"), ctx,
           RunContainerName);
}

// --- blank, format -----------------------------------------------------------

void RunBlank(Context &ctx, bool yes, Output &out) {
  // Tested first, so that a script without --yes stops before it touches the key or hands over a
  // PIN. The order after it matters too: Need() turns away a family that cannot do this before the
  // question is put, and the admin PIN is fetched only after a yes.
  RequireConfirmable(yes, "blank");
  PinInput pins(ctx.pins);
  pins.Require({PinRole::kAdmin});
  Key key;
  key.Need(Operation::kBlank, "blanking");
  Confirm(yes, "This erases every certificate and key pair on the family-M key.");
  SecureBuffer admin = pins.Get(PinRole::kAdmin);
  key.Blank(admin);
  out.Set("blanked", true);
  out.Say("Key blanked: certificates and key pairs erased, PINs and container name kept");
}

void AddBlank(CLI::App &app, Context &ctx) {
  const auto yes = std::make_shared<bool>(false);
  CLI::App *blank = app.add_subcommand("blank", "Family M: erase certificates and key pairs");
  blank->add_flag("-y,--yes", *yes, "Do not ask for confirmation");
  AddPinOptions(blank, ctx, false, false, true);
  OnChosen(blank, ctx, [c = &ctx, yes](Output &o) { RunBlank(*c, *yes, o); });
}

struct FormatOptions {
  bool yes = false;
  std::string containerName;
  int tries = 3;
};

void RunFormat(Context &ctx, const FormatOptions &options, Output &out) {
  RequireConfirmable(options.yes, "format");
  // The limit counts bytes, not characters: twenty accented letters of two bytes each in UTF-8
  // make 40 and are too many for the 37 the help names. It is checked before the key is opened and
  // before any question.
  if (options.containerName.empty() || options.containerName.size() > QELT_CONTAINER_NAME_LENGTH) {
    UsageError("a container name has 1 to " + std::to_string(QELT_CONTAINER_NAME_LENGTH) +
               " bytes, not " + std::to_string(options.containerName.size()));
  }
  PinInput pins(ctx.pins);
  pins.Require({PinRole::kAdmin, PinRole::kNewUser});
  Key key;
  key.Need(Operation::kFormat, "formatting");
  Confirm(options.yes,
          "This erases everything on the family-M key and sets a new user PIN and container "
          "name.");
  SecureBuffer admin = pins.Get(PinRole::kAdmin);
  // Second after the admin PIN, also with --pin-stdin. Both come after Confirm, so declining costs
  // no PIN entry.
  SecureBuffer user = pins.Get(PinRole::kNewUser, true);
  // Only the name's own bytes are passed on, with no terminator and no padding added here.
  const std::vector<uint8_t> name(options.containerName.begin(), options.containerName.end());
  key.Format(admin, user, name, options.tries);
  out.Set("formatted", true);
  out.Set("containerName", options.containerName);
  out.Set("userPinTries", options.tries);
  out.Say("Key formatted: container \"" + options.containerName + "\", user PIN with " +
          std::to_string(options.tries) + " tries");
}

void AddFormat(CLI::App &app, Context &ctx) {
  const auto options = std::make_shared<FormatOptions>();
  CLI::App *format = app.add_subcommand("format", "Family M: erase everything, start afresh");
  format->add_flag("-y,--yes", options->yes, "Do not ask for confirmation");
  // The help states the limit as a number while RunFormat checks QELT_CONTAINER_NAME_LENGTH; a
  // change of that constant needs a change of this text.
  format->add_option("--container-name", options->containerName, "1 to 37 bytes")->required();
  format->add_option("--tries", options->tries, "Tries of the new user PIN, 1 to 15")
      ->check(CLI::Range(1, 15))
      ->capture_default_str();
  AddPinOptions(format, ctx, false, true, true);
  OnChosen(format, ctx, [c = &ctx, options](Output &o) { RunFormat(*c, *options, o); });
}

}  // namespace

// Each command binds its options to the same ctx.pins, which works because one command runs at a
// time. The options take the name of an environment variable and not the PIN, so no PIN has to
// stand on the command line, where process lists and shell histories would show it.
void AddPinOptions(CLI::App *command, Context &ctx, bool userPin, bool newPin, bool adminPin) {
  command->add_flag("--pin-stdin", ctx.pins.fromStdin,
                    "Read the PINs from standard input, one a line, in the order they are "
                    "asked");
  if (userPin) {
    command
        ->add_option("--pin-env", ctx.pins.userEnv,
                     "Take the user PIN from the environment variable NAME")
        ->type_name("NAME");
  }
  if (newPin) {
    command
        ->add_option("--new-pin-env", ctx.pins.newUserEnv,
                     "Take the new user PIN from the environment variable NAME")
        ->type_name("NAME");
  }
  if (adminPin) {
    command
        ->add_option("--admin-pin-env", ctx.pins.adminEnv,
                     "Take the admin PIN from the environment variable NAME")
        ->type_name("NAME");
  }
}

// Kept apart from Confirm so that a command can call it as its first step, long before the
// question itself is due.
void RequireConfirmable(bool yes, const char *what) {
  if (yes || PinInput::StdinIsTerminal()) return;
  UsageError(std::string("refusing to ") + what +
             " without confirmation: standard input is not a terminal; add --yes");
}

void Confirm(bool yes, const std::string &question) {
  if (yes) return;
  // Repeated for callers that did not check beforehand. Without a terminal, the loop below would
  // take its answer from whatever is piped in, which may be PIN lines.
  RequireConfirmable(false, "go on");
  const std::string prompt = question + " Type yes to go on: ";
  fputs(prompt.c_str(), stderr);
  fflush(stderr);
  std::string answer;
  for (;;) {
    char c = 0;
    // Read one byte at a time and without stdio, whose buffer could swallow what follows the
    // answer; PIN lines typed ahead stay in standard input for whoever reads next. A read broken
    // off by a signal is tried again, while end of input or an error ends the answer as it stands.
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    // Characters beyond 16 are dropped but still read up to the end of the line, so they do not
    // spill into the next prompt. The cut cannot turn a long answer into a yes, as 16 characters
    // are kept.
    if (answer.size() < 16) answer.push_back(c);
  }
  // A line ended by CR LF arrives as "yes" plus a carriage return and would otherwise be refused.
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  // Only the exact word counts. "y", "YES", a leading space and an empty line, which is also what
  // end of input gives, all decline.
  if (answer != "yes") throw ToolError(kExitUsage, "not confirmed: the key was not changed");
}

// In PC/SC mode the readers are listed whether or not a key answers.
void ReportReaders(Output &out) {
  const std::string mode = ReaderMode();
  // With an empty mode nothing is reported, and the JSON has no readerMode field at all.
  if (mode.empty()) return;
  out.Set("readerMode", mode);
  if (mode == "pcsc") {
    const std::vector<std::string> readers = PcscReaderNames();
    out.Set("readers", readers);
    out.Say("PC/SC readers:   " + std::to_string(readers.size()));
    for (const std::string &name : readers) out.Say("  " + name);
  }
  out.Say("Reader mode:     " + mode);
}

void ReportStatus(Output &out) {
  // A pointer, because the Key has to be made inside the try block but used after it, and its
  // deleted copy operations rule out assigning it to a variable declared earlier.
  std::unique_ptr<Key> key;
  try {
    key = std::make_unique<Key>();
  } catch (const ToolError &) {
    // Even without a key the output says so and lists the readers, which helps to find out why.
    // The exception is then passed on unchanged, so its exit status and message are kept.
    out.Set("detected", false);
    ReportReaders(out);
    throw;
  }
  out.Set("detected", true);
  out.Set("family", FamilyLetter(key->family()));
  out.Set("keyType", static_cast<int>(key->family()));
  out.Say(std::string("Key:             family ") + FamilyLetter(key->family()) + " (key type " +
          std::to_string(static_cast<int>(key->family())) + ")");

  const std::optional<std::string> devices = key->DeviceState();
  std::optional<int> slot;
  if (devices) {
    // The state has one character per slot, so a position maps to the slot number by adding one:
    // in "00100000" the first 1 is at index 2, which gives USB3. With several occupied slots the
    // first one counts; with none, the slot stays unknown.
    const size_t first = devices->find('1');
    if (first != std::string::npos) slot = static_cast<int>(first) + 1;
  }
  // Unknown values become null instead of being left out, here and below. Both branches are
  // spelled as json because the conditional operator needs one common type.
  out.Set("slot", slot ? nlohmann::json(*slot) : nlohmann::json(nullptr));
  out.Set("deviceState", devices ? nlohmann::json(*devices) : nlohmann::json(nullptr));
  if (slot) {
    out.Say("Slot:            USB" + std::to_string(*slot));
  } else {
    out.Say(std::string("Slot:            not reported for family ") + FamilyLetter(key->family()));
  }
  if (devices) {
    std::string occupied;
    // Lists the occupied slots in full, unlike the single slot above: "10100000" gives "USB1,
    // USB3".
    for (size_t i = 0; i < devices->size(); ++i) {
      if ((*devices)[i] == '1')
        occupied += (occupied.empty() ? "USB" : ", USB") + std::to_string(i + 1);
    }
    out.Say("Device state:    " + *devices + " (family " + FamilyLetter(key->family()) +
            " keys in " + occupied + ")");
  }

  const std::optional<int> tries = OptionalTries();
  const bool virtualReaders = ReaderMode() != "pcsc";
  const PinsBlocked bay = SimulatedPinsBlocked(key->family(), virtualReaders);
  // A reported count outranks what the bay check says. With 2 tries left the PIN is not blocked,
  // whatever bay.user holds; with no count and bay.user true it is blocked and shown as 0; with
  // neither known, both fields are null.
  std::optional<bool> blocked = bay.user;
  if (tries) blocked = *tries == 0;
  // A blocked PIN has no tries left, whichever way it became known.
  const std::optional<int> shownTries = blocked && *blocked ? std::optional<int>(0) : tries;
  out.Set("pinTriesLeft", shownTries ? nlohmann::json(*shownTries) : nlohmann::json(nullptr));
  out.Set("pinBlocked", blocked ? nlohmann::json(*blocked) : nlohmann::json(nullptr));
  out.Set("adminPinBlocked", bay.admin ? nlohmann::json(*bay.admin) : nlohmann::json(nullptr));
  // For the text, unknown is treated as not blocked and no line about the admin PIN is printed;
  // the JSON field above still keeps null and false apart.
  const bool adminBlocked = bay.admin && *bay.admin;
  const std::string stuck = BlockedAdminHelp();
  if (blocked && *blocked) {
    out.Say(adminBlocked ? "PIN tries left:  0, the PIN is blocked, and so is the admin PIN"
                         : "PIN tries left:  0, the PIN is blocked: qelt pin install sets a new "
                           "one with the admin PIN");
  } else {
    out.Say(tries ? "PIN tries left:  " + std::to_string(*tries)
                  : std::string("PIN tries left:  not known (a key tells only after a wrong PIN)"));
  }
  if (adminBlocked) out.Say("Admin PIN:       blocked: " + stuck);
  std::string help;
  // The admin PIN is looked at first, because the advice for a blocked user PIN is to install a
  // new one with the admin PIN, which is no use when that one is blocked as well.
  if (adminBlocked) {
    help = stuck;
  } else if (blocked && *blocked) {
    help = "qelt pin install sets a new user PIN with the admin PIN";
  }
  out.Set("pinHelp", help.empty() ? nlohmann::json(nullptr) : nlohmann::json(help));

  // In PC/SC mode the search for other keys is skipped, so an empty list there means "not looked
  // for" and not "none plugged in".
  const std::vector<std::string> others =
      virtualReaders ? OtherPluggedKeys(key->family()) : std::vector<std::string>();
  out.Set("otherKeys", others);
  if (!others.empty()) {
    std::string list;
    for (const std::string &o : others) list += (list.empty() ? "" : ", ") + o;
    out.Say("Other keys:      " + list + " (not used: " + kWhichKeyIsBound + ")");
  }

  // The JSON field is there for each family, null where there is no name. The text line is printed
  // for family M alone, where a missing name means that it could not be read.
  const std::optional<std::string> name = key->ContainerName();
  out.Set("containerName", name ? nlohmann::json(*name) : nlohmann::json(nullptr));
  if (key->family() == Family::kM) {
    out.Say("Container name:  " + (name ? "\"" + *name + "\"" : std::string("not readable")));
  }
  ReportReaders(out);
}

// Registers the commands but runs none of them: the callbacks fire after parsing, so both app and
// ctx must still exist then. The help lists the commands in the order they are added here.
void AddKeyCommands(CLI::App &app, Context &ctx) {
  AddStatus(app, ctx);
  AddPin(app, ctx);
  AddCert(app, ctx);
  AddKey(app, ctx);
  AddSign(app, ctx);
  AddVerify(app, ctx);
  AddEncrypt(app, ctx);
  AddDecrypt(app, ctx);
  AddRandom(app, ctx);
  AddContainerName(app, ctx);
  AddBlank(app, ctx);
  AddFormat(app, ctx);
}

}  // namespace qelt_tool
