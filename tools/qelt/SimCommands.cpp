// `qelt sim` manages the simulated key bay; `qelt demo` walks through a
// session on a fresh one.
#include <ctype.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>

#include "Bay.h"
#include "CardState.h"
#include "Certificates.h"
#include "Commands.h"
#include "ExitStatus.h"
#include "Hex.h"
#include "Key.h"
#include "PlatformFiles.h"

namespace qelt_tool {
namespace {

namespace fs = std::filesystem;

// forReset: also a bay whose registry was lost, which only a reset may open.
qsim::Bay OpenBay(bool forReset = false) {
  // Bay errors leave here as ToolError with the usage status, so callers need their own catch only
  // for what they do with the open bay.
  try {
    return forReset ? qsim::Bay::ForReset() : qsim::Bay();
  } catch (const qsim::BayError &e) {
    throw ToolError(kExitUsage, e.what());
  }
}

// The one JSON form of a key, shared by list, plug, unplug and replug, so a change here shows in
// the output of all four.
nlohmann::json KeyJson(const qsim::PluggedKey &key) {
  return {{"slot", key.slot}, {"family", qsim::FamilyName(key.family)}, {"id", key.id}};
}

void RunSimList(Output &out) {
  qsim::Bay bay = OpenBay();
  nlohmann::json keys = nlohmann::json::array();
  std::vector<qsim::PluggedKey> plugged, unpluggedKeys;
  try {
    // Both lists are fetched before anything is printed, so a bay that fails here leaves no
    // half-written listing.
    plugged = bay.Plugged();
    unpluggedKeys = bay.Unplugged();
  } catch (const qsim::BayError &e) {
    throw ToolError(kExitUsage, std::string(e.what()) + " (qelt sim reset starts it afresh)");
  }
  out.Say("Key bay " + qplat::PathText(bay.dir()) + ":");
  for (const qsim::PluggedKey &key : plugged) {
    keys.push_back(KeyJson(key));
    out.Say("  USB" + std::to_string(key.slot) + "  family " + qsim::FamilyName(key.family) + "  " +
            key.id);
  }
  if (plugged.empty()) out.Say("  (no key plugged in)");
  // Keys taken out keep their state; their ids are what `sim replug` needs.
  nlohmann::json unplugged = nlohmann::json::array();
  for (const qsim::PluggedKey &key : unpluggedKeys) {
    unplugged.push_back(KeyJson(key));
    out.Say("  out   family " + std::string(qsim::FamilyName(key.family)) + "  " + key.id);
  }
  out.Set("bay", qplat::PathText(bay.dir()));
  out.Set("readerMode", bay.ReaderMode());
  out.Set("keys", keys);
  out.Set("unplugged", unplugged);
}

void AddSimList(CLI::App *sim, Context &ctx) {
  OnChosen(sim->add_subcommand("list", "Show the keys plugged into the bay"), ctx, RunSimList);
}

// A slot as the tool prints it (USB3) or as its number (3).
int CheckedSlot(const std::string &text) {
  std::string digits = text;
  // Needing more than three characters leaves a bare "USB" whole, and the digit test below then
  // refuses it. The casts matter because toupper is undefined for negative char values. "usb3"
  // becomes "3".
  if (digits.size() > 3 && toupper(static_cast<unsigned char>(digits[0])) == 'U' &&
      toupper(static_cast<unsigned char>(digits[1])) == 'S' &&
      toupper(static_cast<unsigned char>(digits[2])) == 'B') {
    digits.erase(0, 3);
  }
  int slot = 0;
  // Two digits at most keep stoi within range, and the digit test keeps it from throwing. "03"
  // gives 3, while "", "+3" and "123" leave the slot at 0.
  const bool number = !digits.empty() && digits.size() <= 2 &&
                      digits.find_first_not_of("0123456789") == std::string::npos;
  if (number) slot = std::stoi(digits);
  // Slot 0 also stands for text that was no number, so one message serves both cases.
  if (slot < 1 || slot > qsim::kBaySlots) {
    const std::string last = std::to_string(qsim::kBaySlots);
    UsageError("no slot \"" + text + "\": slots are USB1 to USB" + last + ", or 1 to " + last);
  }
  return slot;
}

// Written out by hand, so it has to follow when qsim::kBaySlots changes.
constexpr const char *kSlotHelp = "USB1 to USB8, or 1 to 8";

struct PlugOptions {
  std::string family;
  std::string slot;
};

void RunSimPlug(const PlugOptions &args, Output &out) {
  const std::optional<qsim::Family> family = qsim::ParseFamily(args.family);
  // Checked before the bay is opened, so a mistyped family does not touch the bay.
  if (!family) UsageError("unknown family " + args.family + " (M, S, Z or H)");
  qsim::Bay bay = OpenBay();
  try {
    const qsim::PluggedKey key = bay.Plug(*family, CheckedSlot(args.slot));
    // Reported from the key that Plug returns, because the id is not known before the call.
    out.Set("key", KeyJson(key));
    out.Say("Plugged a new family-" + std::string(qsim::FamilyName(key.family)) + " key into USB" +
            std::to_string(key.slot) + " (" + key.id + ")");
  } catch (const qsim::BayError &e) {
    throw ToolError(kExitUsage, e.what());
  }
}

void AddSimPlug(CLI::App *sim, Context &ctx) {
  // CLI11 fills the options in during parsing, after this function has returned. The shared
  // pointer captured by the callback keeps their storage alive until then.
  const auto options = std::make_shared<PlugOptions>();
  CLI::App *plug = sim->add_subcommand("plug", "Plug a new key into a slot");
  plug->add_option("family", options->family, "M, S, Z or H")->required();
  plug->add_option("slot", options->slot, kSlotHelp)->required()->type_name("SLOT");
  OnChosen(plug, ctx, [options](Output &o) { RunSimPlug(*options, o); });
}

void RunSimUnplug(const std::string &slotAsked, Output &out) {
  qsim::Bay bay = OpenBay();
  const int slot = CheckedSlot(slotAsked);
  try {
    // Looked up before the unplugging, because the report below still needs the family and id once
    // the slot is empty.
    const std::optional<qsim::PluggedKey> key = bay.At(slot);
    if (!key) UsageError("no key in USB" + std::to_string(slot));
    bay.Unplug(slot);
    out.Set("key", KeyJson(*key));
    out.Say("Unplugged the family-" + std::string(qsim::FamilyName(key->family)) + " key from USB" +
            std::to_string(slot));
  } catch (const qsim::BayError &e) {
    throw ToolError(kExitUsage, e.what());
  }
}

void AddSimUnplug(CLI::App *sim, Context &ctx) {
  // Shared for the same reason as in AddSimPlug: the parser writes to it later.
  const auto slot = std::make_shared<std::string>();
  CLI::App *unplug = sim->add_subcommand("unplug", "Unplug the key in a slot");
  unplug->add_option("slot", *slot, kSlotHelp)->required()->type_name("SLOT");
  OnChosen(unplug, ctx, [slot](Output &o) { RunSimUnplug(*slot, o); });
}

struct ReplugOptions {
  std::string id;
  std::string slot;
};

void RunSimReplug(const ReplugOptions &args, Output &out) {
  qsim::Bay bay = OpenBay();
  try {
    // The id picks the key and the slot is given anew, so a key can return to a different slot
    // from the one it left. The family in the report comes from the returned key, since the user
    // named only the id.
    const qsim::PluggedKey key = bay.Replug(args.id, CheckedSlot(args.slot));
    out.Set("key", KeyJson(key));
    out.Say("Plugged the family-" + std::string(qsim::FamilyName(key.family)) + " key " + key.id +
            " back in, into USB" + std::to_string(key.slot));
  } catch (const qsim::BayError &e) {
    throw ToolError(kExitUsage, e.what());
  }
}

void AddSimReplug(CLI::App *sim, Context &ctx) {
  const auto options = std::make_shared<ReplugOptions>();
  CLI::App *replug = sim->add_subcommand("replug", "Plug an unplugged key back in, as it was left");
  replug->add_option("id", options->id, "the key's id (qelt sim list)")->required();
  replug->add_option("slot", options->slot, kSlotHelp)->required()->type_name("SLOT");
  OnChosen(replug, ctx, [options](Output &o) { RunSimReplug(*options, o); });
}

void RunSimReset(Output &out) {
  // A plain open would let a lost registry stop the very command that repairs it.
  qsim::Bay bay = OpenBay(true);
  try {
    bay.Reset();
  } catch (const qsim::BayError &e) {
    throw ToolError(kExitUsage, e.what());
  }
  out.Set("bay", qplat::PathText(bay.dir()));
  out.Say("Key bay " + qplat::PathText(bay.dir()) + " is back to its first state");
}

void AddSimReset(CLI::App *sim, Context &ctx) {
  OnChosen(sim->add_subcommand("reset", "Back to one family-M key in USB1"), ctx, RunSimReset);
}

// --- demo --------------------------------------------------------------------

class Demo {
 public:
  // Prints each line at once and records it too, so the text and the JSON tell the same session.
  // The Output is held by reference and must outlive this object.
  explicit Demo(Output &out) : out_(out), steps_(nlohmann::json::array()) {}

  void Step(const std::string &title) {
    ++number_;
    out_.Say("");
    out_.Say("Step " + std::to_string(number_) + ": " + title);
    // Opens the record that Note and Command add to. Both write to the last entry, so a Step has
    // to come before either of them.
    steps_.push_back({{"step", number_},
                      {"title", title},
                      {"commands", nlohmann::json::array()},
                      {"notes", nlohmann::json::array()}});
  }
  void Note(const std::string &line) {
    out_.Say("  " + line);
    steps_.back()["notes"].push_back(line);
  }
  void Command(const std::string &command) {
    out_.Say("  $ " + command);
    steps_.back()["commands"].push_back(command);
  }
  // Hands the record over in one go at the end. A demo that throws midway has printed its steps
  // but has not set "steps".
  void Finish() { out_.Set("steps", steps_); }

 private:
  Output &out_;
  int number_ = 0;
  nlohmann::json steps_;
};

// The length leaves out the terminating zero, which is not part of the PIN.
SecureBuffer DemoPin(const char *pin) { return SecureBuffer(pin, strlen(pin)); }

// A throwaway certificate for the demo, signed by a software key: it shows
// the round trip, not a real enrolment.
std::vector<uint8_t> SampleCertificate() {
  // The smart pointers free the key and the certificate on the throwing paths as well.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!pkey || !cert) throw ToolError(kExitRefused, "cannot make the sample certificate");
  // The version field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // Both times are offsets in seconds from now: valid from this moment for 365 days, or 31,536,000
  // seconds.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  // This points into the certificate, which keeps ownership, so it must not be freed here.
  X509_NAME *name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("qelt demo"), -1, -1, 0);
  // Using the subject as issuer and signing with the certificate's own key makes it self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), pkey.get());
  // Signing comes after all the fields are set, because the signature covers them; a later change
  // would make it invalid.
  if (X509_sign(cert.get(), pkey.get(), EVP_sha256()) == 0) {
    throw ToolError(kExitRefused, "cannot sign the sample certificate");
  }
  // A null pointer asks i2d_X509 to allocate the output, which is why OPENSSL_free has to release
  // it. A failed encoding has a length of zero or less and gives an empty vector.
  unsigned char *der = nullptr;
  const int length = i2d_X509(cert.get(), &der);
  std::vector<uint8_t> out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  return out;
}

std::vector<uint8_t> Sha256(const std::string &text) {
  // SHA-256 gives 32 bytes, so the vector already has its final size and the reported length is
  // not needed.
  std::vector<uint8_t> digest(32);
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

bool BayIsFresh(const fs::path &dir) {
  std::error_code ec;
  // A missing directory and an empty one both count as fresh, which is why a directory just made
  // by mktemp is accepted.
  return !fs::exists(dir, ec) || fs::is_empty(dir, ec);
}

// The demo runs only on a bay it may change: a fresh one, or one it resets.
qsim::Bay OpenDemoBay(bool reset) {
  // The path is judged before a Bay is opened, because opening can create a bay there and the
  // directory would no longer look fresh.
  const fs::path dir = qsim::Bay::DefaultDir();
  if (!BayIsFresh(dir) && !reset) {
    UsageError(
        "qelt demo plugs and unplugs keys: run it on a fresh bay (QELT_SIM_HOME=$(mktemp "
        "-d) qelt demo), or add --reset to put the bay in " +
        qplat::PathText(dir) + " back to its first state");
  }
  // With reset asked for, a bay whose registry was lost opens too; RunDemo then resets it before
  // showing anything.
  return OpenBay(reset);
}

void ShowBay(Demo &demo, qsim::Bay &bay) {
  demo.Step("the key bay");
  demo.Command("qelt sim list");
  for (const qsim::PluggedKey &key : bay.Plugged()) {
    demo.Note("USB" + std::to_string(key.slot) + " holds a family-" + qsim::FamilyName(key.family) +
              " key");
  }
  demo.Note("the bay lives in " + qplat::PathText(bay.dir()) + " (QELT_SIM_HOME)");
}

void ShowBinding(Demo &demo) {
  demo.Step("what the library finds");
  demo.Command("qelt status");
  // Each step builds its own Key, as each command shown would, so a PIN verified in one step is
  // verified again in the next step that needs it.
  Key key;
  demo.Note(std::string("QELT_InitSCard probed M, S, Z, H and bound family ") +
            FamilyLetter(key.family()));
  if (const auto name = key.ContainerName()) demo.Note("container name: \"" + *name + "\"");
}

void ShowPinCheck(Demo &demo, const SecureBuffer &userPin) {
  demo.Step("a wrong PIN, then the right one");
  demo.Command("qelt pin verify");
  Key key;
  try {
    // The refusal is expected here and turned into a note, so the demo goes on.
    key.VerifyPin(DemoPin("000000"));
  } catch (const ToolError &e) {
    demo.Note(std::string("a wrong PIN: ") + e.what());
  }
  // Follows the wrong PIN so that the step ends with a full count of tries. Nothing catches a
  // failure here, so it ends the demo.
  key.VerifyPin(userPin);
  demo.Note("the default user PIN (see docs/virtual-card.md) verified; the tries are full again");
}

// Returns the signature.
std::vector<uint8_t> ShowSigning(Demo &demo, const SecureBuffer &userPin,
                                 const std::vector<uint8_t> &digest) {
  demo.Step("a key pair and a signature");
  demo.Command("qelt key gen --bits 2048 && qelt sign message.txt -o message.sig");
  Key key;
  // The PIN comes before both generating the key pair and signing, which share this one Key.
  key.VerifyPin(userPin);
  key.GenerateKey(2048);
  demo.Note("generated a 2048-bit RSA key pair in certificate slot 1, on the key");
  std::vector<uint8_t> signature = key.SignDigest(2, digest);
  // Sixteen hex digits show the first 8 of the digest's 32 bytes.
  demo.Note("signed the SHA-256 digest " + ToHex(digest).substr(0, 16) +
            "...: " + std::to_string(signature.size()) + "-byte PKCS #1 v1.5 signature");
  return signature;
}

void ShowVerifying(Demo &demo, const std::vector<uint8_t> &digest,
                   const std::vector<uint8_t> &signature) {
  demo.Step("checking the signature");
  demo.Command("qelt verify message.txt -s message.sig");
  Key key;
  // Passes the same first argument, 2, as the SignDigest call in ShowSigning. The pair made there
  // must still be on the key.
  demo.Note(key.VerifyDigest(2, digest, signature) ? "the key says: valid"
                                                   : "the key says: NOT valid");
  // The counter-check: the signature stays the same and only the digest changes, so a check that
  // accepted everything would show up here.
  std::vector<uint8_t> other = Sha256("a different message\n");
  demo.Note(key.VerifyDigest(2, other, signature)
                ? "a different message: valid (unexpected!)"
                : "the same signature on a different message: not valid, as it should be");
}

void ShowEncryption(Demo &demo, const SecureBuffer &userPin) {
  demo.Step("encrypting and decrypting");
  demo.Command("qelt encrypt secret.txt -o secret.bin && qelt decrypt secret.bin");
  Key key;
  const std::string message = "meet at noon";
  // Encrypting needs only the public key, so it runs before the PIN is verified; decrypting with
  // the private key comes after.
  const std::vector<uint8_t> cipher =
      key.Encrypt(std::vector<uint8_t>(message.begin(), message.end()));
  demo.Note("encrypted " + std::to_string(message.size()) + " bytes into " +
            std::to_string(cipher.size()) + " with the key's public key");
  key.VerifyPin(userPin);
  const SecureBuffer plain = key.Decrypt(cipher);
  // The sizes are compared first, so memcmp never reads past a shorter result. The message is 12
  // bytes long.
  const bool same =
      plain.size() == message.size() && memcmp(plain.data(), message.data(), message.size()) == 0;
  demo.Note(same ? "decrypted on the key with the private key: the same text came back"
                 : "decrypted text differs!");
  // The note is printed before the throw, so the user sees which step failed.
  if (!same) throw ToolError(kExitRefused, "decryption gave other bytes");
}

void ShowCertificate(Demo &demo, const SecureBuffer &userPin, const std::vector<uint8_t> &der) {
  demo.Step("storing a certificate");
  // The sample is not of the key's own pair, which cert write refuses
  // without --force.
  demo.Command("qelt cert write demo.pem --force && qelt cert read -o back.pem");
  Key key;
  key.VerifyPin(userPin);
  key.WriteCert(der);
  demo.Note("wrote a sample certificate (" + DescribeCertificate(der) + ") into slot 1");
  // The bytes are read back from the key and compared whole, so the check covers the writing and
  // the reading together.
  const std::vector<uint8_t> back = key.ReadCert(1);
  demo.Note(back == der ? "read it back: the same " + std::to_string(der.size()) + " bytes"
                        : "read back other bytes!");
  if (back != der) throw ToolError(kExitRefused, "the certificate read back differs");
}

// A family-S key beside the family-M key, then the M key out and back in
// with what it held (`der` in certificate slot 1).
void ShowSecondFamily(Demo &demo, qsim::Bay &bay, const std::vector<uint8_t> &der) {
  {
    // The Key objects of this function live in blocks of their own, so each is gone before the bay
    // is changed for the next one.
    demo.Step("a second family");
    demo.Command("qelt sim plug S 2 && qelt status");
    // Slot 2 is free because the demo starts on a fresh or reset bay and has used only USB1 so
    // far.
    bay.Plug(qsim::Family::S, 2);
    Key key;
    demo.Note(std::string("with keys in USB1 (M) and USB2 (S) the library binds family ") +
              FamilyLetter(key.family()) + ": it tries M first");
  }
  // The id is taken while the key is still in its slot, because Replug needs it after the slot has
  // been emptied.
  const std::optional<qsim::PluggedKey> mKey = bay.At(1);
  if (!mKey) throw ToolError(kExitRefused, "the family-M key left USB1");
  {
    demo.Command("qelt sim unplug 1 && qelt status && qelt random 16");
    bay.Unplug(1);
    Key key;
    // The device state is optional; without one the note just leaves that part out.
    const std::optional<std::string> devices = key.DeviceState();
    demo.Note(std::string("without the M key it binds family ") + FamilyLetter(key.family()) +
              (devices ? ", device state " + *devices : std::string()));
    demo.Note("16 random bytes from the key: " + ToHex(key.Random(16)));
  }
  demo.Command("qelt sim replug " + mKey->id + " 1 && qelt cert read");
  bay.Replug(mKey->id, 1);
  Key key;
  // The family is tested first, so the certificate is read only when the M key is the one bound.
  // Equal bytes show that its contents survived being unplugged.
  const bool kept = key.family() == Family::kM && key.ReadCert(1) == der;
  demo.Note(kept ? "the M key is back as it was left: bound again, its certificate still in slot 1"
                 : "the M key came back changed!");
  if (!kept) throw ToolError(kExitRefused, "the replugged key lost its state");
}

void RunDemo(bool reset, Output &out) {
  qsim::Bay bay = OpenDemoBay(reset);
  Demo demo(out);
  // Comes before the first step, so the demo starts from the one family-M key that later steps
  // expect in USB1.
  if (reset) bay.Reset();
  out.Set("bay", qplat::PathText(bay.dir()));

  ShowBay(demo, bay);
  ShowBinding(demo);
  const SecureBuffer userPin = DemoPin(qsim::MCardDefaults::kUserPin);
  ShowPinCheck(demo, userPin);
  // The digest and signature pass from signing to verifying, and the certificate from storing to
  // the replug check. The steps also build on what earlier ones left on the key, so their order
  // matters.
  const std::vector<uint8_t> digest = Sha256("hello from the qelt demo\n");
  const std::vector<uint8_t> signature = ShowSigning(demo, userPin, digest);
  ShowVerifying(demo, digest, signature);
  ShowEncryption(demo, userPin);
  const std::vector<uint8_t> der = SampleCertificate();
  ShowCertificate(demo, userPin, der);
  ShowSecondFamily(demo, bay, der);

  demo.Step("done");
  demo.Note("every command above exists on its own: qelt --help lists them");
  demo.Note("qelt sim reset puts the bay back to one family-M key in USB1");
  demo.Finish();
}

void AddDemo(CLI::App &app, Context &ctx) {
  // Starts as false, so without the flag a bay already in use is refused.
  const auto reset = std::make_shared<bool>(false);
  CLI::App *demo = app.add_subcommand("demo", "A guided session on a fresh simulated bay");
  demo->add_flag("--reset", *reset, "Put the bay back to its first state first");
  OnChosen(demo, ctx, [reset](Output &o) { RunDemo(*reset, o); });
}

}  // namespace

void AddSimCommands(CLI::App &app, Context &ctx) {
  CLI::App *sim = app.add_subcommand("sim", "Manage the simulated key bay");
  // Exactly one subcommand is needed, so "qelt sim" alone is an error.
  sim->require_subcommand(1);
  // Lets options of the enclosing command stand after a subcommand's name. Subcommands inherit
  // this when they are created, so it has to be set before they are added.
  sim->fallthrough();
  AddSimList(sim, ctx);
  AddSimPlug(sim, ctx);
  AddSimUnplug(sim, ctx);
  AddSimReplug(sim, ctx);
  AddSimReset(sim, ctx);
  // Goes on the application itself, so it is run as "qelt demo", not "qelt sim demo".
  AddDemo(app, ctx);
}

}  // namespace qelt_tool
