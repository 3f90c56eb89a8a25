// The commands that talk to the key through the library.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>

#include "Certificates.h"
#include "Commands.h"
#include "Digests.h"
#include "ExitStatus.h"
#include "Files.h"
#include "Hex.h"
#include "Key.h"
#include "QELTSCardCert.h"
#include "Readers.h"

namespace qelt_tool {
namespace {

constexpr size_t kMaxCertificate = 8192;
constexpr uint32_t kMaxRandom = 4096;

// Arguments of every command, alive for the whole parse.
struct Args {
  int certNo = 0;  // 0: the key's current number (1 after connecting)
  std::string output = "-";
  std::string input = "-";
  std::string form = "pem";
  std::string hash = "sha256";
  std::string digestHex;
  std::string signature;
  std::string file;
  int bits = 2048;
  uint32_t count = 0;
  int number = 0;
  bool yes = false;
  std::string containerName;
  int tries = 3;
};

std::optional<int> OptionalTries() { return PinTriesLeft(); }

void SelectIfAsked(Key &key, const Args &args) {
  if (args.certNo != 0) key.SelectCert(args.certNo);
}

void VerifyUserPin(Key &key, PinInput &pins) {
  SecureBuffer pin = pins.Get(PinRole::kUser);
  key.VerifyPin(pin);
}

void NoStdinClash(const Context &ctx, const std::string &path, const char *what) {
  if (ctx.pins.fromStdin && path == "-") {
    UsageError(std::string("standard input cannot carry both the PINs and the ") + what +
               ": name a file");
  }
}

// Data for standard output: raw bytes for people, a hex field in JSON.
void Emit(Output &out, const std::string &path, const std::string &field, const uint8_t *bytes,
          size_t length, bool privateFile = false) {
  if (path == "-" && out.json()) {
    out.Set(field, ToHex(bytes, length));
    return;
  }
  WriteOutput(path, bytes, length, privateFile);
  if (path != "-") {
    out.Set("file", path);
    out.Say("Wrote " + std::to_string(length) + " bytes to " + path);
  }
}

std::vector<uint8_t> DigestFromArgs(const Args &args, int algorithm) {
  if (!args.digestHex.empty()) {
    if (!args.file.empty()) UsageError("give a file or --digest, not both");
    std::vector<uint8_t> digest = FromHex(args.digestHex, "the digest");
    if (digest.size() != DigestLength(algorithm)) {
      UsageError("a " + args.hash + " digest is " + std::to_string(DigestLength(algorithm)) +
                 " bytes, not " + std::to_string(digest.size()));
    }
    return digest;
  }
  if (args.file.empty()) UsageError("give a file to digest, or --digest HEX");
  return DigestFile(args.file, algorithm);
}

void AddCertNoOption(CLI::App *command, Args &args) {
  command->add_option("-n,--cert-no", args.certNo, "Certificate slot, 1 to 8 (default: 1)")
      ->check(CLI::Range(1, Key::kCertSlots));
}

// --- status ------------------------------------------------------------------

void RunStatus(Output &out) { ReportStatus(out); }

// --- pin ---------------------------------------------------------------------

void RunPinVerify(Context &ctx, Output &out) {
  PinInput pins(ctx.pins);
  pins.Require({PinRole::kUser});
  Key key;
  VerifyUserPin(key, pins);
  out.Set("family", FamilyLetter(key.family()));
  out.Set("verified", true);
  out.Say("PIN verified");
}

void RunPinChange(Context &ctx, Output &out) {
  PinInput pins(ctx.pins);
  pins.Require({PinRole::kUser, PinRole::kNewUser});
  Key key;
  SecureBuffer current = pins.Get(PinRole::kUser);
  SecureBuffer next = pins.Get(PinRole::kNewUser, true);
  key.ChangePin(current, next);
  out.Set("family", FamilyLetter(key.family()));
  out.Set("changed", true);
  out.Say("PIN changed");
}

void RunPinInstall(Context &ctx, Output &out) {
  PinInput pins(ctx.pins);
  pins.Require({PinRole::kAdmin, PinRole::kNewUser});
  Key key;
  SecureBuffer admin = pins.Get(PinRole::kAdmin);
  SecureBuffer next = pins.Get(PinRole::kNewUser, true);
  key.InstallPin(admin, next);
  out.Set("family", FamilyLetter(key.family()));
  out.Set("installed", true);
  out.Say("New user PIN installed; its tries are reset");
}

void RunPinTries(Context &ctx, Output &out) {
  PinInput pins(ctx.pins);
  pins.Require({PinRole::kUser});
  Key key;
  out.Set("family", FamilyLetter(key.family()));
  // A key tells the count only in answer to a wrong PIN.
  VerifyUserPin(key, pins);
  out.Set("verified", true);
  out.Set("pinTriesLeft", nullptr);
  out.Say("PIN correct: the key counts tries again from its full number");
}

// --- cert --------------------------------------------------------------------

void RunCertRead(Args &args, Output &out) {
  const CertForm form = ParseCertForm(args.form);
  Key key;
  const int number = args.certNo != 0 ? args.certNo : 1;
  const std::vector<uint8_t> der = key.ReadCert(number);
  out.Set("certNo", number);
  out.Set("bytes", der.size());
  const std::vector<uint8_t> data = CertificateIn(form, der);
  if (args.output == "-" && out.json()) {
    out.Set("certificate",
            form == CertForm::kPem ? std::string(data.begin(), data.end()) : ToHex(data));
    return;
  }
  WriteOutput(args.output, data);
  if (args.output != "-") {
    out.Set("file", args.output);
    out.Say("Certificate " + std::to_string(number) + " (" + DescribeCertificate(der) +
            ") written to " + args.output);
  }
}

void RunCertWrite(Context &ctx, Args &args, Output &out) {
  PinInput pins(ctx.pins);
  pins.Require({PinRole::kUser});
  NoStdinClash(ctx, args.file, "certificate");
  const std::vector<uint8_t> der = LoadCertificateDer(args.file);
  if (der.size() > kMaxCertificate) {
    UsageError("the certificate is " + std::to_string(der.size()) + " bytes; a key holds at most " +
               std::to_string(kMaxCertificate));
  }
  Key key;
  SelectIfAsked(key, args);
  VerifyUserPin(key, pins);
  key.WriteCert(der);
  out.Set("certNo", key.currentCert());
  out.Set("bytes", der.size());
  out.Say("Certificate " + std::to_string(key.currentCert()) +
          " written: " + DescribeCertificate(der));
}

void RunCertNumber(Args &args, Output &out) {
  Key key;
  if (args.number != 0) key.SelectCert(args.number);
  const int number = key.CertNumber();
  out.Set("certNo", number);
  out.Say("Current certificate number: " + std::to_string(number));
  if (args.number == 0) {
    out.Say("(each run of qelt connects afresh at number 1; --cert-no picks another)");
  }
}

// --- key ---------------------------------------------------------------------

void RunKeyGen(Context &ctx, Args &args, Output &out) {
  PinInput pins(ctx.pins);
  pins.Require({PinRole::kUser});
  Key key;
  SelectIfAsked(key, args);
  VerifyUserPin(key, pins);
  key.GenerateKey(args.bits);
  out.Set("certNo", key.currentCert());
  out.Set("bits", args.bits);
  out.Say("Generated a " + std::to_string(args.bits) + "-bit RSA key pair in slot " +
          std::to_string(key.currentCert()));
}

void RunKeyPubkey(Args &args, Output &out) {
  const CertForm form = ParseCertForm(args.form);
  Key key;
  SelectIfAsked(key, args);
  const std::vector<uint8_t> spki = key.PublicKey();
  out.Set("certNo", key.currentCert());
  out.Set("bits", PublicKeyBits(spki));
  const std::vector<uint8_t> data = PublicKeyIn(form, spki);
  if (args.output == "-" && out.json()) {
    out.Set("publicKey",
            form == CertForm::kPem ? std::string(data.begin(), data.end()) : ToHex(data));
    return;
  }
  WriteOutput(args.output, data);
  if (args.output != "-") {
    out.Set("file", args.output);
    out.Say("Public key of slot " + std::to_string(key.currentCert()) + " written to " +
            args.output);
  }
}

// --- sign, verify ------------------------------------------------------------

void RunSign(Context &ctx, Args &args, Output &out) {
  PinInput pins(ctx.pins);
  pins.Require({PinRole::kUser});
  if (args.digestHex.empty()) NoStdinClash(ctx, args.file, "data to sign");
  const int algorithm = ParseHashAlgorithm(args.hash);
  const std::vector<uint8_t> digest = DigestFromArgs(args, algorithm);
  Key key;
  SelectIfAsked(key, args);
  VerifyUserPin(key, pins);
  const std::vector<uint8_t> signature = key.SignDigest(algorithm, digest);
  out.Set("certNo", key.currentCert());
  out.Set("hash", args.hash);
  out.Set("digest", ToHex(digest));
  if (args.output.empty()) {
    out.Set("signature", ToHex(signature));
    out.Say(ToHex(signature));
    return;
  }
  Emit(out, args.output, "signature", signature.data(), signature.size());
}

void RunVerify(Args &args, Output &out) {
  const int algorithm = ParseHashAlgorithm(args.hash);
  if (args.file == "-" && args.signature == "-") {
    UsageError("the data and the signature cannot both come from standard input");
  }
  const std::vector<uint8_t> signature = ReadInput(args.signature, 4096);
  const std::vector<uint8_t> digest = DigestFromArgs(args, algorithm);
  Key key;
  SelectIfAsked(key, args);
  const bool valid = key.VerifyDigest(algorithm, digest, signature);
  out.Set("certNo", key.currentCert());
  out.Set("valid", valid);
  if (!valid) {
    throw ToolError(kExitRefused, "the signature is not valid for this digest and key pair");
  }
  out.Say("Signature valid (slot " + std::to_string(key.currentCert()) + ")");
}

// --- encrypt, decrypt --------------------------------------------------------

void RunEncrypt(Args &args, Output &out) {
  const std::vector<uint8_t> plain = ReadInput(args.input, 4096);
  Key key;
  SelectIfAsked(key, args);
  const std::vector<uint8_t> cipher = key.Encrypt(plain);
  out.Set("certNo", key.currentCert());
  Emit(out, args.output, "ciphertext", cipher.data(), cipher.size());
}

void RunDecrypt(Context &ctx, Args &args, Output &out) {
  PinInput pins(ctx.pins);
  pins.Require({PinRole::kUser});
  NoStdinClash(ctx, args.input, "ciphertext");
  const std::vector<uint8_t> cipher = ReadInput(args.input, 4096);
  Key key;
  SelectIfAsked(key, args);
  VerifyUserPin(key, pins);
  const SecureBuffer plain = key.Decrypt(cipher);
  out.Set("certNo", key.currentCert());
  Emit(out, args.output, "plaintext", plain.data(), plain.size(), true);
}

// --- random, container name --------------------------------------------------

void RunRandom(Args &args, Output &out) {
  Key key;
  const std::vector<uint8_t> bytes = key.Random(args.count);
  if (args.output.empty()) {
    out.Set("random", ToHex(bytes));
    out.Say(ToHex(bytes));
    return;
  }
  Emit(out, args.output, "random", bytes.data(), bytes.size());
}

void RunContainerName(Output &out) {
  Key key;
  if (key.family() != Family::kM) {
    throw ToolError(kExitRefused, std::string("keys of family ") + FamilyLetter(key.family()) +
                                      " have no container name");
  }
  const std::optional<std::string> name = key.ContainerName();
  if (!name) throw ToolError(kExitRefused, "the key did not give its container name");
  out.Set("containerName", *name);
  out.Say(*name);
}

// --- blank, format -----------------------------------------------------------

void RunBlank(Context &ctx, Args &args, Output &out) {
  RequireConfirmable(args.yes, "blank");
  PinInput pins(ctx.pins);
  pins.Require({PinRole::kAdmin});
  Key key;
  key.Need(Operation::kBlank, "blanking");
  Confirm(args.yes, "This erases every certificate and key pair on the family-M key.");
  SecureBuffer admin = pins.Get(PinRole::kAdmin);
  key.Blank(admin);
  out.Set("blanked", true);
  out.Say("Key blanked: certificates and key pairs erased, PINs and container name kept");
}

void RunFormat(Context &ctx, Args &args, Output &out) {
  RequireConfirmable(args.yes, "format");
  if (args.containerName.size() > QELT_CONTAINER_NAME_LENGTH) {
    UsageError("a container name has at most " + std::to_string(QELT_CONTAINER_NAME_LENGTH) +
               " bytes");
  }
  PinInput pins(ctx.pins);
  pins.Require({PinRole::kAdmin, PinRole::kNewUser});
  Key key;
  key.Need(Operation::kFormat, "formatting");
  Confirm(args.yes,
          "This erases everything on the family-M key and sets a new user PIN and container "
          "name.");
  SecureBuffer admin = pins.Get(PinRole::kAdmin);
  SecureBuffer user = pins.Get(PinRole::kNewUser, true);
  const std::vector<uint8_t> name(args.containerName.begin(), args.containerName.end());
  key.Format(admin, user, name, args.tries);
  out.Set("formatted", true);
  out.Set("containerName", args.containerName);
  out.Set("userPinTries", args.tries);
  out.Say("Key formatted: container \"" + args.containerName + "\", user PIN with " +
          std::to_string(args.tries) + " tries");
}

}  // namespace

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

void RequireConfirmable(bool yes, const char *what) {
  if (yes || PinInput::StdinIsTerminal()) return;
  UsageError(std::string("refusing to ") + what +
             " without confirmation: standard input is not a terminal; add --yes");
}

void Confirm(bool yes, const std::string &question) {
  if (yes) return;
  RequireConfirmable(false, "go on");
  const std::string prompt = question + " Type yes to go on: ";
  fputs(prompt.c_str(), stderr);
  fflush(stderr);
  std::string answer;
  for (;;) {
    char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    if (answer.size() < 16) answer.push_back(c);
  }
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  if (answer != "yes") throw ToolError(kExitUsage, "not confirmed: the key was not changed");
}

// In PC/SC mode the readers are listed whether or not a key answers.
void ReportReaders(Output &out) {
  const std::string mode = ReaderMode();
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
  std::unique_ptr<Key> key;
  try {
    key = std::make_unique<Key>();
  } catch (const ToolError &) {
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
    const size_t first = devices->find('1');
    if (first != std::string::npos) slot = static_cast<int>(first) + 1;
  }
  out.Set("slot", slot ? nlohmann::json(*slot) : nlohmann::json(nullptr));
  out.Set("deviceState", devices ? nlohmann::json(*devices) : nlohmann::json(nullptr));
  if (slot) {
    out.Say("Slot:            USB" + std::to_string(*slot));
  } else {
    out.Say(std::string("Slot:            not reported for family ") + FamilyLetter(key->family()));
  }
  if (devices) {
    std::string occupied;
    for (size_t i = 0; i < devices->size(); ++i) {
      if ((*devices)[i] == '1')
        occupied += (occupied.empty() ? "USB" : ", USB") + std::to_string(i + 1);
    }
    out.Say("Device state:    " + *devices + " (family " + FamilyLetter(key->family()) +
            " keys in " + occupied + ")");
  }

  const std::optional<int> tries = OptionalTries();
  out.Set("pinTriesLeft", tries ? nlohmann::json(*tries) : nlohmann::json(nullptr));
  out.Say(tries ? "PIN tries left:  " + std::to_string(*tries)
                : std::string("PIN tries left:  not known (a key tells only after a wrong PIN)"));

  const std::optional<std::string> name = key->ContainerName();
  out.Set("containerName", name ? nlohmann::json(*name) : nlohmann::json(nullptr));
  if (key->family() == Family::kM) {
    out.Say("Container name:  " + (name ? "\"" + *name + "\"" : std::string("not readable")));
  }
  ReportReaders(out);
}

void AddKeyCommands(CLI::App &app, Context &ctx) {
  // One run parses one command line: the arguments live as long as the program.
  static Args a;
  Context *c = &ctx;

  CLI::App *status = app.add_subcommand("status", "Show the key the library finds");
  status->callback([c] { c->action = RunStatus; });

  CLI::App *pin = app.add_subcommand("pin", "Verify, change, install the user PIN");
  pin->require_subcommand(1);
  pin->fallthrough();
  CLI::App *verify = pin->add_subcommand("verify", "Check the user PIN");
  AddPinOptions(verify, ctx, true, false, false);
  verify->callback([c] { c->action = [c](Output &o) { RunPinVerify(*c, o); }; });
  CLI::App *change = pin->add_subcommand("change", "Set a new user PIN (asks the current one)");
  AddPinOptions(change, ctx, true, true, false);
  change->callback([c] { c->action = [c](Output &o) { RunPinChange(*c, o); }; });
  CLI::App *install =
      pin->add_subcommand("install", "Install a new user PIN with the admin PIN (unblocks)");
  AddPinOptions(install, ctx, false, true, true);
  install->callback([c] { c->action = [c](Output &o) { RunPinInstall(*c, o); }; });
  CLI::App *tries =
      pin->add_subcommand("tries", "Try the user PIN and tell the tries left if it is wrong");
  AddPinOptions(tries, ctx, true, false, false);
  tries->callback([c] { c->action = [c](Output &o) { RunPinTries(*c, o); }; });

  CLI::App *cert = app.add_subcommand("cert", "Read and write certificates");
  cert->require_subcommand(1);
  cert->fallthrough();
  CLI::App *read = cert->add_subcommand("read", "Read a certificate");
  AddCertNoOption(read, a);
  read->add_option("-o,--output", a.output, "Output file, - for standard output")
      ->capture_default_str();
  read->add_option("--form", a.form, "pem or der")->capture_default_str();
  read->callback([c] { c->action = [](Output &o) { RunCertRead(a, o); }; });
  CLI::App *write = cert->add_subcommand("write", "Store a certificate (PEM or DER file)");
  write->add_option("file", a.file, "Certificate file, - for standard input")->required();
  AddCertNoOption(write, a);
  AddPinOptions(write, ctx, true, false, false);
  write->callback([c] { c->action = [c](Output &o) { RunCertWrite(*c, a, o); }; });
  CLI::App *number = cert->add_subcommand("number", "Show, or set for this run, the number");
  number->add_option("number", a.number, "Certificate number to select, 1 to 8")
      ->check(CLI::Range(1, Key::kCertSlots));
  number->callback([c] { c->action = [](Output &o) { RunCertNumber(a, o); }; });

  CLI::App *key = app.add_subcommand("key", "Generate key pairs, read public keys");
  key->require_subcommand(1);
  key->fallthrough();
  CLI::App *gen = key->add_subcommand("gen", "Generate an RSA key pair on the key");
  AddCertNoOption(gen, a);
  gen->add_option("--bits", a.bits, "1024 or 2048")
      ->check(CLI::IsMember({1024, 2048}))
      ->capture_default_str();
  AddPinOptions(gen, ctx, true, false, false);
  gen->callback([c] { c->action = [c](Output &o) { RunKeyGen(*c, a, o); }; });
  CLI::App *pub = key->add_subcommand("pubkey", "Read a public key (not on family M)");
  AddCertNoOption(pub, a);
  pub->add_option("-o,--output", a.output, "Output file, - for standard output")
      ->capture_default_str();
  pub->add_option("--form", a.form, "pem or der")->capture_default_str();
  pub->callback([c] { c->action = [](Output &o) { RunKeyPubkey(a, o); }; });

  CLI::App *sign = app.add_subcommand("sign", "Sign a file's digest, or a given digest");
  sign->add_option("file", a.file, "File to digest, - for standard input");
  sign->add_option("--digest", a.digestHex, "The digest in hex, instead of a file");
  sign->add_option("--hash", a.hash, "sha1 or sha256")
      ->check(CLI::IsMember({"sha1", "sha256"}))
      ->capture_default_str();
  sign->add_option("-o,--output", a.output,
                   "Write the raw signature to this file (- standard output); default: hex");
  AddCertNoOption(sign, a);
  AddPinOptions(sign, ctx, true, false, false);
  sign->callback([c] { c->action = [c](Output &o) { RunSign(*c, a, o); }; });
  sign->preparse_callback([](size_t) { a.output.clear(); });

  CLI::App *ver = app.add_subcommand("verify", "Check a signature with the key");
  ver->add_option("file", a.file, "File to digest, - for standard input");
  ver->add_option("--digest", a.digestHex, "The digest in hex, instead of a file");
  ver->add_option("-s,--signature", a.signature, "File with the raw signature")->required();
  ver->add_option("--hash", a.hash, "sha1 or sha256")
      ->check(CLI::IsMember({"sha1", "sha256"}))
      ->capture_default_str();
  AddCertNoOption(ver, a);
  ver->callback([c] { c->action = [](Output &o) { RunVerify(a, o); }; });

  CLI::App *enc = app.add_subcommand("encrypt", "Encrypt with the key's public key");
  enc->add_option("input", a.input, "Input file, - for standard input")->capture_default_str();
  enc->add_option("-o,--output", a.output, "Output file, - for standard output")
      ->capture_default_str();
  AddCertNoOption(enc, a);
  enc->callback([c] { c->action = [](Output &o) { RunEncrypt(a, o); }; });

  CLI::App *dec = app.add_subcommand("decrypt", "Decrypt with the key's private key");
  dec->add_option("input", a.input, "Input file, - for standard input")->capture_default_str();
  dec->add_option("-o,--output", a.output, "Output file, - for standard output")
      ->capture_default_str();
  AddCertNoOption(dec, a);
  AddPinOptions(dec, ctx, true, false, false);
  dec->callback([c] { c->action = [c](Output &o) { RunDecrypt(*c, a, o); }; });

  CLI::App *rnd = app.add_subcommand("random", "Random bytes from the key (not on family M)");
  rnd->add_option("count", a.count, "How many bytes, 1 to 4096")
      ->required()
      ->check(CLI::Range(1u, kMaxRandom));
  rnd->add_option("-o,--output", a.output,
                  "Write the raw bytes to this file (- standard output); default: hex");
  rnd->preparse_callback([](size_t) { a.output.clear(); });
  rnd->callback([c] { c->action = [](Output &o) { RunRandom(a, o); }; });

  CLI::App *name = app.add_subcommand("container-name", "Family M: the key container's name");
  name->callback([c] { c->action = RunContainerName; });

  CLI::App *blank = app.add_subcommand("blank", "Family M: erase certificates and key pairs");
  blank->add_flag("-y,--yes", a.yes, "Do not ask for confirmation");
  AddPinOptions(blank, ctx, false, false, true);
  blank->callback([c] { c->action = [c](Output &o) { RunBlank(*c, a, o); }; });

  CLI::App *format = app.add_subcommand("format", "Family M: erase everything, start afresh");
  format->add_flag("-y,--yes", a.yes, "Do not ask for confirmation");
  format->add_option("--container-name", a.containerName, "At most 37 bytes")->required();
  format->add_option("--tries", a.tries, "Tries of the new user PIN, 1 to 15")
      ->check(CLI::Range(1, 15))
      ->capture_default_str();
  AddPinOptions(format, ctx, false, true, true);
  format->callback([c] { c->action = [c](Output &o) { RunFormat(*c, a, o); }; });
}

}  // namespace qelt_tool
