// The simulator and the library held against the anchors users would pick
// instead, each section in one interleaved loop whose order is shuffled
// every round, so that a change of machine load falls on every contender
// alike. Figures are medians of the rounds and ratios between them.
//
//   sign     RSA-2048 SHA-256 signature of one digest with one key: through
//            the library and a simulated family-S key, with OpenSSL in
//            memory, and through SoftHSM2's PKCS #11 module
//   scale    N processes signing at once on one bay against N processes of
//            OpenSSL in memory (N = 1, 2, 4, 8), in signatures per second
//   bay      family-M detection and one token operation on a bay with no
//            unplugged keys and on one with 10,000 ($QELT_ANCHORS_UNPLUGGED),
//            made by plugging and unplugging through qelt
//   process  `qelt status` against `pkcs11-tool -L` on a SoftHSM2 token that
//            holds a key pair, `pkcs11-tool -L` on the module against the same
//            on SoftHSM2, and both on the bays of the bay section, as processes
//   exports  what a routed export adds to the direct call, against what
//            p11-kit's proxy adds to SoftHSM2 for C_GetSessionInfo (run in
//            a child on the benchmark's stand-ins, which return at once)
//
// Every goal's figure is also a line "FIGURE|what|measured|goal|met", which
// scripts/bench-figures gathers into docs/performance.md.
//
// Every file it makes (SoftHSM2's token directory and configuration, the
// key bays, a private HOME for p11-kit's module list) is under one
// temporary directory, removed at the end.
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "Backends.h"
#include "Bay.h"
#include "Pkcs11.h"
#include "QELTSCardCert.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
// Compiles in the body of ExportsInstructions; without the header that section only ends with a
// message.
#define ANCHORS_HAVE_CALLGRIND 1
#endif

// Handed to posix_spawn, so every setenv made before a start also reaches the started process. The
// sections rely on this to point tools at a bay or at a library path.
extern char **environ;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The two module paths are macros set by the build, not looked up at run time.
constexpr const char *kSoftHsm = QELT_ANCHORS_SOFTHSM;
constexpr const char *kProxy = QELT_ANCHORS_PROXY;
// At most 32 characters, the size of the label field that Padded fills. It is also the key by
// which FindToken finds the token again, in this process and in the exports child.
constexpr const char *kTokenLabel = "qelt-anchors";
constexpr const char *kSoPin = "87654321";
constexpr const char *kUserPin = "123456";

// Marked noreturn so that callers may use a pointer or handle straight after the check that calls
// it, with no further branch.
[[noreturn]] void Die(const std::string &what) {
  fprintf(stderr, "anchors: %s\n", what.c_str());
  exit(1);
}

// One figure for the table of docs/performance.md.
void Figure(const std::string &what, const std::string &measured, const std::string &goal,
            bool met) {
  // The bar separates the fields, so none of the texts passed in may contain one.
  printf("FIGURE|%s|%s|%s|%s\n", what.c_str(), measured.c_str(), goal.c_str(), met ? "yes" : "no");
}

// Rounds through printf rules: Fixed(1.0349, 3) gives "1.035".
std::string Fixed(double value, int digits) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Takes a copy because it sorts, which leaves the caller's samples in the order they were taken.
// With an even count it averages the middle two: {4, 1, 3, 2} sorts to 1, 2, 3, 4, mid is 2, and
// the result is (2 + 3) / 2 = 2.5. An empty set gives 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Contenders of one section: each round runs every one once, in an order
// shuffled afresh; a sample is the contender's own time in nanoseconds.
class Loop {
 public:
  // Keeps a reference, so the generator must outlive the loop. One generator serves all sections
  // of a run, and each shuffle carries on from the last.
  explicit Loop(std::mt19937 &random) : random_(random) {}
  // The name is the key of the results: two contenders added under one name would pool their
  // samples in a single median.
  void Add(const std::string &name, std::function<double()> sample) {
    names_.push_back(name);
    samples_.push_back(std::move(sample));
    // Creates the empty sample list now, so that MedianOf finds the name even if no round has run
    // and then returns 0 instead of throwing.
    results_[name];
  }
  void Run(int rounds) {
    // Holds indexes into names_ and samples_, which stay parallel; only this list is shuffled, and
    // each shuffle starts from the order of the round before.
    std::vector<size_t> order(names_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (int round = 0; round < rounds; ++round) {
      std::shuffle(order.begin(), order.end(), random_);
      // The contender returns its own time, so set-up it does outside its clock is not counted,
      // although it does run between the other contenders' samples.
      for (size_t i : order) results_[names_[i]].push_back(samples_[i]());
    }
  }
  // Throws std::out_of_range for a name that was never added, so a misspelt contender cannot pass
  // as a figure of 0.
  double MedianOf(const std::string &name) const { return Median(results_.at(name)); }

 private:
  std::mt19937 &random_;
  std::vector<std::string> names_;
  std::vector<std::function<double()>> samples_;
  std::map<std::string, std::vector<double>> results_;
};

// Gives the wall time of one call in nanoseconds on the steady clock, which changes to the system
// time do not move. The callable's own result is dropped, so callers check for failure inside it.
template <typename F>
double Timed(F &&f) {
  const Clock::time_point t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// Declared ahead of its definition because RunQuiet, and through it the making of bays, needs it
// earlier.
double RunProcess(const std::vector<std::string> &argv);
// For set-up steps whose time is of no interest; a failing command still ends the program inside
// RunProcess.
void RunQuiet(const std::vector<std::string> &argv) { RunProcess(argv); }

void WriteText(const fs::path &file, const std::string &text) {
  std::ofstream out(file);
  out << text;
  if (!out) Die("cannot write " + file.string());
}

// The private SoftHSM2 and p11-kit set-up, in the environment of this
// process and of the children it starts.
void PrepareEnvironment(const fs::path &root) {
  // Creates root's missing parents too. The directory has to exist before the module is loaded,
  // since the configuration below names it as the token store.
  fs::create_directories(root / "softhsm-tokens");
  WriteText(root / "softhsm2.conf", "directories.tokendir = " + (root / "softhsm-tokens").string() +
                                        "\nobjectstore.backend = file\nlog.level = ERROR\n");
  setenv("SOFTHSM2_CONF", (root / "softhsm2.conf").c_str(), 1);
  // The proxy is to stand over SoftHSM2 alone: the other registered modules
  // (one of them asks pcscd for its readers) are left out for it.
  const fs::path modules = root / "home" / ".config" / "pkcs11" / "modules";
  // Below the HOME set further down, where p11-kit looks for a user's own module settings, so the
  // machine's and the real user's configuration stay untouched.
  fs::create_directories(modules);
  for (const char *name : {"opensc-pkcs11", "p11-kit-trust", "onepin-opensc-pkcs11"})
    WriteText(modules / (std::string(name) + ".module"), "disable-in: p11-kit-proxy\n");
  // Replaces HOME for the rest of the run, and so for every later child as well.
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("QELT_READER", "virtual", 1);
}

// PKCS #11 wants a label of exactly 32 bytes, filled up with blanks and without a closing zero.
// The 12 characters of "qelt-anchors" are thus followed by 20 blanks. A label longer than 32 would
// be copied past the end of the buffer.
std::vector<CK_UTF8CHAR> Padded(const char *label) {
  std::vector<CK_UTF8CHAR> out(32, ' ');
  memcpy(out.data(), label, strlen(label));
  return out;
}

// PKCS #11 functions take PINs through non-const pointers, hence the cast. The length goes
// separately, as strlen of the same text, so the closing zero is not part of the PIN.
CK_UTF8CHAR_PTR Pin(const char *pin) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin));
}

// A token with the user PIN set, in the private token directory.
void InitialiseToken(CK_FUNCTION_LIST *hsm) {
  // The usual two calls: the first, with no buffer, yields the number of slots, and the second
  // fills a list of that size. CK_FALSE asks for slots without a token as well.
  CK_ULONG count = 0;
  if (hsm->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK || count == 0)
    Die("SoftHSM2 has no slot");
  std::vector<CK_SLOT_ID> slots(count);
  hsm->C_GetSlotList(CK_FALSE, slots.data(), &count);
  std::vector<CK_UTF8CHAR> label = Padded(kTokenLabel);
  if (hsm->C_InitToken(slots[0], Pin(kSoPin), strlen(kSoPin), label.data()) != CKR_OK)
    Die("SoftHSM2: C_InitToken failed");
  // Looked up again by label instead of reusing slots[0], because the fresh token may be listed
  // under another slot number than the one it was initialised in.
  CK_SLOT_ID slot;
  if (!anchors::FindToken(hsm, kTokenLabel, slot)) Die("SoftHSM2: the new token is not listed");
  CK_SESSION_HANDLE session;
  // The order is fixed by PKCS #11: C_InitPIN needs a read-write session in which the security
  // officer is logged in. The conditions run left to right, so a failed step keeps the later ones
  // from being tried.
  if (hsm->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
          CKR_OK ||
      hsm->C_Login(session, CKU_SO, Pin(kSoPin), strlen(kSoPin)) != CKR_OK ||
      hsm->C_InitPIN(session, Pin(kUserPin), strlen(kUserPin)) != CKR_OK)
    Die("SoftHSM2: cannot set the user PIN");
  // Login state belongs to the token, not to one session. While the officer stayed logged in,
  // OpenSession could neither open its read-only session nor log the user in.
  hsm->C_Logout(session);
  hsm->C_CloseSession(session);
}

// Finds the token by label, so it works for SoftHSM2 itself and for the proxy that stands over it.
// The session is read-only, which is enough for signing, for reading session information and for
// creating session objects.
CK_SESSION_HANDLE OpenSession(CK_FUNCTION_LIST *module, bool login) {
  CK_SLOT_ID slot;
  if (!anchors::FindToken(module, kTokenLabel, slot)) Die("the SoftHSM2 token is not listed");
  CK_SESSION_HANDLE session;
  if (module->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
    Die("C_OpenSession failed");
  if (login) {
    const CK_RV rv = module->C_Login(session, CKU_USER, Pin(kUserPin), strlen(kUserPin));
    // A login counts for all sessions this process has on the token, so finding the user already
    // logged in is as good as a fresh login.
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) Die("C_Login failed");
  }
  return session;
}

// Returns the number as big-endian bytes without leading zeros, the form PKCS #11 uses for big
// integers.
std::vector<uint8_t> Param(EVP_PKEY *key, const char *name) {
  // Must start as null: OpenSSL then allocates the number, and this function owns it and frees it.
  BIGNUM *bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) Die(std::string("no RSA parameter ") + name);
  std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  // Wipes the number before freeing it, since most of the parameters read here are private parts
  // of the key.
  BN_clear_free(bn);
  return out;
}

// The key as a session object of SoftHSM2, for signing.
CK_OBJECT_HANDLE ImportKey(CK_FUNCTION_LIST *hsm, CK_SESSION_HANDLE session, EVP_PKEY *key) {
  std::vector<uint8_t> n = Param(key, OSSL_PKEY_PARAM_RSA_N), e = Param(key, OSSL_PKEY_PARAM_RSA_E),
                       d = Param(key, OSSL_PKEY_PARAM_RSA_D),
                       p = Param(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
                       q = Param(key, OSSL_PKEY_PARAM_RSA_FACTOR2),
                       dp = Param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
                       dq = Param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2),
                       qi = Param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // The entries only point at the locals above, which therefore have to live until C_CreateObject
  // returns. CKA_TOKEN is false, so the object is never written to the token directory and
  // vanishes with its session; CKA_PRIVATE is true, so the session must have the user logged in.
  CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &cls, sizeof cls},
                               {CKA_KEY_TYPE, &type, sizeof type},
                               {CKA_TOKEN, &no, sizeof no},
                               {CKA_PRIVATE, &yes, sizeof yes},
                               {CKA_SIGN, &yes, sizeof yes},
                               {CKA_MODULUS, n.data(), n.size()},
                               {CKA_PUBLIC_EXPONENT, e.data(), e.size()},
                               {CKA_PRIVATE_EXPONENT, d.data(), d.size()},
                               {CKA_PRIME_1, p.data(), p.size()},
                               {CKA_PRIME_2, q.data(), q.size()},
                               {CKA_EXPONENT_1, dp.data(), dp.size()},
                               {CKA_EXPONENT_2, dq.data(), dq.size()},
                               {CKA_COEFFICIENT, qi.data(), qi.size()}};
  CK_OBJECT_HANDLE object;
  if (hsm->C_CreateObject(session, attributes, sizeof attributes / sizeof *attributes, &object) !=
      CKR_OK)
    Die("SoftHSM2: cannot import the key");
  return object;
}

// Writes the private key unencrypted, as no cipher or passphrase is given.
std::string Pem(EVP_PKEY *key) {
  BIO *bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char *data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // Copied out first because data points into the BIO's own buffer, which BIO_free releases.
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

// A bay whose first family-S key holds the given key pair in slot 1.
void MakeSigningBay(const fs::path &dir, const std::string &pem) {
  qsim::Bay bay(dir);
  // Empties the first slot before the family-S key goes into it, so that detection meets that key
  // and not the one a new bay starts with.
  bay.Unplug(1);
  const qsim::PluggedKey key = bay.Plug(qsim::Family::S, 1);
  nlohmann::json state = bay.LoadKey(key.id);
  // Replaces only the key in the stored state and keeps the rest as Plug made it. Slot "1" here is
  // the one the sections later select with QELT_SCardSetCertNo(1).
  state["slots"]["1"]["key"] = pem;
  bay.SaveKey(key.id, state);
}

void SignSection(const fs::path &root, std::mt19937 &random, int rounds) {
  std::string why;
  CK_FUNCTION_LIST *hsm = anchors::LoadModule(kSoftHsm, why);
  if (hsm == nullptr) Die(why);
  InitialiseToken(hsm);
  // Stays open for the whole section: the imported key is a session object and would be gone once
  // this session closed.
  const CK_SESSION_HANDLE session = OpenSession(hsm, true);

  EVP_PKEY *key = EVP_RSA_gen(2048);
  if (key == nullptr) Die("cannot make an RSA key");
  const CK_OBJECT_HANDLE hsmKey = ImportKey(hsm, session, key);
  MakeSigningBay(root / "bay-sign", Pem(key));
  // Set before QELT_InitSCard so that detection looks at this bay. The checks that follow go in
  // order: bind, make sure the family is S, present the PIN, choose slot 1.
  setenv("QELT_SIM_HOME", (root / "bay-sign").c_str(), 1);
  if (QELT_InitSCard() != 1 || QELT_GetKeyType() != KEY_TYPE_SCARD ||
      QELT_SCardVerifyUserPin(reinterpret_cast<const uint8_t *>(kUserPin), 6) != 1 ||
      QELT_SCardSetCertNo(1) != 1)
    Die("the simulated family-S key did not take the session set-up");

  uint8_t digest[32];
  // Just a fixed pattern: 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so each value fits a byte.
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(i * 7 + 1);
  // SHA-256's DigestInfo prefix: C_Sign with CKM_RSA_PKCS signs what it is given.
  static const uint8_t kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  // 19 prefix bytes and 32 digest bytes make 51. The other two contenders get the bare digest and
  // are told the hash by a parameter.
  uint8_t digestInfo[sizeof kPrefix + sizeof digest];
  memcpy(digestInfo, kPrefix, sizeof kPrefix);
  memcpy(digestInfo + sizeof kPrefix, digest, sizeof digest);

  std::vector<uint8_t> viaLibrary(512), viaOpenSsl(512), viaHsm(512);
  auto library = [&] {
    // Goes in as the buffer's size and comes back as the signature's. The first call offers 512
    // bytes and the resize below leaves 256, the length of an RSA-2048 signature, which is what
    // later calls offer.
    uint32_t length = static_cast<uint32_t>(viaLibrary.size());
    if (QELT_SCardSignDigest(2, reinterpret_cast<intptr_t>(digest), sizeof digest,
                             reinterpret_cast<intptr_t>(viaLibrary.data()),
                             reinterpret_cast<intptr_t>(&length)) != 1)
      Die("sign through the library failed");
    viaLibrary.resize(length);
  };
  // Builds and frees its context for every signature, so that cost is part of the OpenSSL time.
  // With the digest type set, EVP_PKEY_sign adds the DigestInfo prefix itself.
  auto openssl = [&] {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t length = 512;
    viaOpenSsl.resize(length);
    if (ctx == nullptr || EVP_PKEY_sign_init(ctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) != 1 ||
        EVP_PKEY_sign(ctx, viaOpenSsl.data(), &length, digest, sizeof digest) != 1)
      Die("OpenSSL sign failed");
    viaOpenSsl.resize(length);
    EVP_PKEY_CTX_free(ctx);
  };
  auto softhsm = [&] {
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    CK_ULONG length = 512;
    viaHsm.resize(length);
    // C_Sign ends the operation that C_SignInit began, so each signature needs both calls and both
    // are timed.
    if (hsm->C_SignInit(session, &mechanism, hsmKey) != CKR_OK ||
        hsm->C_Sign(session, digestInfo, sizeof digestInfo, viaHsm.data(), &length) != CKR_OK)
      Die("SoftHSM2 sign failed");
    viaHsm.resize(length);
  };
  // One untimed run of each before the loop. PKCS #1 v1.5 signatures have no random part, so the
  // same key and digest must give the same bytes; a difference would mean the contenders do not do
  // the same work, and their times could not be compared.
  library();
  openssl();
  softhsm();
  if (viaLibrary != viaOpenSsl || viaHsm != viaOpenSsl)
    Die("the three signatures of one digest with one key differ");

  Loop loop(random);
  loop.Add("library", [&] { return Timed(library); });
  loop.Add("openssl", [&] { return Timed(openssl); });
  loop.Add("softhsm", [&] { return Timed(softhsm); });
  loop.Run(rounds);
  const double lib = loop.MedianOf("library"), ossl = loop.MedianOf("openssl"),
               soft = loop.MedianOf("softhsm");
  printf("== sign: RSA-2048 SHA-256, one key, %d rounds (identical signatures)\n", rounds);
  printf("  library + simulated family-S key  %9.1f us\n", lib / 1000);
  printf("  OpenSSL in memory                 %9.1f us\n", ossl / 1000);
  printf("  SoftHSM2 C_SignInit + C_Sign      %9.1f us\n", soft / 1000);
  printf("  ratio library / OpenSSL           %9.3f   (goal <= 1.15)\n", lib / ossl);
  printf("  ratio library / SoftHSM2          %9.3f   (goal < 1)\n", lib / soft);
  Figure(
      "signature (RSA-2048, SHA-256) through the library and a simulated key, against OpenSSL in "
      "memory",
      Fixed(lib / ossl, 3) + " (" + Fixed(lib / 1000, 1) + " us against " + Fixed(ossl / 1000, 1) +
          " us)",
      "at most 1.10", lib / ossl <= 1.10);
  Figure("the same against SoftHSM2's C_Sign", Fixed(lib / soft, 3), "below 1", lib / soft < 1);
  // Gives the binding up before another section points QELT_SIM_HOME at a bay of its own.
  QELT_ExitSCard();
  EVP_PKEY_free(key);
}

// N children, each set up and then released at once to make count
// signatures; the time from the release to the last one's end.
double TimedChildren(int n, const std::function<void()> &setUp,
                     const std::function<void()> &signOnce, int count) {
  // Two pipes: ready carries one byte from each child when its set-up is done, go carries no data
  // and releases the children by being closed.
  int go[2], ready[2];
  if (pipe(go) != 0 || pipe(ready) != 0) Die("no pipe");
  std::vector<pid_t> children;
  // Empties the stdio buffers before forking, so that no child starts with a copy of output still
  // waiting to be written.
  fflush(nullptr);
  for (int i = 0; i < n; ++i) {
    const pid_t pid = fork();
    if (pid < 0) Die("cannot fork");
    if (pid == 0) {
      // Needed for the release: a pipe reports its end only when every copy of the write end is
      // closed, so a child that kept its own copy would wait in read for ever.
      close(go[1]);
      close(ready[0]);
      setUp();
      char byte = 1;
      // The release is the end of the pipe: read gives 0 to every child.
      if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 0) _exit(3);
      for (int k = 0; k < count; ++k) signOnce();
      // Leaves without running exit handlers or destructors, which belong to the parent this
      // process was copied from.
      _exit(0);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(ready[1]);
  // Waits for as many bytes as there are children. Set-up, with its first signature, is thereby
  // finished before the clock starts.
  for (int i = 0; i < n; ++i) {
    char byte;
    if (read(ready[0], &byte, 1) != 1) Die("a signing child did not get ready");
  }
  const Clock::time_point t0 = Clock::now();
  close(go[1]);  // every child reads the end at once
  // Waiting in order of creation is enough: whichever child ends last, the loop cannot finish
  // before it does.
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    // The message shows the raw wait status, in which the exit code is multiplied by 256: 1024
    // means code 4. The codes are 3 for the pipe handshake, 4 for a signature through the library,
    // 5 for its set-up and 6 for OpenSSL.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      Die("a signing child failed (status " + std::to_string(status) + ")");
  }
  close(ready[0]);
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

void ScaleSection(const fs::path &root, std::mt19937 &random, int rounds) {
  EVP_PKEY *key = EVP_RSA_gen(2048);
  if (key == nullptr) Die("cannot make an RSA key");
  MakeSigningBay(root / "bay-scale", Pem(key));
  uint8_t digest[32];
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(i * 5 + 3);
  constexpr int kEach = 40;
  // Runs in a forked child, so a failure leaves by _exit with a code of its own, which
  // TimedChildren reports.
  auto library = [&] {
    uint8_t signature[512];
    uint32_t length = sizeof signature;
    if (QELT_SCardSignDigest(2, reinterpret_cast<intptr_t>(digest), sizeof digest,
                             reinterpret_cast<intptr_t>(signature),
                             reinterpret_cast<intptr_t>(&length)) != 1)
      _exit(4);
  };
  // Each child binds its own connection after the fork; the parent holds none in this section that
  // they could inherit.
  auto libraryUp = [&] {
    setenv("QELT_SIM_HOME", (root / "bay-scale").c_str(), 1);
    if (QELT_InitSCard() != 1 ||
        QELT_SCardVerifyUserPin(reinterpret_cast<const uint8_t *>(kUserPin), 6) != 1 ||
        QELT_SCardSetCertNo(1) != 1)
      _exit(5);
    library();  // the key parsed once, as in a signing program
  };
  auto openssl = [&] {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    uint8_t signature[512];
    size_t length = sizeof signature;
    if (ctx == nullptr || EVP_PKEY_sign_init(ctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) != 1 ||
        EVP_PKEY_sign(ctx, signature, &length, digest, sizeof digest) != 1)
      _exit(6);
    EVP_PKEY_CTX_free(ctx);
  };
  // One signature as set-up, matching the one libraryUp makes, so that neither side pays for its
  // first call inside the measured time.
  auto opensslUp = [&] { openssl(); };
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  printf("== scale: N processes signing at once, %d rounds of %d signatures each, %ld cores\n",
         rounds, kEach, cores);
  printf("  N   library sig/s   OpenSSL sig/s   ratio\n");
  for (int n : {1, 2, 4, 8}) {
    Loop loop(random);
    loop.Add("library", [&] { return TimedChildren(n, libraryUp, library, kEach); });
    loop.Add("openssl", [&] { return TimedChildren(n, opensslUp, openssl, kEach); });
    loop.Run(rounds);
    // Turns a time in nanoseconds into signatures per second. Two processes with 40 signatures
    // each make 80; at a median of 40,000,000 ns that is 80e9 / 4e7 = 2000 per second.
    const double perSecond = 1e9 * n * kEach;
    const double lib = perSecond / loop.MedianOf("library"),
                 ossl = perSecond / loop.MedianOf("openssl");
    printf("  %d   %13.0f   %13.0f   %.3f%s\n", n, lib, ossl, lib / ossl,
           n > 1 ? "   (goal >= 0.8)" : "");
    // A single process has no contention to show, so its line is printed without a goal and yields
    // no figure.
    if (n > 1)
      Figure(std::to_string(n) + " processes signing on one bay, against " + std::to_string(n) +
                 " of OpenSSL in memory (signatures per second, " + std::to_string(cores) +
                 " cores)",
             Fixed(lib / ossl, 3) + " (" + Fixed(lib, 0) + " against " + Fixed(ossl, 0) + ")",
             "at least 0.8", lib / ossl >= 0.8);
  }
  EVP_PKEY_free(key);
}

// A bay with a family-S key in USB2 beside USB1's family-M key and count
// keys plugged and unplugged through qelt, as users make them.
void MakeHistoryBay(const fs::path &dir, int count) {
  // A temporary Bay is enough, as the qelt processes started below find the same bay through
  // QELT_SIM_HOME.
  qsim::Bay(dir).Plug(qsim::Family::S, 2);
  setenv("QELT_SIM_HOME", dir.c_str(), 1);
  // Even turns plug a "z" key, odd ones an "s" key, all in slot 8, which each unplug frees for the
  // next turn. Every key costs two process runs, so the default of 10,000 takes 20,000 of them;
  // with count 0 the bay only gets its first keys.
  for (int i = 0; i < count; ++i) {
    RunQuiet({QELT_ANCHORS_QELT, "sim", "plug", i % 2 ? "s" : "z", "8"});
    RunQuiet({QELT_ANCHORS_QELT, "sim", "unplug", "8"});
  }
}

int UnpluggedCount() {
  const char *given = getenv("QELT_ANCHORS_UNPLUGGED");
  // Unset, non-numeric, zero and negative values all fall back to 10000. The result is therefore
  // never 0, which keeps this bay's name and contenders apart from those of "bay-0".
  return given != nullptr && atoi(given) > 0 ? atoi(given) : 10000;
}

void BaySection(const fs::path &root, std::mt19937 &random, int rounds) {
  const int kCounts[] = {0, UnpluggedCount()};
  Loop loop(random);
  for (int count : kCounts) {
    const fs::path dir = root / ("bay-" + std::to_string(count));
    MakeHistoryBay(dir, count);
    // Captured by value in the closures below, because they run after this turn of the loop has
    // ended.
    const std::string home = dir.string();
    loop.Add("detect-" + std::to_string(count), [home] {
      // Set anew in every sample, and outside the clock, because the shuffled order switches
      // between the two bays.
      setenv("QELT_SIM_HOME", home.c_str(), 1);
      return Timed([] {
        if (QELT_InitSCard() != 1 || QELT_GetKeyType() != KEY_TYPE_MCARD) Die("no family-M key");
        // Inside the clock, so the detection time covers both binding and release; it also leaves
        // the next sample unbound.
        QELT_ExitSCard();
      });
    });
    // The family-S backend's own connection, made before the clock starts.
    loop.Add("token-" + std::to_string(count), [home] {
      setenv("QELT_SIM_HOME", home.c_str(), 1);
      if (InitSCard("USB1") != 1) Die("no family-S key");
      uint8_t bytes[16];
      const double ns = Timed([&] {
        if (SCardGetRandom(reinterpret_cast<intptr_t>(bytes), sizeof bytes) != 1)
          Die("SCardGetRandom failed");
      });
      // Ends the connection after the clock has stopped, so the next sample, perhaps on the other
      // bay, connects afresh.
      ExitSCard();
      return ns;
    });
  }
  loop.Run(rounds);
  printf("== bay: a plugged key among unplugged ones, %d rounds\n", rounds);
  printf("  unplugged  detection (M)   token call (S)   ratio to none\n");
  // The bay without unplugged keys is the base of both ratios, so its own row shows 1.000 / 1.000.
  const double detect0 = loop.MedianOf("detect-0"), token0 = loop.MedianOf("token-0");
  for (int count : kCounts) {
    const double d = loop.MedianOf("detect-" + std::to_string(count));
    const double t = loop.MedianOf("token-" + std::to_string(count));
    printf("  %9d  %10.1f us   %10.1f us    %.3f / %.3f%s\n", count, d / 1000, t / 1000,
           d / detect0, t / token0, count != 0 ? "   (goal <= 1.1)" : "");
    if (count == 0) continue;
    Figure("detection with " + std::to_string(count) +
               " unplugged keys against none, in a warm process",
           Fixed(d / detect0, 3) + " (" + Fixed(d / 1000, 1) + " us)", "at most 1.1",
           d / detect0 <= 1.1);
    Figure("one token call with " + std::to_string(count) + " unplugged keys against none, warm",
           Fixed(t / token0, 3) + " (" + Fixed(t / 1000, 1) + " us)", "at most 1.1",
           t / token0 <= 1.1);
  }
}

double RunProcess(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  // Borrows the strings' own storage, which argv keeps alive until the function returns. The list
  // has to end with the null pointer added next.
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Discards both output streams, so a tool's text cannot mix with the FIGURE lines. Its error
  // text is lost too: a failure shows only as the message from Die.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int status = 0;
  const double ns = Timed([&] {
    // posix_spawn does not search PATH, so argv[0] has to be a path. The clock covers the start,
    // the whole run and the wait for its end.
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
      Die("cannot start " + argv[0]);
    waitpid(pid, &status, 0);
  });
  posix_spawn_file_actions_destroy(&actions);
  // Any exit code but 0 ends the program, so a failing run is never taken as a fast one.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die(argv[0] + " failed");
  return ns;
}

// Uses the directories "bay-0" and "bay-N" that BaySection made under the same root, with N from
// UnpluggedCount, so that section has to run first.
void ProcessSection(const fs::path &root, std::mt19937 &random, int rounds) {
  std::string why;
  CK_FUNCTION_LIST *hsm = anchors::LoadModule(kSoftHsm, why);
  if (hsm == nullptr) Die(why);
  CK_SLOT_ID slot;
  // In a whole run the sign section has already made the token; started on its own, this section
  // makes it here.
  if (!anchors::FindToken(hsm, kTokenLabel, slot)) InitialiseToken(hsm);
  // The anchor's token holds a key pair, as a user's would.
  const std::string pin = kUserPin;
  RunQuiet({"/usr/bin/pkcs11-tool", "--module", kSoftHsm, "--token-label", kTokenLabel, "--login",
            "--pin", pin, "--keypairgen", "--key-type", "rsa:2048", "--label", "anchor"});
  const std::string many = "bay-" + std::to_string(UnpluggedCount());
  // The module is given to pkcs11-tool by its full path, so the tool loads it from the build's
  // library directory.
  const std::string module = std::string(QELT_ANCHORS_LIB_DIR) + "/libqelt-pkcs11.so";
  Loop loop(random);
  for (const std::string &bay : {std::string("bay-0"), many}) {
    const std::string home = (root / bay).string();
    loop.Add("qelt-" + bay, [home] {
      // Reaches the child through the environment; it is set for each sample because the two bays
      // alternate in shuffled order.
      setenv("QELT_SIM_HOME", home.c_str(), 1);
      return RunProcess({QELT_ANCHORS_QELT, "status"});
    });
    loop.Add("module-" + bay, [home, module] {
      setenv("QELT_SIM_HOME", home.c_str(), 1);
      return RunProcess({"/usr/bin/pkcs11-tool", "--module", module, "-L"});
    });
  }
  loop.Add("pkcs11-tool", [] {
    return RunProcess({"/usr/bin/pkcs11-tool", "--module", kSoftHsm, "-L"});
  });
  loop.Run(rounds);
  const double qelt = loop.MedianOf("qelt-bay-0"), tool = loop.MedianOf("pkcs11-tool"),
               ours = loop.MedianOf("module-bay-0"), qeltMany = loop.MedianOf("qelt-" + many),
               oursMany = loop.MedianOf("module-" + many);
  printf("== process: whole runs, %d rounds\n", rounds);
  printf("  qelt status                       %9.2f ms (%.2f ms on %s)\n", qelt / 1e6,
         qeltMany / 1e6, many.c_str());
  printf("  pkcs11-tool -L (the module)       %9.2f ms (%.2f ms on %s)\n", ours / 1e6,
         oursMany / 1e6, many.c_str());
  printf("  pkcs11-tool -L (SoftHSM2)         %9.2f ms\n", tool / 1e6);
  printf("  ratio qelt / SoftHSM2             %9.3f   (goal <= 0.6)\n", qelt / tool);
  Figure("qelt status against pkcs11-tool -L on a SoftHSM2 token holding a key pair",
         Fixed(qelt / tool, 3) + " (" + Fixed(qelt / 1e6, 2) + " ms against " +
             Fixed(tool / 1e6, 2) + " ms)",
         "at most 0.6", qelt / tool <= 0.6);
  Figure("pkcs11-tool -L on the module against the same on SoftHSM2", Fixed(ours / tool, 3),
         "at most 1.0", ours / tool <= 1.0);
  const std::string count = std::to_string(UnpluggedCount());
  Figure("qelt status with " + count + " unplugged keys against none, a new process each",
         Fixed(qeltMany / qelt, 3), "at most 1.1", qeltMany / qelt <= 1.1);
  Figure("pkcs11-tool -L on the module with " + count + " unplugged keys against none",
         Fixed(oursMany / ours, 3), "at most 1.1", oursMany / ours <= 1.1);
}

// --- the exports section, on the benchmark's stand-ins --------------------

constexpr int kBatch = 1000;

// Holds the four cheap calls and the sessions two of them need. SoftHSM2 and the proxy answer the
// same question about sessions on the same token, so the difference between them is what the proxy
// adds.
struct ExportContenders {
  CK_FUNCTION_LIST *hsm, *proxy;
  CK_SESSION_HANDLE hsmSession, proxySession;

  static int32_t Direct() { return SCardSignDigest(1, 2, 3, 4, 5); }
  static int32_t Library() { return QELT_SCardSignDigest(1, 2, 3, 4, 5); }
  CK_RV Hsm() const {
    CK_SESSION_INFO info;
    return hsm->C_GetSessionInfo(hsmSession, &info);
  }
  CK_RV Proxy() const {
    CK_SESSION_INFO info;
    return proxy->C_GetSessionInfo(proxySession, &info);
  }
};

// A section started on its own makes its own SoftHSM2 token; the child of
// a whole run uses its parent's.
std::optional<fs::path> g_ownRoot;

void EnsureToken() {
  // Set by main in a whole run. The child then inherits SOFTHSM2_CONF and HOME as well, so the
  // parent's token is already in reach.
  if (getenv("QELT_ANCHORS_ROOT") != nullptr) return;
  char pattern[] = "/tmp/qelt-anchors-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Die("cannot make a temporary directory");
  // Remembered so that main can delete the directory when the section is done.
  g_ownRoot = pattern;
  PrepareEnvironment(*g_ownRoot);
  std::string why;
  CK_FUNCTION_LIST *hsm = anchors::LoadModule(kSoftHsm, why);
  if (hsm == nullptr) Die(why);
  InitialiseToken(hsm);
}

ExportContenders PrepareExports() {
  // First, because loading the modules and opening sessions below needs the configuration and a
  // token.
  EnsureToken();
  void *control = dlopen("libqeltbenchcontrol.so", RTLD_NOW | RTLD_GLOBAL);
  auto present = control
                     ? reinterpret_cast<void (*)(int32_t)>(dlsym(control, "BenchSetPresentFamily"))
                     : nullptr;
  if (present == nullptr) Die("the exports section runs on the benchmark's stand-ins");
  // Must come before QELT_InitSCard, whose detection is to find a family-S key.
  present(KEY_TYPE_SCARD);
  if (QELT_InitSCard() != 1 || QELT_GetKeyType() != KEY_TYPE_SCARD)
    Die("the stand-in key was not bound");
  ExportContenders c{};
  std::string why;
  if ((c.hsm = anchors::LoadModule(kSoftHsm, why)) == nullptr) Die(why);
  if ((c.proxy = anchors::LoadModule(kProxy, why)) == nullptr) Die(why);
  c.hsmSession = OpenSession(c.hsm, false);
  c.proxySession = OpenSession(c.proxy, false);
  // Tries each contender once before timing, since the loop itself does not look at results and
  // would time an error path as readily as a good one.
  if (c.Hsm() != CKR_OK || c.Proxy() != CKR_OK || c.Library() != 1 || c.Direct() != 1)
    Die("a cheap call failed");
  return c;
}

void ExportsSection(std::mt19937 &random, int rounds) {
  const ExportContenders c = PrepareExports();
  Loop loop(random);
  // Times 1000 calls together and divides, so that the cost of reading the clock is spread thin:
  // 50 ns of it would add only 0.05 ns to each call.
  auto batch = [](auto call) {
    return Timed([&] {
             for (int i = 0; i < kBatch; ++i) {
               auto result = call();
               // An empty instruction that claims to use the result and to touch memory. Without
               // it the compiler could drop the call or move work out of the loop.
               asm volatile("" : : "r"(result) : "memory");
             }
           }) /
           kBatch;
  };
  loop.Add("direct", [&] { return batch([] { return ExportContenders::Direct(); }); });
  loop.Add("library", [&] { return batch([] { return ExportContenders::Library(); }); });
  loop.Add("softhsm", [&] { return batch([&] { return c.Hsm(); }); });
  loop.Add("proxy", [&] { return batch([&] { return c.Proxy(); }); });
  loop.Run(rounds);
  const double direct = loop.MedianOf("direct"), library = loop.MedianOf("library"),
               hsm = loop.MedianOf("softhsm"), proxy = loop.MedianOf("proxy");
  printf("== exports: one cheap call, %d rounds of %d calls each\n", rounds, kBatch);
  printf("  SCardSignDigest (stand-in)        %9.2f ns\n", direct);
  printf("  QELT_SCardSignDigest              %9.2f ns   adds %+.2f ns   (goal <= +8)\n", library,
         library - direct);
  printf("  SoftHSM2 C_GetSessionInfo         %9.2f ns\n", hsm);
  printf("  p11-kit proxy C_GetSessionInfo    %9.2f ns   adds %+.2f ns\n", proxy, proxy - hsm);
  // A difference of the two medians, not a ratio: 30 ns against 22 ns is +8.0 ns and just meets
  // the goal.
  Figure("what a routed export adds to the direct call, on stand-ins that return at once",
         "+" + Fixed(library - direct, 1) + " ns", "at most +8 ns", library - direct <= 8);
  printf("  ratio of what they add            %9.3f   (goal <= 0.15)\n",
         (library - direct) / (proxy - hsm));
}

// Under callgrind: each contender's calls as one dump of their own.
void ExportsInstructions() {
#ifdef ANCHORS_HAVE_CALLGRIND
  const ExportContenders c = PrepareExports();
  constexpr int kCalls = 100000;
  auto measure = [](const char *name, auto call) {
    // Clears what the set-up and the previous contender have counted, so that each dump holds just
    // the loop that follows. Outside valgrind these requests do nothing.
    CALLGRIND_ZERO_STATS;
    for (int i = 0; i < kCalls; ++i) {
      auto result = call();
      asm volatile("" : : "r"(result) : "memory");
    }
    CALLGRIND_DUMP_STATS_AT(name);
  };
  measure("direct", [] { return ExportContenders::Direct(); });
  measure("library", [] { return ExportContenders::Library(); });
  measure("softhsm", [&] { return c.Hsm(); });
  measure("proxy", [&] { return c.Proxy(); });
#else
  Die("built without valgrind/callgrind.h");
#endif
}

// The exports section in a child on the stand-ins: the simulated libraries
// beside the library would answer with real work.
void RunExportsChild(const char *self, int rounds) {
  const std::string path = std::string(QELT_ANCHORS_STANDINS) + ":" + QELT_ANCHORS_LIB_DIR;
  // The loader reads this variable when a process starts, so setting it does not change the
  // libraries this process already uses; that is why a child is needed.
  setenv("LD_LIBRARY_PATH", path.c_str(), 1);
  // Tells main in the child to run the section itself; without it the child would start another
  // child, and so on.
  setenv("QELT_ANCHORS_CHILD", "1", 1);
  // Writes out what the parent has printed so far, so that it stands before the child's lines when
  // both go to one file or pipe.
  fflush(stdout);
  const std::string section = "--section=exports";
  const std::string count = "--rounds=" + std::to_string(rounds);
  char *args[] = {const_cast<char *>(self), const_cast<char *>(section.c_str()),
                  const_cast<char *>(count.c_str()), nullptr};
  pid_t pid;
  // No file actions are given, so the child prints its table and figures to the same output. The
  // path is used as it stands, without a search of PATH.
  if (posix_spawn(&pid, self, nullptr, nullptr, args, environ) != 0) Die("cannot start a child");
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("the exports section failed");
  // Undone so that processes started later load their usual libraries.
  unsetenv("LD_LIBRARY_PATH");
  unsetenv("QELT_ANCHORS_CHILD");
}

}  // namespace

int main(int argc, char **argv) {
  std::string section = "all";
  int rounds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--section=", 0) == 0) {
      section = arg.substr(10);
    } else if (arg.rfind("--rounds=", 0) == 0) {
      // Text that is no number gives 0, and every value below 1 stands for the section's own
      // default number of rounds.
      rounds = atoi(arg.c_str() + 9);
    } else {
      fprintf(
          stderr,
          "usage: %s [--section=all|sign|scale|bay|process|exports|instructions] [--rounds=N]\n",
          argv[0]);
      return 2;
    }
  }
  std::random_device seed;
  // Seeded afresh, so the order of the contenders differs from one run to the next.
  std::mt19937 random(seed());
  if (section == "exports" && getenv("QELT_ANCHORS_CHILD") == nullptr) {
    RunExportsChild(argv[0], rounds > 0 ? rounds : 3000);
    return 0;
  }
  if (section == "exports" || section == "instructions") {
    if (section == "exports") {
      ExportsSection(random, rounds > 0 ? rounds : 3000);
    } else {
      ExportsInstructions();
    }
    std::error_code ignored;
    // Empty when the parent's token was used, so a child never deletes the directory its parent
    // still needs.
    if (g_ownRoot) fs::remove_all(*g_ownRoot, ignored);
    return 0;
  }

  char pattern[] = "/tmp/qelt-anchors-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Die("cannot make a temporary directory");
  const fs::path root = pattern;
  PrepareEnvironment(root);
  // Tells the exports child that a token already exists, so that EnsureToken makes none.
  setenv("QELT_ANCHORS_ROOT", root.c_str(), 1);
  const bool all = section == "all";
  if (all || section == "sign") SignSection(root, random, rounds > 0 ? rounds : 400);
  if (all || section == "scale") ScaleSection(root, random, rounds > 0 ? rounds : 5);
  // Runs for "process" too, because that section measures on the bays made here.
  if (all || section == "bay" || section == "process")
    BaySection(root, random, rounds > 0 ? rounds : 300);
  if (all || section == "process") ProcessSection(root, random, rounds > 0 ? rounds : 200);
  // Before the clean-up below, since the child still uses the token directory under root.
  if (all) RunExportsChild(argv[0], rounds > 0 ? rounds : 3000);
  // Setting this variable to any value keeps the bays and the token for a look afterwards.
  if (getenv("QELT_ANCHORS_KEEP") == nullptr) {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  } else {
    printf("kept %s\n", root.c_str());
  }
  return 0;
}
