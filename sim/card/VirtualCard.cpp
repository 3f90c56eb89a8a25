/*
 * Simulates a smart card in memory: parses a JSON state into PIN records and certificate slots,
 * then answers command APDUs given to Transmit. Transmit splits the APDU into a Command, Dispatch
 * gathers chained parts and routes by class and instruction, and a handler returns data plus a
 * two-byte status word. Handlers share state_, which persists, and session fields such as
 * applicationSelected_, userVerified_ and certNo_, which PowerOn resets. Signing, for instance,
 * needs SELECT by name, then VERIFY, then the PSO command. Handlers that alter state_ set
 * changed_, and CheckPin also calls saveNow_, when set, before it compares a PIN.
 */
#include "VirtualCard.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "BackendCodes.h"
#include "CardState.h"
#include "KeyText.h"
#include "PinHash.h"

namespace qsim {

using namespace qelt;  // the backend codes

namespace {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

// Chained data is gathered before its handler runs, so this limit bounds the memory that a chain
// can hold. The longest certificate sets it, and PSO data shares it.
constexpr size_t kMaxChain = VirtualCard::kMaxCertificate;
// Lengths in bytes as the card receives them. The handlers check them before CheckPin, so a PIN of
// impossible length costs no try.
constexpr size_t kUserPinMin = 2, kUserPinMax = 6;
constexpr size_t kAdminPinMin = 4, kAdminPinMax = 16;

// DigestInfoOf puts this array, or the one below, in front of a bare digest. The 15 bytes here and
// a 20-byte digest give 35 bytes; the 19 below and a 32-byte digest give 51.
const uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                               0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const uint8_t kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// A bare status answer, high byte first: 0x1234 becomes 12 34.
Bytes Sw(uint16_t sw) { return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)}; }

// Takes the data by value so that a caller can move a buffer in. The status word comes last, where
// the reader of a response expects it.
Bytes WithSw(Bytes data, uint16_t sw) {
  data.push_back(static_cast<uint8_t>(sw >> 8));
  data.push_back(static_cast<uint8_t>(sw));
  return data;
}

// Deleters for the OpenSSL handles, so that the early returns and throws below release them. The
// OpenSSL free functions accept null, which keeps a failed allocation harmless.
struct PkeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO *p) const { BIO_free(p); }
};
struct BnFree {
  void operator()(BIGNUM *p) const { BN_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

std::string Hex(const uint8_t *p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 0x0F]);
  }
  return out;
}

// Returns -1 for a character that is no hexadecimal digit; Unhex relies on the sign to tell it
// from the values 0 to 15.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reports the field's path and the reason but not the value, which may be a PIN hash or a private
// key. Being noreturn, it lets callers go on as if their check had passed.
[[noreturn]] void Damaged(const std::string &field, const std::string &why) {
  throw CardStateError("card state: " + field + ": " + why);
}

// Decodes two digits to a byte: "3f" gives hi 3 and lo 15, so 3 << 4 | 15 = 0x3F. An empty string
// gives an empty result, so callers that need a fixed length check it themselves.
Bytes Unhex(const json &value, const std::string &field) {
  if (!value.is_string()) Damaged(field, "not a hexadecimal string");
  const std::string &s = value.get_ref<const std::string &>();
  if (s.size() % 2 != 0) Damaged(field, "odd number of hexadecimal digits");
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigit(s[2 * i]), lo = HexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) Damaged(field, "not hexadecimal");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// The reference returned points into object, which must outlive its use. A missing member throws
// instead of being created, as operator[] would do on a mutable value.
const json &Member(const json &object, const char *name, const std::string &field) {
  if (!object.is_object()) Damaged(field, "not an object");
  auto it = object.find(name);
  if (it == object.end()) Damaged(field + "." + name, "missing");
  return *it;
}

int IntMember(const json &object, const char *name, const std::string &field, int lo, int hi) {
  const json &v = Member(object, name, field);
  if (!v.is_number_integer()) Damaged(field + "." + name, "not an integer");
  // Compared as long long before narrowing to int, so a large number cannot wrap into the range.
  // An unsigned value above the long long range turns negative here and is refused too, since the
  // callers pass a lo of 0 or more.
  const auto n = v.get<long long>();
  if (n < lo || n > hi) Damaged(field + "." + name, "out of range");
  return static_cast<int>(n);
}

// Yields a null Pkey when the reader returns null, so each caller tests the result before use.
Pkey ParsePrivateKey(const std::string &pem) {
  return Pkey(ReadPrivateKeyPem(pem.data(), pem.size()));
}

// Writes the key as unencrypted PEM, the form that Slot::privateKey holds and SaveState emits. The
// caller owns the string and has to wipe it.
std::string PemOf(EVP_PKEY *key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("cannot encode a private key");
  char *data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<size_t>(n));
  // The BIO still owns this buffer and is freed on return, so the key text is wiped here, after
  // the copy into pem.
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  return pem;
}

// Encodes in two passes: a null target asks for the length, then the second call writes.
// i2d_PUBKEY advances the pointer it gets, hence the separate p, which keeps der itself intact.
Bytes PublicKeyDer(EVP_PKEY *key) {
  const int n = i2d_PUBKEY(key, nullptr);
  if (n <= 0) throw std::runtime_error("cannot encode a public key");
  Bytes der(static_cast<size_t>(n));
  uint8_t *p = der.data();
  i2d_PUBKEY(key, &p);
  return der;
}

// True when the bytes are one whole certificate. d2i_X509 moves p past what it has read, so
// comparing p with the end refuses a valid certificate followed by extra bytes.
bool IsCertificateDer(const Bytes &der) {
  const uint8_t *p = der.data();
  X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  const bool whole = cert != nullptr && p == der.data() + der.size();
  X509_free(cert);
  return whole;
}

// The older records' derivation, kept to read them: one SHA-256 of salt and
// PIN, which a stolen state file gives back in a second.
void LegacyHashPin(const std::array<uint8_t, 16> &salt, const uint8_t *pin, size_t length,
                   std::array<uint8_t, 32> &hash) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  unsigned int n = 0;
  // The && chain stops at the first failing step, and the context is freed on either outcome
  // before the throw. An empty PIN skips its update, so pin may then be null.
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, salt.data(), salt.size()) == 1 &&
                  (length == 0 || EVP_DigestUpdate(ctx, pin, length) == 1) &&
                  EVP_DigestFinal_ex(ctx, hash.data(), &n) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("SHA-256 failed");
}

// The "kdf" of a record made from one of the older form without its PIN:
// PBKDF2 over the older hash, as costly to search as today's form.
constexpr const char *kWrappedPinKdf = "pbkdf2-hmac-sha256-of-sha256";

// PBKDF2 with the salt and count over the older form's hash.
void WrapLegacyHash(const std::array<uint8_t, 16> &salt, int iterations,
                    std::array<uint8_t, 32> &hash) {
  // hash is both the input and the output of the derivation, so the older hash is first copied
  // aside and wiped afterwards. Applying this twice to one record would make its PIN fail for
  // good, so the record's wrapped flag has to be set with it.
  std::array<uint8_t, 32> legacy = hash;
  DerivePinHash(salt.data(), salt.size(), iterations, legacy.data(), legacy.size(), hash.data());
  OPENSSL_cleanse(legacy.data(), legacy.size());
}

// The hash of the record's form: PBKDF2 with its count, or PBKDF2 over the
// older hash (wrapped).
void HashPin(const std::array<uint8_t, 16> &salt, int iterations, bool wrapped, const uint8_t *pin,
             size_t length, std::array<uint8_t, 32> &hash) {
  // The records use std::array fields of 16 and 32 bytes, while DerivePinHash writes
  // kPinHashLength bytes. Changing a constant without the fields stops the build here instead of
  // overrunning an array.
  static_assert(kPinSaltLength == 16 && kPinHashLength == 32, "the record's field lengths");
  if (!wrapped)
    return DerivePinHash(salt.data(), salt.size(), iterations, pin, length, hash.data());
  // hash holds the older form for a moment, then WrapLegacyHash replaces it in place. This repeats
  // the steps by which Parse converted the stored value, so a right PIN arrives at the same 32
  // bytes.
  LegacyHashPin(salt, pin, length, hash);
  WrapLegacyHash(salt, iterations, hash);
}

// Puts the remaining tries into the low bits of the status word, so the host learns the count from
// a failed VERIFY.
uint16_t Counter(uint8_t triesLeft) {
  return static_cast<uint16_t>(SW_TRIES_LEFT | (triesLeft & TRIES_LEFT_MASK));
}

}  // namespace

// One parsed command APDU (short form only).
struct VirtualCard::Command {
  // data points into the buffer given to Transmit and is not owned, so a Command must not outlive
  // that call. data is null and lc is 0 unless hasData is set, which is why handlers test hasData
  // before reading.
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  bool chained = false;
  const uint8_t *data = nullptr;
  size_t lc = 0;
  bool hasData = false;
  bool hasLe = false;
  size_t le = 0;  // 1..256
  uint16_t P1P2() const { return static_cast<uint16_t>(p1 << 8 | p2); }
};

const std::vector<uint8_t> &VirtualCard::ApplicationId() {
  static const std::vector<uint8_t> aid(std::begin(MCARD_AID), std::end(MCARD_AID));
  return aid;
}

// Throws CardStateError on a damaged state, so a constructed card holds values within the ranges
// that Parse checks.
VirtualCard::VirtualCard(const nlohmann::json &state) : state_(Parse(state)) {}

// Private keys are kept as PEM text in ordinary strings, which freeing alone would leave readable
// in memory. The open chain is wiped as well, since it may hold part of a PSO input.
VirtualCard::~VirtualCard() {
  for (Slot &slot : state_.slots) OPENSSL_cleanse(slot.privateKey.data(), slot.privateKey.size());
  OPENSSL_cleanse(chain_.data.data(), chain_.data.size());
}

// Call it on a state that was loaded from or saved by a card once it is no longer needed. The
// strings keep their length but become zero bytes, so the value cannot be loaded afterwards.
void VirtualCard::WipeSecrets(nlohmann::json &state) {
  // Every string: the PIN hashes and the private keys among them. A walk
  // with its own stack, for a value nested however deep.
  std::vector<json *> pending{&state};
  while (!pending.empty()) {
    json *node = pending.back();
    pending.pop_back();
    if (node->is_string()) {
      std::string &text = node->get_ref<std::string &>();
      OPENSSL_cleanse(text.data(), text.size());
    } else if (node->is_structured()) {
      // The pointers stay valid during the walk because nothing is added to or removed from the
      // JSON value; just the bytes of its strings change.
      for (json &child : *node) pending.push_back(&child);
    }
  }
}

void VirtualCard::LoadState(const nlohmann::json &state) {
  // Parsed completely before anything is touched: if Parse throws, the card keeps its old state,
  // its keys and its session.
  Persistent fresh = Parse(state);
  for (Slot &slot : state_.slots) OPENSSL_cleanse(slot.privateKey.data(), slot.privateKey.size());
  state_ = std::move(fresh);
  changed_ = false;
  // A state without the application leaves nothing for the session to refer to, so selection and
  // verification are dropped. With the application present the session goes on, and certNo_ stays
  // valid because the number of slots is fixed.
  if (!state_.application) {
    currentDf_ = Df::kMaster;
    efSelected_ = false;
    applicationSelected_ = false;
    userVerified_ = false;
  }
}

// Builds a separate Persistent and returns it only when all checks have passed. The handlers lean
// on these checks: counters fit four bits, the container name fits its record, and a stored key is
// RSA with output that fits a response.
VirtualCard::Persistent VirtualCard::Parse(const nlohmann::json &state) {
  Persistent p;
  if (!state.is_object()) Damaged("(top)", "not an object");
  const json &format = Member(state, "format", "(top)");
  if (format != "qsim-mcard") Damaged("format", "not a family-M card state");
  IntMember(state, "version", "(top)", 1, 1);
  const json &app = Member(state, "application", "(top)");
  if (!app.is_boolean()) Damaged("application", "not a boolean");
  p.application = app.get<bool>();

  auto pin = [&](const char *name, PinRecord &record) {
    const json &r = Member(state, name, "(top)");
    const Bytes salt = Unhex(Member(r, "salt", name), std::string(name) + ".salt");
    Bytes hash = Unhex(Member(r, "hash", name), std::string(name) + ".hash");
    // The lengths are checked before the copies, because the targets are fixed arrays that
    // std::copy would otherwise overrun.
    if (salt.size() != record.salt.size()) Damaged(std::string(name) + ".salt", "wrong length");
    if (hash.size() != record.hash.size()) Damaged(std::string(name) + ".hash", "wrong length");
    std::copy(salt.begin(), salt.end(), record.salt.begin());
    std::copy(hash.begin(), hash.end(), record.hash.begin());
    OPENSSL_cleanse(hash.data(), hash.size());
    // A record without "kdf" is of the older form, which a stolen file gives
    // back in a second: wrapped at once, without the PIN, so that whatever
    // write comes next stores it so.
    if (r.is_object() && r.contains("kdf")) {
      // The wrapped flag records which of the two named derivations made the hash. Any other
      // value, including one that is not a string, compares unequal to both names and is refused.
      record.wrapped = r["kdf"] == kWrappedPinKdf;
      if (r["kdf"] != kPinKdf && !record.wrapped)
        Damaged(std::string(name) + ".kdf", "not " + std::string(kPinKdf));
      record.iterations = IntMember(r, "iterations", name, 1, kMaxPinIterations);
    } else {
      record.iterations = kPinIterations;
      record.wrapped = true;
      WrapLegacyHash(record.salt, record.iterations, record.hash);
    }
    // At most 15, because GetData packs both counters into one byte. maxTries is read first since
    // it is the upper bound for triesLeft: with maxTries 3, a stored triesLeft of 4 is refused.
    record.maxTries = static_cast<uint8_t>(IntMember(r, "maxTries", name, 1, 15));
    record.triesLeft = static_cast<uint8_t>(IntMember(r, "triesLeft", name, 0, record.maxTries));
  };
  pin("userPin", p.user);
  pin("adminPin", p.admin);
  p.containerName = Unhex(Member(state, "containerName", "(top)"), "containerName");
  if (p.containerName.size() > kContainerNameLength) Damaged("containerName", "too long");

  const json &slots = Member(state, "slots", "(top)");
  if (!slots.is_array()) Damaged("slots", "not an array");
  for (const json &s : slots) {
    const int number = IntMember(s, "number", "slots[]", 1, kCertSlots);
    const std::string field = "slots[" + std::to_string(number) + "]";
    // Slots are numbered from 1 in the file and on the card but from 0 in the array: number 1 is
    // slots[0]. IntMember has already kept the index within kCertSlots.
    Slot &slot = p.slots[static_cast<size_t>(number - 1)];
    if (!slot.certificate.empty() || !slot.privateKey.empty()) Damaged(field, "listed twice");
    if (s.contains("certificate")) {
      slot.certificate = Unhex(s["certificate"], field + ".certificate");
      if (slot.certificate.size() > kMaxCertificate || !IsCertificateDer(slot.certificate))
        Damaged(field + ".certificate", "not a DER certificate");
    }
    if (s.contains("privateKey")) {
      if (!s["privateKey"].is_string()) Damaged(field + ".privateKey", "not a string");
      slot.privateKey = s["privateKey"].get<std::string>();
      // Parsed here merely to check it; the slot keeps the PEM text, and each later use parses it
      // again. The size limit keeps a signature or a decrypted block within one response.
      Pkey key = ParsePrivateKey(slot.privateKey);
      if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA ||
          EVP_PKEY_get_size(key.get()) > static_cast<int>(kMaxResponseData))
        Damaged(field + ".privateKey", "not an RSA private key of at most 2048 bits");
    }
  }
  return p;
}

// The result holds the PIN hashes and the private keys in plain PEM, so the caller should pass it
// to WipeSecrets when done. It leaves changed_ alone.
nlohmann::json VirtualCard::SaveState() const {
  auto pin = [](const PinRecord &r) {
    json record{{"salt", Hex(r.salt.data(), r.salt.size())},
                {"hash", Hex(r.hash.data(), r.hash.size())},
                {"maxTries", r.maxTries},
                {"triesLeft", r.triesLeft}};
    // Written in each record, so a record that came in without "kdf" leaves with the wrapped name
    // and is not wrapped a second time at the next load.
    record["kdf"] = r.wrapped ? kWrappedPinKdf : kPinKdf;
    record["iterations"] = r.iterations;
    return record;
  };
  json slots = json::array();
  for (size_t i = 0; i < state_.slots.size(); ++i) {
    const Slot &s = state_.slots[i];
    // Empty slots are left out. Parse starts with empty slots, so a missing entry reads back as
    // the same thing.
    if (s.certificate.empty() && s.privateKey.empty()) continue;
    json entry{{"number", i + 1}};
    if (!s.certificate.empty())
      entry["certificate"] = Hex(s.certificate.data(), s.certificate.size());
    if (!s.privateKey.empty()) entry["privateKey"] = s.privateKey;
    slots.push_back(std::move(entry));
  }
  return json{{"format", "qsim-mcard"},
              {"version", 1},
              {"application", state_.application},
              {"userPin", pin(state_.user)},
              {"adminPin", pin(state_.admin)},
              {"containerName", Hex(state_.containerName.data(), state_.containerName.size())},
              {"slots", std::move(slots)}};
}

std::vector<uint8_t> VirtualCard::Atr() {
  // Direct convention, T=0 and T=1 offered, ten historical bytes, TCK last.
  Bytes atr = {0x3B, 0x8A, 0x80, 0x01, 'Q', 'S', 'I', 'M', '-', 'M', 'C', 'A', 'R', 'D'};
  uint8_t tck = 0;
  // Starts at 1 because the check byte leaves out the first byte, 0x3B. XOR over everything after
  // it, check byte included, then gives 0.
  for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
  atr.push_back(tck);
  return atr;
}

// Resets the session and leaves state_ alone, so keys and spent PIN tries survive a power cycle.
// Switching the card off and on therefore gives no new tries.
void VirtualCard::PowerOn() {
  currentDf_ = Df::kMaster;
  efSelected_ = false;
  applicationSelected_ = false;
  userVerified_ = false;
  certNo_ = 1;
  OPENSSL_cleanse(chain_.data.data(), chain_.data.size());
  chain_ = Chain();
}

// Always answers with at least a status word: exceptions from the handlers, from OpenSSL wrappers
// or from saveNow_ are turned into one here, so none reaches the caller.
std::vector<uint8_t> VirtualCard::Transmit(const uint8_t *apdu, size_t length) {
  try {
    if (length < 4 || apdu == nullptr) return Sw(SW_WRONG_LENGTH);
    Command c;
    c.cla = apdu[0];
    c.ins = apdu[1];
    c.p1 = apdu[2];
    c.p2 = apdu[3];
    // The length alone tells the forms apart. Four bytes have neither data nor Le; with five, the
    // last byte is Le, where 00 means 256.
    if (length == 5) {
      c.hasLe = true;
      c.le = apdu[4] == 0 ? 256 : apdu[4];
    } else if (length > 5) {
      c.lc = apdu[4];
      // Lc 00 would open an extended-length APDU, which this card does not take.
      if (c.lc == 0) return Sw(SW_WRONG_LENGTH);
      // Lc must account for the whole APDU. With 8 bytes, Lc 3 means data and no Le (5 + 3), Lc 2
      // means data and a final Le (6 + 2), and any other Lc is refused, so c.data always has lc
      // readable bytes.
      if (length == 5 + c.lc) {
      } else if (length == 6 + c.lc) {
        c.hasLe = true;
        c.le = apdu[length - 1] == 0 ? 256 : apdu[length - 1];
      } else {
        return Sw(SW_WRONG_LENGTH);
      }
      c.hasData = true;
      c.data = apdu + 5;
    }
    c.chained = (c.cla & CLA_CHAINING) != 0;
    // The chaining bit is removed before the comparison, so a chained part passes under the same
    // two classes as a plain command.
    const uint8_t base = c.cla & static_cast<uint8_t>(~CLA_CHAINING);
    if (base != CLA_ISO && base != CLA_PROPRIETARY) {
      chain_ = Chain();
      return Sw(SW_CLA_UNSUPPORTED);
    }
    return Dispatch(c);
  } catch (const std::bad_alloc &) {
    return Sw(SW_NO_MEMORY);
  } catch (...) {
    return Sw(SW_NO_DIAGNOSIS);
  }
}

// Settles the fate of an open chain before routing, so no handler sees a half-gathered one. A part
// continues the chain only with the same instruction, P1 and P2; otherwise the gathered bytes are
// wiped and the command is handled as a new one.
std::vector<uint8_t> VirtualCard::Dispatch(const Command &c) {
  const bool proprietary = (c.cla & CLA_PROPRIETARY) != 0;
  const bool chainable = proprietary && (c.ins == INS_WRITE_CERT || c.ins == INS_PSO);

  // Any other command ends an open chain.
  if (chain_.active &&
      (!chainable || c.ins != chain_.ins || c.p1 != chain_.p1 || c.p2 != chain_.p2)) {
    OPENSSL_cleanse(chain_.data.data(), chain_.data.size());
    chain_ = Chain();
  }
  if (c.chained && !chainable) return Sw(SW_CHAINING_UNSUPPORTED);

  if (chainable) return ChainableCommand(c);
  return proprietary ? ProprietaryCommand(c) : InterindustryCommand(c);
}

// WRITE CERT and PSO: a chained part is kept, the last part runs the
// command on everything gathered.
std::vector<uint8_t> VirtualCard::ChainableCommand(const Command &c) {
  if (!c.hasData) return Sw(SW_WRONG_LENGTH);
  // Counts the gathered bytes and the new part together, before anything is copied. Going over the
  // limit drops the whole chain, so the host has to begin again with the first part.
  if (chain_.data.size() + c.lc > kMaxChain) {
    chain_ = Chain();
    return Sw(SW_NO_MEMORY);
  }
  if (c.chained) {
    chain_.active = true;
    chain_.ins = c.ins;
    chain_.p1 = c.p1;
    chain_.p2 = c.p2;
    chain_.data.insert(chain_.data.end(), c.data, c.data + c.lc);
    // Intermediate parts are accepted without looking at the PIN, the selection or the content;
    // WriteCert and Pso check those once the last part is in.
    return Sw(SW_OK);
  }
  // A command that fits one APDU takes this path too, with chain_.data empty. The chain is closed
  // before the handler runs, so a refusal or an exception leaves no old parts to be joined to the
  // next command.
  Bytes data = std::move(chain_.data);
  chain_ = Chain();
  data.insert(data.end(), c.data, c.data + c.lc);
  Bytes answer = c.ins == INS_WRITE_CERT ? WriteCert(c, data) : Pso(c, data);
  OPENSSL_cleanse(data.data(), data.size());
  return answer;
}

std::vector<uint8_t> VirtualCard::InterindustryCommand(const Command &c) {
  switch (c.ins) {
    case INS_SELECT:
      return Select(c);
    case INS_READ_BINARY:
      return ReadBinary(c);
    case INS_VERIFY:
      return Verify(c);
    default:
      return Sw(SW_INS_UNSUPPORTED);
  }
}

std::vector<uint8_t> VirtualCard::ProprietaryCommand(const Command &c) {
  switch (c.ins) {
    case INS_CHANGE_PIN:
      return ChangePin(c);
    case INS_GET_DATA:
      return GetData(c);
    // FORMAT is routed here and not through ApplicationCommand, because a blank card has no
    // application to select.
    case INS_FORMAT:
      return Format(c);
    case INS_INSTALL_PIN:
    case INS_SET_CERT_NO:
    case INS_READ_CERT:
    case INS_READ_PUBLIC_KEY:
    case INS_GENERATE_KEY:
    case INS_BLANK:
      return ApplicationCommand(c);
    default:
      return Sw(SW_INS_UNSUPPORTED);
  }
}

// The application's own commands: only once it is selected.
std::vector<uint8_t> VirtualCard::ApplicationCommand(const Command &c) {
  if (!applicationSelected_) return Sw(SW_CONDITIONS_NOT_SATISFIED);
  switch (c.ins) {
    case INS_INSTALL_PIN:
      return InstallPin(c);
    case INS_SET_CERT_NO:
      return SetCertNo(c);
    case INS_READ_CERT:
      return ReadCert(c);
    case INS_READ_PUBLIC_KEY:
      return ReadPublicKey(c);
    case INS_GENERATE_KEY:
      return GenerateKey(c);
    // ProprietaryCommand passes on six instructions, five of which are handled above, so what
    // remains is INS_BLANK. A new instruction added there needs its own case here.
    default:
      return Blank(c);
  }
}

// Moves within the file tree and, by name, opens the application. Selecting by file identifier
// changes currentDf_ and efSelected_ but neither applicationSelected_ nor userVerified_. The
// accepted P2 values make no difference to the answer, which is a status word alone.
std::vector<uint8_t> VirtualCard::Select(const Command &c) {
  if (c.p2 != 0x00 && c.p2 != 0x04 && c.p2 != 0x0C) return Sw(SW_WRONG_P1P2);
  switch (c.p1) {
    case SELECT_BY_FILE_ID: {
      if (!c.hasData) {
        currentDf_ = Df::kMaster;
        efSelected_ = false;
        return Sw(SW_OK);
      }
      if (c.lc != 2) return Sw(SW_WRONG_LENGTH);
      const uint16_t fid = static_cast<uint16_t>(c.data[0] << 8 | c.data[1]);
      if (fid == FID_MASTER_FILE) {
        currentDf_ = Df::kMaster;
        efSelected_ = false;
        return Sw(SW_OK);
      }
      if (fid == FID_APPLICATION_DF && state_.application) {
        currentDf_ = Df::kApplication;
        // Entering a directory drops the selected file, so READ BINARY needs the container file
        // selected again.
        efSelected_ = false;
        return Sw(SW_OK);
      }
      if (fid == FID_CONTAINER_EF && state_.application && currentDf_ == Df::kApplication) {
        efSelected_ = true;
        return Sw(SW_OK);
      }
      return Sw(SW_NOT_FOUND);
    }
    case SELECT_EF_UNDER_DF: {
      if (!c.hasData || c.lc != 2) return Sw(SW_WRONG_LENGTH);
      const uint16_t fid = static_cast<uint16_t>(c.data[0] << 8 | c.data[1]);
      if (fid == FID_CONTAINER_EF && state_.application && currentDf_ == Df::kApplication) {
        efSelected_ = true;
        return Sw(SW_OK);
      }
      return Sw(SW_NOT_FOUND);
    }
    case SELECT_BY_NAME: {
      if (!c.hasData || c.lc > 16) return Sw(SW_WRONG_LENGTH);
      const Bytes &aid = ApplicationId();
      // The whole identifier must match; a shorter prefix is not found. The length is compared
      // first, so memcmp stays within both buffers.
      if (!state_.application || c.lc != aid.size() || memcmp(c.data, aid.data(), c.lc) != 0)
        return Sw(SW_NOT_FOUND);
      currentDf_ = Df::kApplication;
      efSelected_ = false;
      // This opens the application's own commands. The PIN has to be verified again after each
      // selection by name, and the slot number returns to 1.
      applicationSelected_ = true;
      userVerified_ = false;
      certNo_ = 1;
      return Sw(SW_OK);
    }
    default:
      return Sw(SW_WRONG_P1P2);
  }
}

// Builds the file's content on demand from containerName, padded with zeros. The second byte is
// the size of the name field, not the length of the current name. The copy fits because Parse and
// Format limit the name to kContainerNameLength.
std::vector<uint8_t> VirtualCard::ContainerRecord() const {
  Bytes record(kContainerRecordLength, 0);
  record[0] = 0x01;  // record format
  record[1] = static_cast<uint8_t>(kContainerNameLength);
  std::copy(state_.containerName.begin(), state_.containerName.end(), record.begin() + 2);
  return record;
}

std::vector<uint8_t> VirtualCard::ReadBinary(const Command &c) {
  if (c.hasData || !c.hasLe) return Sw(SW_WRONG_LENGTH);
  // P1 bit 8 would name a short file identifier, which this card has none of.
  if (c.p1 & 0x80) return Sw(SW_WRONG_P1P2);
  if (!efSelected_) return Sw(SW_NO_CURRENT_EF);
  const Bytes record = ContainerRecord();
  // With bit 8 of P1 refused above, the offset is at most 0x7FFF.
  const size_t offset = c.P1P2();
  if (offset >= record.size()) return Sw(SW_WRONG_OFFSET);
  const size_t n = std::min(c.le, record.size() - offset);
  Bytes out(record.begin() + static_cast<long>(offset),
            record.begin() + static_cast<long>(offset + n));
  return WithSw(std::move(out), n < c.le ? SW_END_OF_FILE : SW_OK);
}

// Spends a try, compares, and refills the counter on success; VERIFY, CHANGE PIN and the admin
// commands all go through here. It leaves userVerified_ to its callers. A blocked record answers
// without hashing, so even the right PIN no longer helps.
uint16_t VirtualCard::CheckPin(PinRecord &record, const uint8_t *pin, size_t length) {
  if (record.triesLeft == 0) return SW_PIN_BLOCKED;
  // The try is spent, and stored, before the comparison: a counter that
  // cannot be written never buys a free try.
  const bool changedBefore = changed_ || record.triesLeft != record.maxTries;
  --record.triesLeft;
  changed_ = true;
  const bool stored = static_cast<bool>(saveNow_);
  if (stored) {
    saveNow_();
    // Cleared only after saveNow_ returns. If it throws, no comparison takes place, the try stays
    // spent in memory and changed_ stays set for a later save.
    changed_ = false;
  }
  std::array<uint8_t, 32> hash{};
  HashPin(record.salt, record.iterations, record.wrapped, pin, length, hash);
  // Compares in constant time, so the duration does not tell how many leading bytes of the hash
  // agree.
  const bool match = CRYPTO_memcmp(hash.data(), record.hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(hash.data(), hash.size());
  if (!match) return Counter(record.triesLeft);
  record.triesLeft = record.maxTries;
  // Back where it was, unless the lowered counter was stored meanwhile.
  changed_ = stored || changedBefore;
  // A record of a weaker form than today's is replaced while the PIN is at
  // hand, with a new salt; the next save stores it.
  if (record.wrapped || record.iterations < kPinIterations) {
    const uint8_t tries = record.maxTries;
    SetPin(record, pin, length, tries);
  }
  return SW_OK;
}

// Replaces salt, hash and counters together, and the fresh salt makes the hash differ even for an
// unchanged PIN. Lengths are the caller's to check. Setting triesLeft to the maximum also unblocks
// the record.
void VirtualCard::SetPin(PinRecord &record, const uint8_t *pin, size_t length, uint8_t tries) {
  if (RAND_bytes(record.salt.data(), static_cast<int>(record.salt.size())) != 1)
    throw std::runtime_error("no random bytes");
  record.iterations = kPinIterations;
  record.wrapped = false;
  HashPin(record.salt, record.iterations, false, pin, length, record.hash);
  record.maxTries = tries;
  record.triesLeft = tries;
  changed_ = true;
}

std::vector<uint8_t> VirtualCard::Verify(const Command &c) {
  if (c.p1 != 0x00) return Sw(SW_WRONG_P1P2);
  if (c.p2 != PIN_REFERENCE_USER || !state_.application) return Sw(SW_REFERENCE_NOT_FOUND);
  if (c.hasLe) return Sw(SW_WRONG_LENGTH);
  if (!c.hasData) {
    // No data: the counter alone, as ISO 7816-4 allows.
    if (state_.user.triesLeft == 0) return Sw(SW_PIN_BLOCKED);
    return Sw(userVerified_ ? SW_OK : Counter(state_.user.triesLeft));
  }
  // Cleared first because CheckPin may throw: neither an error nor a wrong PIN leaves an earlier
  // verification standing.
  userVerified_ = false;
  const uint16_t sw = CheckPin(state_.user, c.data, c.lc);
  userVerified_ = sw == SW_OK;
  return Sw(sw);
}

// Data is the old PIN, FF, then the new PIN: 12 34 FF 56 78 gives oldLength 2 and newLength 2. The
// format is checked before CheckPin, so a malformed request costs no try. On success the new PIN
// counts as verified, with no VERIFY needed.
std::vector<uint8_t> VirtualCard::ChangePin(const Command &c) {
  if (c.P1P2() != (PIN_REFERENCE_USER << 8 | PIN_REFERENCE_USER)) return Sw(SW_WRONG_P1P2);
  if (!state_.application) return Sw(SW_REFERENCE_NOT_FOUND);
  if (!c.hasData || c.hasLe) return Sw(SW_WRONG_LENGTH);
  // Encoded PIN bytes are packed BCD, so the first FF is the separator.
  const uint8_t *end = c.data + c.lc;
  const uint8_t *sep = std::find(c.data, end, 0xFF);
  const size_t oldLength = static_cast<size_t>(sep - c.data);
  if (sep == end) return Sw(SW_WRONG_DATA);
  const size_t newLength = static_cast<size_t>(end - sep - 1);
  if (oldLength < kUserPinMin || oldLength > kUserPinMax || newLength < kUserPinMin ||
      newLength > kUserPinMax)
    return Sw(SW_WRONG_DATA);
  userVerified_ = false;
  const uint16_t sw = CheckPin(state_.user, c.data, oldLength);
  if (sw != SW_OK) return Sw(sw);
  SetPin(state_.user, sep + 1, newLength, state_.user.maxTries);
  userVerified_ = true;
  return Sw(SW_OK);
}

std::vector<uint8_t> VirtualCard::GetData(const Command &c) {
  if (c.hasData || !c.hasLe) return Sw(SW_WRONG_LENGTH);
  auto counterByte = [](const PinRecord &r) {
    // Maximum in the high four bits, remaining in the low four: 3 tries with 2 left give 0x32.
    // This holds because neither counter exceeds 15.
    return static_cast<uint8_t>(r.maxTries << 4 | r.triesLeft);
  };
  auto length2 = [](size_t n) {
    return Bytes{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  };
  if (c.p2 != 0x00) return Sw(SW_REFERENCE_NOT_FOUND);
  switch (c.p1) {
    case DATA_USER_COUNTER:
      if (!state_.application) return Sw(SW_REFERENCE_NOT_FOUND);
      return WithSw({counterByte(state_.user)}, SW_OK);
    // Unlike the user counter, this one can be read on a blank card, where the admin PIN is what
    // FORMAT asks for.
    case DATA_ADMIN_COUNTER:
      return WithSw({counterByte(state_.admin)}, SW_OK);
    case DATA_LIFE_CYCLE:
      return WithSw({state_.application ? LIFE_CYCLE_PERSONALISED : LIFE_CYCLE_BLANK}, SW_OK);
    case DATA_CERT_LENGTH:
    case DATA_PUBLIC_KEY_LENGTH: {
      if (!applicationSelected_) return Sw(SW_CONDITIONS_NOT_SATISFIED);
      const Slot &slot = state_.slots[static_cast<size_t>(certNo_ - 1)];
      if (c.p1 == DATA_CERT_LENGTH) {
        if (slot.certificate.empty()) return Sw(SW_NOT_FOUND);
        return WithSw(length2(slot.certificate.size()), SW_OK);
      }
      if (slot.privateKey.empty()) return Sw(SW_NOT_FOUND);
      Pkey key = ParsePrivateKey(slot.privateKey);
      if (!key) return Sw(SW_NO_DIAGNOSIS);
      // The length of the same DER that ReadPublicKey serves, so a host can plan its reads from
      // it. Two bytes, high first: 300 is 01 2C.
      return WithSw(length2(PublicKeyDer(key.get()).size()), SW_OK);
    }
    default:
      return Sw(SW_REFERENCE_NOT_FOUND);
  }
}

// Sets a new user PIN on the strength of the admin PIN, which also revives a blocked user PIN. The
// user still has to verify the new PIN afterwards.
std::vector<uint8_t> VirtualCard::InstallPin(const Command &c) {
  if (c.P1P2() != 0x0001) return Sw(SW_WRONG_P1P2);
  if (!c.hasData || c.hasLe) return Sw(SW_WRONG_LENGTH);
  // [admin length] admin [user length] encoded user PIN
  const size_t adminLength = c.data[0];
  // The + 2 covers both length bytes and makes the read of the second one below stay inside the
  // data. With an 8-byte admin PIN and a 4-byte user PIN, the second length is at index 9, the PIN
  // starts at 10, and lc must be 14.
  if (adminLength < kAdminPinMin || adminLength > kAdminPinMax || c.lc < adminLength + 2)
    return Sw(SW_WRONG_DATA);
  const size_t userLength = c.data[1 + adminLength];
  if (userLength < kUserPinMin || userLength > kUserPinMax || c.lc != adminLength + 2 + userLength)
    return Sw(SW_WRONG_DATA);
  const uint16_t sw = CheckPin(state_.admin, c.data + 1, adminLength);
  if (sw != SW_OK) return Sw(sw);
  SetPin(state_.user, c.data + 2 + adminLength, userLength, state_.user.maxTries);
  userVerified_ = false;
  return Sw(SW_OK);
}

std::vector<uint8_t> VirtualCard::SetCertNo(const Command &c) {
  if (c.hasData || c.hasLe) return Sw(SW_WRONG_LENGTH);
  // Keeps certNo_ between 1 and kCertSlots, which the other handlers rely on when they index slots
  // with certNo_ - 1 unchecked. The slot chosen may be empty.
  if (c.p1 != 0x00 || c.p2 < 1 || c.p2 > kCertSlots) return Sw(SW_WRONG_P1P2);
  certNo_ = c.p2;
  return Sw(SW_OK);
}

// Runs with the complete data after the last chained part, so a refusal here comes only once
// everything has been sent. The slot's old certificate is replaced only when all checks have
// passed.
std::vector<uint8_t> VirtualCard::WriteCert(const Command &c, const std::vector<uint8_t> &data) {
  if (c.P1P2() != 0x0000) return Sw(SW_WRONG_P1P2);
  if (!applicationSelected_) return Sw(SW_CONDITIONS_NOT_SATISFIED);
  if (!userVerified_) return Sw(SW_SECURITY_NOT_SATISFIED);
  if (!IsCertificateDer(data)) return Sw(SW_WRONG_DATA);
  state_.slots[static_cast<size_t>(certNo_ - 1)].certificate = data;
  changed_ = true;
  return Sw(SW_OK);
}

// Serves one piece of an object, with P1 and P2 as the offset. For 300 bytes and Le 256, offset 0
// gives 256 bytes with SW_OK, offset 256 gives the last 44 with SW_END_OF_FILE, and offset 300 is
// refused.
std::vector<uint8_t> VirtualCard::ReadChunk(const Command &c, const std::vector<uint8_t> &object) {
  if (c.hasData || !c.hasLe) return Sw(SW_WRONG_LENGTH);
  const size_t offset = c.P1P2();
  if (offset >= object.size()) return Sw(SW_WRONG_OFFSET);
  const size_t n = std::min(c.le, object.size() - offset);
  Bytes out(object.begin() + static_cast<long>(offset),
            object.begin() + static_cast<long>(offset + n));
  return WithSw(std::move(out), n < c.le ? SW_END_OF_FILE : SW_OK);
}

std::vector<uint8_t> VirtualCard::ReadCert(const Command &c) {
  const Slot &slot = state_.slots[static_cast<size_t>(certNo_ - 1)];
  if (slot.certificate.empty()) return Sw(SW_NOT_FOUND);
  return ReadChunk(c, slot.certificate);
}

// The public key is derived from the private one at each call rather than stored. Its encoding is
// the same each time, so pieces read with separate commands fit together.
std::vector<uint8_t> VirtualCard::ReadPublicKey(const Command &c) {
  const Slot &slot = state_.slots[static_cast<size_t>(certNo_ - 1)];
  if (slot.privateKey.empty()) return Sw(SW_NOT_FOUND);
  Pkey key = ParsePrivateKey(slot.privateKey);
  if (!key) return Sw(SW_NO_DIAGNOSIS);
  return ReadChunk(c, PublicKeyDer(key.get()));
}

// Takes six bytes: two for the modulus bits, four for the public exponent. 04 00 00 01 00 01 asks
// for 1024 bits and 65537; an exponent of zero also selects 65537. The slot's certificate is left
// as it is, so the host has to write one for the new key.
std::vector<uint8_t> VirtualCard::GenerateKey(const Command &c) {
  if (c.P1P2() != 0x0000) return Sw(SW_WRONG_P1P2);
  if (!c.hasData || c.hasLe || c.lc != 6) return Sw(SW_WRONG_LENGTH);
  if (!userVerified_) return Sw(SW_SECURITY_NOT_SATISFIED);
  const unsigned bits = static_cast<unsigned>(c.data[0] << 8 | c.data[1]);
  // Widened to uint32_t before the shift, since shifting a byte of 0x80 or more by 24 would not
  // fit a signed int.
  uint32_t exponent = static_cast<uint32_t>(c.data[2]) << 24 |
                      static_cast<uint32_t>(c.data[3]) << 16 |
                      static_cast<uint32_t>(c.data[4]) << 8 | c.data[5];
  if (exponent == 0) exponent = 65537;
  if ((bits != 1024 && bits != 2048) || exponent < 3 || exponent % 2 == 0) return Sw(SW_WRONG_DATA);

  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  std::unique_ptr<BIGNUM, BnFree> e(BN_new());
  if (!ctx || !e || BN_set_word(e.get(), exponent) != 1 || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1)
    return Sw(SW_NO_DIAGNOSIS);
  EVP_PKEY *raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) != 1) return Sw(SW_NO_DIAGNOSIS);
  Pkey key(raw);
  // The slot is touched only now, so refused parameters or a failed generation leave the old key
  // usable.
  Slot &slot = state_.slots[static_cast<size_t>(certNo_ - 1)];
  OPENSSL_cleanse(slot.privateKey.data(), slot.privateKey.size());
  slot.privateKey = PemOf(key.get());
  changed_ = true;
  return Sw(SW_OK);
}

namespace {

// A DigestInfo from an algorithm code (1 SHA-1, 2 SHA-256) and a digest of
// its length.
bool DigestInfoOf(uint8_t algorithm, const uint8_t *digest, size_t length, Bytes &out) {
  const uint8_t *prefix = algorithm == 1 ? kSha1Prefix : kSha256Prefix;
  const size_t prefixLength = algorithm == 1 ? sizeof kSha1Prefix : sizeof kSha256Prefix;
  const size_t digestLength = algorithm == 1 ? 20 : 32;
  if (length != digestLength) return false;
  out.assign(prefix, prefix + prefixLength);
  out.insert(out.end(), digest, digest + length);
  return true;
}

// PSO_SIGN_DIGEST_INFO signs a DigestInfo as given; PSO_SIGN_SHA1 and
// PSO_SIGN_SHA256 a bare digest of the algorithm in P2.
Bytes PsoSign(EVP_PKEY_CTX *ctx, size_t modulus, uint16_t op, uint8_t p2, const Bytes &data) {
  Bytes digestInfo;
  if (op == PSO_SIGN_DIGEST_INFO) {
    digestInfo = data;
  } else if (!DigestInfoOf(p2, data.data(), data.size(), digestInfo)) {
    return Sw(SW_WRONG_DATA);
  }
  // PKCS#1 v1.5 padding takes at least 11 bytes: a 2048-bit key, 256 bytes, signs at most 245. No
  // digest is set on the context, so EVP_PKEY_sign pads the DigestInfo as given and hashes
  // nothing.
  if (digestInfo.size() + 11 > modulus) return Sw(SW_WRONG_LENGTH);
  Bytes signature(modulus);
  size_t n = signature.size();
  if (EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_sign(ctx, signature.data(), &n, digestInfo.data(), digestInfo.size()) != 1)
    return Sw(SW_NO_DIAGNOSIS);
  signature.resize(n);
  return WithSw(std::move(signature), SW_OK);
}

// [algorithm] digest signature
Bytes PsoVerify(EVP_PKEY_CTX *ctx, const Bytes &data) {
  if (data.empty() || (data[0] != 1 && data[0] != 2)) return Sw(SW_WRONG_DATA);
  const size_t digestLength = data[0] == 1 ? 20 : 32;
  // Guarantees that the digest is all there; what follows it is the signature. For SHA-256 and a
  // 2048-bit key the data is 1 + 32 + 256 = 289 bytes, more than one short APDU holds, so it
  // arrives chained.
  if (data.size() < 1 + digestLength) return Sw(SW_WRONG_DATA);
  Bytes digestInfo;
  DigestInfoOf(data[0], data.data() + 1, digestLength, digestInfo);
  const uint8_t *signature = data.data() + 1 + digestLength;
  const size_t signatureLength = data.size() - 1 - digestLength;
  if (EVP_PKEY_verify_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1)
    return Sw(SW_NO_DIAGNOSIS);
  const int ok =
      EVP_PKEY_verify(ctx, signature, signatureLength, digestInfo.data(), digestInfo.size());
  // EVP_PKEY_verify gives 0 for a mismatch and may give a negative value for an error; both answer
  // SW_WRONG_DATA.
  return Sw(ok == 1 ? SW_OK : SW_WRONG_DATA);
}

// Encrypts with the public half of the slot's key. The padding again needs 11 bytes, so a 1024-bit
// key, 128 bytes, takes at most 117 bytes of data.
Bytes PsoEncipher(EVP_PKEY_CTX *ctx, size_t modulus, const Bytes &data) {
  if (data.size() + 11 > modulus) return Sw(SW_WRONG_LENGTH);
  Bytes out(modulus);
  size_t n = out.size();
  if (EVP_PKEY_encrypt_init(ctx) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx, out.data(), &n, data.data(), data.size()) != 1)
    return Sw(SW_NO_DIAGNOSIS);
  out.resize(n);
  return WithSw(std::move(out), SW_OK);
}

Bytes PsoDecipher(EVP_PKEY_CTX *ctx, size_t modulus, const Bytes &data) {
  // RSA ciphertext is exactly as long as the modulus. At 2048 bits that is 256 bytes, one more
  // than a single short APDU carries, so it needs chaining.
  if (data.size() != modulus) return Sw(SW_WRONG_LENGTH);
  Bytes out(modulus);
  size_t n = out.size();
  if (EVP_PKEY_decrypt_init(ctx) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx, out.data(), &n, data.data(), data.size()) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return Sw(SW_WRONG_DATA);
  }
  // The modulus is just the upper bound; n is the length of the plaintext once the padding is
  // gone. The plaintext is copied into the answer and the working buffer is then wiped.
  out.resize(n);
  Bytes answer = WithSw(out, SW_OK);
  OPENSSL_cleanse(out.data(), out.size());
  return answer;
}

}  // namespace

std::vector<uint8_t> VirtualCard::Pso(const Command &c, const std::vector<uint8_t> &data) {
  if (!applicationSelected_) return Sw(SW_CONDITIONS_NOT_SATISFIED);
  const uint16_t op = c.P1P2();
  if (op != PSO_SIGN_DIGEST_INFO && op != PSO_SIGN_SHA1 && op != PSO_SIGN_SHA256 &&
      op != PSO_VERIFY_SIGNATURE && op != PSO_ENCRYPT && op != PSO_DECRYPT)
    return Sw(SW_WRONG_P1P2);
  // Verifying and encrypting use just the public half of the key, so they work without the PIN;
  // signing and decrypting need it. Even so, all of them need a slot that holds a private key.
  const bool needsPin = op != PSO_VERIFY_SIGNATURE && op != PSO_ENCRYPT;
  if (needsPin && !userVerified_) return Sw(SW_SECURITY_NOT_SATISFIED);
  const Slot &slot = state_.slots[static_cast<size_t>(certNo_ - 1)];
  if (slot.privateKey.empty()) return Sw(SW_NOT_FOUND);
  Pkey key = ParsePrivateKey(slot.privateKey);
  if (!key) return Sw(SW_NO_DIAGNOSIS);
  const size_t modulus = static_cast<size_t>(EVP_PKEY_get_size(key.get()));

  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx) return Sw(SW_NO_DIAGNOSIS);
  switch (op) {
    case PSO_SIGN_DIGEST_INFO:
    case PSO_SIGN_SHA1:
    case PSO_SIGN_SHA256:
      return PsoSign(ctx.get(), modulus, op, c.p2, data);
    case PSO_VERIFY_SIGNATURE:
      return PsoVerify(ctx.get(), data);
    case PSO_ENCRYPT:
      return PsoEncipher(ctx.get(), modulus, data);
    default:  // PSO_DECRYPT
      return PsoDecipher(ctx.get(), modulus, data);
  }
}

// Wipes each key before the assignment drops it. PINs, container name and the application flag are
// not touched; Blank stops there, while Format goes on to replace them.
void VirtualCard::EraseSlots() {
  for (Slot &slot : state_.slots) {
    OPENSSL_cleanse(slot.privateKey.data(), slot.privateKey.size());
    slot = Slot();
  }
  changed_ = true;
}

// The whole data field is the admin PIN, with no length byte in front. The PINs stay in force and
// the application stays selected, ready for new keys.
std::vector<uint8_t> VirtualCard::Blank(const Command &c) {
  if (c.P1P2() != 0x0000) return Sw(SW_WRONG_P1P2);
  if (!c.hasData || c.hasLe) return Sw(SW_WRONG_LENGTH);
  if (c.lc < kAdminPinMin || c.lc > kAdminPinMax) return Sw(SW_WRONG_DATA);
  const uint16_t sw = CheckPin(state_.admin, c.data, c.lc);
  if (sw != SW_OK) return Sw(sw);
  EraseSlots();
  return Sw(SW_OK);
}

// Personalises the card: empties the slots, sets user PIN, tries and container name, and makes the
// application exist. The admin PIN authorises this and is itself kept. The host still has to
// select the application and verify the new PIN.
std::vector<uint8_t> VirtualCard::Format(const Command &c) {
  if (c.P1P2() != 0x0000) return Sw(SW_WRONG_P1P2);
  if (!c.hasData || c.hasLe) return Sw(SW_WRONG_LENGTH);
  // [admin length] admin [user length] user [name length] name [tries]
  const uint8_t *p = c.data;
  const uint8_t *end = c.data + c.lc;
  // Reads one length-prefixed field and moves p past it. The length is compared with the bytes
  // left before p advances, so p never passes end. The && chain below stops at the first bad
  // field.
  auto field = [&](size_t lo, size_t hi, const uint8_t *&start, size_t &length) {
    if (p >= end) return false;
    length = *p++;
    if (length < lo || length > hi || static_cast<size_t>(end - p) < length) return false;
    start = p;
    p += length;
    return true;
  };
  const uint8_t *admin = nullptr, *user = nullptr, *name = nullptr;
  size_t adminLength = 0, userLength = 0, nameLength = 0;
  // After the name exactly one byte must remain, the number of tries. 4 admin bytes, 2 user bytes
  // and an empty name make 5 + 3 + 1 + 1 = 10 bytes. All of it is checked before CheckPin, so a
  // malformed request neither costs a try nor erases anything.
  if (!field(kAdminPinMin, kAdminPinMax, admin, adminLength) ||
      !field(kUserPinMin, kUserPinMax, user, userLength) ||
      !field(0, kContainerNameLength, name, nameLength) || end - p != 1 || *p < 1 || *p > 15)
    return Sw(SW_WRONG_DATA);
  const uint8_t tries = *p;
  const uint16_t sw = CheckPin(state_.admin, admin, adminLength);
  if (sw != SW_OK) return Sw(sw);
  EraseSlots();
  SetPin(state_.user, user, userLength, tries);
  state_.containerName.assign(name, name + nameLength);
  state_.application = true;
  userVerified_ = false;
  return Sw(SW_OK);
}

// ---------------------------------------------------------------- CardState.h

std::string EncodeMCardPin(const std::string &pin) {
  std::string out = pin;
  for (char &ch : out) {
    uint8_t b = static_cast<uint8_t>(ch);
    uint8_t hi = b >> 4, lo = b & 0x0F;
    if (hi > 9) hi = static_cast<uint8_t>(hi - 9);
    if (lo > 9) lo = static_cast<uint8_t>(lo - 9);
    ch = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Produces a state that Parse accepts, with empty slots and full counters. The user PIN must
// already be encoded, for it is hashed as given; the admin PIN is used in its plain bytes. Values
// outside the card's limits throw std::invalid_argument, before any hashing.
nlohmann::json MakeMCardState(const std::string &encodedUserPin, const std::string &adminPin,
                              const std::string &containerName, int userPinTries) {
  if (encodedUserPin.size() < kUserPinMin || encodedUserPin.size() > kUserPinMax)
    throw std::invalid_argument("the user PIN takes 2 to 6 bytes");
  if (adminPin.size() < kAdminPinMin || adminPin.size() > kAdminPinMax)
    throw std::invalid_argument("the admin PIN takes 4 to 16 bytes");
  if (containerName.size() > VirtualCard::kContainerNameLength)
    throw std::invalid_argument("the container name takes at most 37 bytes");
  if (userPinTries < 1 || userPinTries > 15)
    throw std::invalid_argument("the user PIN takes 1 to 15 tries");
  auto pin = [](const std::string &value, int tries) {
    std::array<uint8_t, 16> salt{};
    std::array<uint8_t, 32> hash{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
      throw std::runtime_error("no random bytes");
    // Hashed in today's form, so CheckPin finds nothing to upgrade at the first right PIN.
    HashPin(salt, kPinIterations, false, reinterpret_cast<const uint8_t *>(value.data()),
            value.size(), hash);
    json record{{"kdf", kPinKdf},
                {"iterations", kPinIterations},
                {"salt", Hex(salt.data(), salt.size())},
                {"hash", Hex(hash.data(), hash.size())},
                {"maxTries", tries},
                {"triesLeft", tries}};
    OPENSSL_cleanse(hash.data(), hash.size());
    return record;
  };
  return json{{"format", "qsim-mcard"},
              {"version", 1},
              {"application", true},
              {"userPin", pin(encodedUserPin, userPinTries)},
              {"adminPin", pin(adminPin, MCardDefaults::kAdminPinTries)},
              {"containerName",
               Hex(reinterpret_cast<const uint8_t *>(containerName.data()), containerName.size())},
              {"slots", json::array()}};
}

// Encodes just the user PIN, matching what a host sends in VERIFY.
nlohmann::json DefaultMCardState() {
  return MakeMCardState(EncodeMCardPin(MCardDefaults::kUserPin), MCardDefaults::kAdminPin,
                        MCardDefaults::kContainerName);
}

// Keeps the user PIN record and the container name, because Parse requires them even without the
// application. They stay out of use until FORMAT, authorised by the default admin PIN, replaces
// them.
nlohmann::json BlankMCardState() {
  json state = DefaultMCardState();
  state["application"] = false;
  return state;
}

}  // namespace qsim
