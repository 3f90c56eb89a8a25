// The module loaded as applications load it (dlopen, C_GetFunctionList),
// over the simulated keys of every family, each test on a fresh bay.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <p11-kit/pkcs11.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "MCardTestSupport.h"
#include "QELTSCardCert.h"
#include "SimTestSupport.h"

namespace {

using qsim_test::Bytes;

// One row describes a key family to the tests. hasRandom is held against CKF_RNG and
// C_GenerateRandom, and maxPin against ulMaxPinLen and, with one character more, as a length that
// a login must refuse.
struct FamilyCase {
  qsim::Family family;
  const char *name;
  bool hasRandom;
  CK_ULONG maxPin;
};

// Both parameterised suites are instantiated from this table, so a new row runs all their tests
// for that family. The name ends up in the test names and, for families other than M, in the
// expected token label.
const FamilyCase kFamilies[] = {
    {qsim::Family::M, "M", false, 6},
    {qsim::Family::S, "S", true, 16},
    {qsim::Family::Z, "Z", true, 16},
    {qsim::Family::H, "H", true, 16},
};

// Loads the module once per test process and returns its function list, or null when the library
// or its entry point cannot be had. The result of the first call is kept, a failure too. As the
// module is not unloaded between tests, its state carries over, and a test has to finalize what it
// initialised.
CK_FUNCTION_LIST_PTR LoadModule() {
  static CK_FUNCTION_LIST_PTR list = [] {
    void *module = dlopen(QELT_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return static_cast<CK_FUNCTION_LIST_PTR>(nullptr);
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR out = nullptr;
    if (get == nullptr || get(&out) != CKR_OK) return static_cast<CK_FUNCTION_LIST_PTR>(nullptr);
    return out;
  }();
  return list;
}

// Gives a constant the type CK_ULONG, so that both sides of an EXPECT_EQ have one type whatever
// type the header's macro has.
CK_ULONG Ulong(CK_ULONG v) { return v; }

// GoogleTest finds this by its argument type and prints the family's name in messages; without it
// a parameter is shown as raw bytes.
void PrintTo(const FamilyCase &c, std::ostream *out) { *out << "family " << c.name; }

// Runs a test on simulated keys through the function pointers an application would use. The
// helpers that return handles or bytes report a failed call with EXPECT and go on, so a test that
// cannot work with an empty or zero result has to check it itself.
class ModuleTest : public qsim_test::BayFixture, public ::testing::WithParamInterface<FamilyCase> {
 protected:
  void SetUp() override {
    BayFixture::SetUp();
    p11_ = LoadModule();
    ASSERT_NE(p11_, nullptr) << dlerror();
    // The family M tests use the key in slot 1 as the base fixture leaves it. For another family
    // that slot is emptied and a key of the family goes into slot 3, before the module is
    // initialised and looks for a key.
    if (family() != qsim::Family::M) {
      bay().Unplug(1);
      bay().Plug(family(), keySlot_);
    }
  }
  void TearDown() override {
    // Finalize comes before the base fixture's own TearDown, as it still releases the key. Tests
    // that finalize by hand leave the flag true; the result is not checked because the module may
    // be finalized already.
    if (initialized_) p11_->C_Finalize(nullptr);
    BayFixture::TearDown();
  }

  qsim::Family family() const { return GetParam().family; }
  bool familyM() const { return family() == qsim::Family::M; }
  int keySlot() const { return familyM() ? 1 : keySlot_; }

  // Marks the module for TearDown to finalize. A failed ASSERT returns from this helper alone, so
  // the test body would still run on.
  void Init() {
    ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
    initialized_ = true;
  }
  // Opens a session on slot 0, read-write unless told otherwise. CKF_SERIAL_SESSION is there in
  // both cases, as the standard demands it. The handle starts as 0, which the standard keeps as
  // the invalid one.
  CK_SESSION_HANDLE Open(bool rw = true) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(p11_->C_OpenSession(0, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr,
                                  nullptr, &h),
              CKR_OK);
    return h;
  }
  // Returns the module's result unchecked, since many tests expect a refusal. The PIN goes as
  // pointer and length, without a terminator.
  CK_RV Login(CK_SESSION_HANDLE h, const std::string &pin, CK_USER_TYPE who = CKU_USER) {
    return p11_->C_Login(h, who, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin.data())),
                         pin.size());
  }
  CK_FLAGS TokenFlags() {
    CK_TOKEN_INFO info;
    EXPECT_EQ(p11_->C_GetTokenInfo(0, &info), CKR_OK);
    return info.flags;
  }

  // Runs a whole search and returns the handles, 32 at most. Id 0 means any id: the count then
  // cuts off the second entry of the template. The search has to be ended here, as a second one on
  // the same session is refused while the first is active.
  std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE h, CK_OBJECT_CLASS cls, int id = 0) {
    CK_BYTE idByte = static_cast<CK_BYTE>(id);
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, &idByte, 1}};
    EXPECT_EQ(p11_->C_FindObjectsInit(h, tmpl, id != 0 ? 2 : 1), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> out(32);
    CK_ULONG n = 0;
    EXPECT_EQ(p11_->C_FindObjects(h, out.data(), out.size(), &n), CKR_OK);
    EXPECT_EQ(p11_->C_FindObjectsFinal(h), CKR_OK);
    out.resize(n);
    return out;
  }
  // For objects that must be there exactly once; a missing or doubled one is reported with its
  // class and id. With none found the invalid handle is returned, so the empty vector is not
  // indexed.
  CK_OBJECT_HANDLE One(CK_SESSION_HANDLE h, CK_OBJECT_CLASS cls, int id) {
    const std::vector<CK_OBJECT_HANDLE> found = Find(h, cls, id);
    EXPECT_EQ(found.size(), 1u) << "class " << cls << " id " << id;
    return found.empty() ? CK_INVALID_HANDLE : found[0];
  }
  // Reads an attribute in the two steps of the API: with a null pointer to learn the length, then
  // into a buffer of that length. When an error is expected the second step is left out and the
  // result is empty, so a refusal can be tested by the call alone.
  Bytes Attribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type,
                  CK_RV expect = CKR_OK) {
    CK_ATTRIBUTE a = {type, nullptr, 0};
    EXPECT_EQ(p11_->C_GetAttributeValue(h, o, &a, 1), expect) << "attribute " << type;
    if (expect != CKR_OK) return {};
    Bytes out(a.ulValueLen);
    a.pValue = out.data();
    EXPECT_EQ(p11_->C_GetAttributeValue(h, o, &a, 1), CKR_OK);
    return out;
  }

  // A key pair made on the key in slot `number`, and a certificate for it
  // written through the module; returns the public key.
  qsim_test::PKey KeyWithCertificate(CK_SESSION_HANDLE h, int number, CK_ULONG bits = 1024) {
    CK_BYTE id = static_cast<CK_BYTE>(number);
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pub[] = {
        {CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_ID, &id, 1}, {CKA_TOKEN, &yes, 1}};
    CK_ATTRIBUTE priv[] = {{CKA_ID, &id, 1}, {CKA_TOKEN, &yes, 1}};
    CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pubKey = 0;
    CK_OBJECT_HANDLE privKey = 0;
    // The id in both templates asks for the number the pair goes to, and WriteCert below uses the
    // same one, so pair and certificate meet in one place. The session must be read-write and
    // logged in.
    EXPECT_EQ(p11_->C_GenerateKeyPair(h, &gen, pub, 3, priv, 2, &pubKey, &privKey), CKR_OK);
    qsim_test::PKey key;
    if (familyM()) {
      // Family M tells its public key to no export: read it as a tool would.
      qsim_test::Pkey m = qsim_test::ReadPublicKey(0, number);
      // Ownership moves from one smart pointer type to the other. A null key passes through as
      // null and is caught by the check below.
      key.reset(m.release());
    } else {
      const Bytes spki = Attribute(h, pubKey, CKA_PUBLIC_KEY_INFO);
      key = qsim_test::PublicKeyFromDer(spki);
    }
    EXPECT_TRUE(key);
    if (!key) return key;
    const Bytes der = qsim_test::SelfSignedCertificate("slot " + std::to_string(number), key.get());
    EXPECT_EQ(WriteCert(h, der, number), CKR_OK);
    return key;
  }
  // Stores a certificate under a one-byte id that names its number. The result is returned
  // unchecked because tests also try writes that must be refused; the handle given out is then 0
  // unless the module wrote one.
  CK_RV WriteCert(CK_SESSION_HANDLE h, const Bytes &der, int number,
                  CK_OBJECT_HANDLE *out = nullptr) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE id = static_cast<CK_BYTE>(number);
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                           {CKA_TOKEN, &yes, 1},
                           {CKA_ID, &id, 1},
                           {CKA_VALUE, const_cast<uint8_t *>(der.data()), der.size()}};
    CK_OBJECT_HANDLE o = 0;
    const CK_RV rv = p11_->C_CreateObject(h, tmpl, 5, &o);
    if (out != nullptr) *out = o;
    return rv;
  }
  // Signs in one part and returns the first error. The call with a null buffer asks for the length
  // and leaves the operation active, so C_SignInit is not repeated before the second call. The
  // signature is cut to the length the module reports and is empty when that second call fails.
  CK_RV Sign(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mech, const Bytes &data,
             Bytes &signature) {
    CK_MECHANISM m = {mech, nullptr, 0};
    if (CK_RV rv = p11_->C_SignInit(h, &m, key)) return rv;
    CK_ULONG length = 0;
    if (CK_RV rv =
            p11_->C_Sign(h, const_cast<uint8_t *>(data.data()), data.size(), nullptr, &length))
      return rv;
    signature.assign(length, 0);
    const CK_RV rv =
        p11_->C_Sign(h, const_cast<uint8_t *>(data.data()), data.size(), signature.data(), &length);
    signature.resize(rv == CKR_OK ? length : 0);
    return rv;
  }

  CK_FUNCTION_LIST_PTR p11_ = nullptr;
  bool initialized_ = false;
  // The first test expects this number in the label as USB3, so the two have to change together.
  static constexpr int keySlot_ = 3;
};

// Ends the test names with the family's letter instead of a running number. GoogleTest needs these
// endings to be distinct and free of spaces and punctuation.
std::string FamilyName(const ::testing::TestParamInfo<FamilyCase> &info) { return info.param.name; }

// --- slot and token ----------------------------------------------------------

TEST_P(ModuleTest, TokenDescribesTheBoundKeyTheSameEachTime) {
  // Family M takes its label from the container name, so the key is formatted with a known one
  // before the module binds it. This goes straight through the library, which is closed again
  // before the module makes its own connection.
  if (familyM()) {
    // A container name with a colon, which NSS would split at.
    ASSERT_EQ(QELT_InitSCard(), 1);
    const std::string admin = "12345678", user = "123456", name = "Team:Alpha";
    ASSERT_EQ(QELT_SCardFormatEKey(reinterpret_cast<intptr_t>(admin.data()), 8,
                                   reinterpret_cast<intptr_t>(user.data()), 6,
                                   reinterpret_cast<intptr_t>(name.data()),
                                   static_cast<intptr_t>(name.size()), 3),
              1);
    QELT_ExitSCard();
  }
  Init();
  CK_SLOT_INFO slot;
  ASSERT_EQ(p11_->C_GetSlotInfo(0, &slot), CKR_OK);
  EXPECT_EQ(slot.flags & (CKF_REMOVABLE_DEVICE | CKF_TOKEN_PRESENT),
            Ulong(CKF_REMOVABLE_DEVICE | CKF_TOKEN_PRESENT));
  CK_TOKEN_INFO first;
  ASSERT_EQ(p11_->C_GetTokenInfo(0, &first), CKR_OK);
  // The label field is 32 bytes with no terminator, so its length is given and the start alone is
  // compared: 10 characters for Team-Alpha, 18 for QELT family S USB3.
  const std::string label(reinterpret_cast<char *>(first.label), 32);
  if (familyM()) {
    EXPECT_EQ(label.substr(0, 10), "Team-Alpha");
  } else {
    EXPECT_EQ(label.substr(0, 18), std::string("QELT family ") + GetParam().name + " USB3");
  }
  EXPECT_EQ(label.find(':'), std::string::npos);
  EXPECT_EQ(first.flags & (CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED),
            Ulong(CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED));
  EXPECT_EQ((first.flags & CKF_RNG) != 0, GetParam().hasRandom);
  EXPECT_EQ(first.ulMaxPinLen, GetParam().maxPin);

  // Binding the same key a second time has to give the same 16 characters, because applications
  // recognise a token by its serial number.
  ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
  CK_TOKEN_INFO again;
  ASSERT_EQ(p11_->C_GetTokenInfo(0, &again), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(again.serialNumber), 16),
            std::string(reinterpret_cast<char *>(first.serialNumber), 16));
}

TEST_P(ModuleTest, RandomOnlyWhereTheFamilyHasIt) {
  Init();
  const CK_SESSION_HANDLE h = Open(false);
  // 5000 is 904 more than the key gives in one request, so the module has to join at least two
  // answers.
  Bytes a(5000, 0), b(5000, 0);
  // Without a random source the call must be refused with the standard's code for that, and the
  // rest of the test does not apply.
  if (!GetParam().hasRandom) {
    EXPECT_EQ(p11_->C_GenerateRandom(h, a.data(), 16), CKR_RANDOM_NO_RNG);
    return;
  }
  // More than one call of the key's at most 4096 bytes.
  ASSERT_EQ(p11_->C_GenerateRandom(h, a.data(), a.size()), CKR_OK);
  ASSERT_EQ(p11_->C_GenerateRandom(h, b.data(), b.size()), CKR_OK);
  EXPECT_NE(a, b);
  EXPECT_NE(Bytes(a.begin() + 4096, a.end()), Bytes(1000, 0));
}

// --- objects -----------------------------------------------------------------

TEST_P(ModuleTest, ObjectsOfEveryFilledCertificateNumber) {
  Init();
  const CK_SESSION_HANDLE h = Open();
  EXPECT_TRUE(Find(h, CKO_CERTIFICATE).empty());
  ASSERT_EQ(Login(h, "123456"), CKR_OK);
  qsim_test::PKey key2 = KeyWithCertificate(h, 2);
  qsim_test::PKey key5 = KeyWithCertificate(h, 5);
  ASSERT_TRUE(key2 && key5);
  EXPECT_EQ(Find(h, CKO_CERTIFICATE).size(), 2u);
  EXPECT_EQ(Find(h, CKO_PRIVATE_KEY).size(), 2u);

  // What a fresh connection reads from the key.
  ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE r = Open(false);
  EXPECT_EQ(Find(r, CKO_CERTIFICATE).size(), 2u);
  EXPECT_EQ(Find(r, CKO_PUBLIC_KEY).size(), 2u);
  // Private objects stay hidden from a session without a login, while certificates and public keys
  // can be read. The same search after the login below finds the key.
  EXPECT_TRUE(Find(r, CKO_PRIVATE_KEY).empty()) << "private keys before login";

  const CK_OBJECT_HANDLE cert = One(r, CKO_CERTIFICATE, 5);
  const Bytes der = Attribute(r, cert, CKA_VALUE);
  EXPECT_EQ(
      qsim_test::PublicKeyFromDer(Attribute(r, One(r, CKO_PUBLIC_KEY, 5), CKA_PUBLIC_KEY_INFO)) ? 1
                                                                                                : 0,
      1);
  const unsigned char *p = der.data();
  // d2i_X509 moves the pointer it is given past the parsed bytes, hence the copy in p; der itself
  // stays usable.
  qsim_test::Cert x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(x509);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x509.get()), key5.get()), 1);
  unsigned char *subject = nullptr;
  // With a null target i2d_X509_NAME allocates the buffer itself, so it has to be freed with
  // OPENSSL_free. CKA_SUBJECT must hold the DER form of the name, not a printed one.
  const int subjectLength = i2d_X509_NAME(X509_get_subject_name(x509.get()), &subject);
  EXPECT_EQ(Attribute(r, cert, CKA_SUBJECT), Bytes(subject, subject + subjectLength));
  OPENSSL_free(subject);
  unsigned char *issuer = nullptr;
  const int issuerLength = i2d_X509_NAME(X509_get_issuer_name(x509.get()), &issuer);
  EXPECT_EQ(Attribute(r, cert, CKA_ISSUER), Bytes(issuer, issuer + issuerLength));
  OPENSSL_free(issuer);

  ASSERT_EQ(Login(r, "123456"), CKR_OK);
  const CK_OBJECT_HANDLE priv = One(r, CKO_PRIVATE_KEY, 5);
  EXPECT_EQ(Attribute(r, priv, CKA_SENSITIVE), Bytes{CK_TRUE});
  EXPECT_EQ(Attribute(r, priv, CKA_EXTRACTABLE), Bytes{CK_FALSE});
  EXPECT_EQ(Attribute(r, priv, CKA_SIGN), Bytes{CK_TRUE});
  EXPECT_EQ(Attribute(r, priv, CKA_DECRYPT), Bytes{CK_TRUE});
  // The check is the expected error inside Attribute, so the return value is dropped. The private
  // exponent must be refused openly and not come back as an empty value.
  Attribute(r, priv, CKA_PRIVATE_EXPONENT, CKR_ATTRIBUTE_SENSITIVE);
  CK_OBJECT_HANDLE some = priv;
  // The pair has a certificate and was made under an earlier initialisation; LoadSlot takes either
  // as a reason to mark it not destroyable.
  EXPECT_EQ(p11_->C_DestroyObject(r, some), CKR_ACTION_PROHIBITED);
}

TEST_P(ModuleTest, CertificateWriteChecksWhatItIsGiven) {
  Init();
  const CK_SESSION_HANDLE h = Open();
  const Bytes stranger = qsim_test::SelfSignedCertificate("stranger");
  // Number 1 is still empty and the certificate is well formed, so the missing login is the reason
  // for the refusal.
  EXPECT_EQ(WriteCert(h, stranger, 1), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(Login(h, "123456"), CKR_OK);
  qsim_test::PKey key = KeyWithCertificate(h, 1);
  ASSERT_TRUE(key);
  if (!familyM()) {
    // Beside a key pair it does not belong to.
    EXPECT_EQ(WriteCert(h, stranger, 1), CKR_ATTRIBUTE_VALUE_INVALID);
  }
  Bytes truncated = stranger;
  // Half of a DER certificate still begins with a header, but the length given there runs past the
  // end, so the module must refuse it instead of storing the part.
  truncated.resize(truncated.size() / 2);
  EXPECT_EQ(WriteCert(h, truncated, 2), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(WriteCert(h, stranger, 9), CKR_ATTRIBUTE_VALUE_INVALID);
  // This is the certificate from KeyWithCertificate: the refused writes must have left nothing
  // behind.
  EXPECT_EQ(Find(h, CKO_CERTIFICATE).size(), 1u);

  // Key generation: token objects of the sizes the key makes, only.
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  // Both templates below point to this variable, so setting it to 1024 further down changes what
  // the module reads. 4096 is above the 2048 bits that the module reports as its largest size.
  CK_ULONG bits = 4096;
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE big[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}};
  CK_OBJECT_HANDLE a = 0, b = 0;
  EXPECT_EQ(p11_->C_GenerateKeyPair(h, &gen, big, 1, nullptr, 0, &a, &b), CKR_KEY_SIZE_RANGE);
  bits = 1024;
  // The size is allowed this time. With no private template nothing asks for the private key to be
  // a token object, and a private session key is refused.
  CK_ATTRIBUTE session[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &no, 1}};
  EXPECT_EQ(p11_->C_GenerateKeyPair(h, &gen, session, 2, nullptr, 0, &a, &b),
            CKR_TEMPLATE_INCONSISTENT);
}

// --- key generation ------------------------------------------------------------

// A 1024-bit pair with the base templates (token objects) and extra
// attributes; the handles of what was made.
struct Generated {
  // Starts as an error with invalid handles, so a result that was not filled in cannot pass for a
  // made pair.
  CK_RV rv = CKR_GENERAL_ERROR;
  CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE priv = CK_INVALID_HANDLE;
};

// One row of the refusal test: the attributes to add on either side and the result to expect.
// noPrivateToken keeps Generate from adding CKA_TOKEN true to the private template, so that its
// absence can be tested.
struct TemplateCase {
  const char *what;
  std::vector<CK_ATTRIBUTE> pub;   // added to {CKA_MODULUS_BITS, CKA_TOKEN true}
  std::vector<CK_ATTRIBUTE> priv;  // added to {CKA_TOKEN true} unless noPrivateToken
  bool noPrivateToken;
  CK_RV rv;
};

// CK_ATTRIBUTE holds a plain non-const pointer, so the values have to be variables that live as
// long as the templates. They are shared by rows and tests; a change to one would change the input
// of the others.
CK_BBOOL kTrue = CK_TRUE;
CK_BBOOL kFalse = CK_FALSE;
// Passed as CKA_SIGN with its own size, it makes a bool attribute several bytes long where one
// byte is right.
CK_ULONG kWrongSize = 1;
CK_OBJECT_CLASS kPrivateClass = CKO_PRIVATE_KEY;
CK_KEY_TYPE kEcType = CKK_EC;
// The templates give it length 4, so the terminator is not part of the label.
char kMine[] = "mine";

// Adds what the key generation tests need to the module fixture. It is a suite with an
// instantiation of its own, and the tests of ModuleTest are not run again for it.
class GenerationTest : public ModuleTest {
 protected:
  // Generates a 1024-bit pair from the given attributes plus the defaults. The vectors are copies,
  // so the defaults do not reach the caller's templates. CKA_TOKEN true is added where the caller
  // gave no CKA_TOKEN; adding it regardless would put the attribute twice in one template.
  Generated Generate(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> pub = {},
                     std::vector<CK_ATTRIBUTE> priv = {}, bool privateToken = true) {
    static CK_ULONG bits = 1024;
    pub.insert(pub.begin(), {{CKA_MODULUS_BITS, &bits, sizeof bits}});
    if (std::none_of(pub.begin(), pub.end(),
                     [](const CK_ATTRIBUTE &a) { return a.type == CKA_TOKEN; }))
      pub.push_back({CKA_TOKEN, &kTrue, 1});
    if (privateToken && std::none_of(priv.begin(), priv.end(),
                                     [](const CK_ATTRIBUTE &a) { return a.type == CKA_TOKEN; }))
      priv.push_back({CKA_TOKEN, &kTrue, 1});
    CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    Generated out;
    // An empty private template goes as a null pointer with count 0, the form in which an
    // application leaves it out.
    out.rv = p11_->C_GenerateKeyPair(h, &gen, pub.data(), pub.size(),
                                     priv.empty() ? nullptr : priv.data(), priv.size(), &out.pub,
                                     &out.priv);
    return out;
  }
  // The number can be read from CKA_ID while that is a single byte. With a longer id set by an
  // application, or after a failed read, the result is 0, which no pair has as its number.
  int NumberOf(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) {
    const Bytes id = Attribute(h, o, CKA_ID);
    return id.size() == 1 ? id[0] : 0;
  }
  // The public key of a number as a tool reads it.
  qsim_test::PKey PublicKeyOf(CK_SESSION_HANDLE h, int number) {
    if (familyM()) {
      qsim_test::Pkey m = qsim_test::ReadPublicKey(0, number);
      return qsim_test::PKey(m.release());
    }
    return qsim_test::PublicKeyFromDer(
        Attribute(h, One(h, CKO_PUBLIC_KEY, number), CKA_PUBLIC_KEY_INFO));
  }
  // Shows that a handle stands for the given key and not for another in its place: three bytes are
  // signed through the module and verified against the public key outside it. The string holds the
  // same three bytes as the vector.
  bool SignsFor(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE priv, EVP_PKEY *key) {
    Bytes signature;
    if (Sign(h, priv, CKM_SHA256_RSA_PKCS, Bytes{1, 2, 3}, signature) != CKR_OK) return false;
    return qsim_test::VerifiesWith(
        key, EVP_sha256(), qsim_test::Sha(EVP_sha256(), std::string("\x01\x02\x03")), signature);
  }
};

TEST_P(GenerationTest, EveryTemplateAttributeIsHonouredOrRefused) {
  Init();
  const CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(Login(h, "123456"), CKR_OK);
  const TemplateCase refused[] = {
      {"private key without CKA_TOKEN, a session key", {}, {}, true, CKR_TEMPLATE_INCONSISTENT},
      {"private CKA_TOKEN false", {}, {{CKA_TOKEN, &kFalse, 1}}, false, CKR_TEMPLATE_INCONSISTENT},
      {"extractable", {}, {{CKA_EXTRACTABLE, &kTrue, 1}}, false, CKR_ATTRIBUTE_VALUE_INVALID},
      {"not sensitive", {}, {{CKA_SENSITIVE, &kFalse, 1}}, false, CKR_ATTRIBUTE_VALUE_INVALID},
      {"always authenticate",
       {},
       {{CKA_ALWAYS_AUTHENTICATE, &kTrue, 1}},
       false,
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"private public key", {{CKA_PRIVATE, &kTrue, 1}}, {}, false, CKR_ATTRIBUTE_VALUE_INVALID},
      {"public private key", {}, {{CKA_PRIVATE, &kFalse, 1}}, false, CKR_ATTRIBUTE_VALUE_INVALID},
      {"derive", {}, {{CKA_DERIVE, &kTrue, 1}}, false, CKR_ATTRIBUTE_VALUE_INVALID},
      {"a bool of the wrong size",
       {},
       {{CKA_SIGN, &kWrongSize, sizeof kWrongSize}},
       false,
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"an attribute of no key", {}, {{CKA_VALUE, kMine, 4}}, false, CKR_ATTRIBUTE_TYPE_INVALID},
      {"modulus bits on the private key",
       {},
       {{CKA_MODULUS_BITS, &kWrongSize, sizeof kWrongSize}},
       false,
       CKR_ATTRIBUTE_TYPE_INVALID},
      {"another class",
       {{CKA_CLASS, &kPrivateClass, sizeof kPrivateClass}},
       {},
       false,
       CKR_TEMPLATE_INCONSISTENT},
      {"another key type",
       {{CKA_KEY_TYPE, &kEcType, sizeof kEcType}},
       {},
       false,
       CKR_TEMPLATE_INCONSISTENT},
  };
  // The flag is turned round because Generate asks whether to add the attribute, while the row
  // says whether to leave it out.
  for (const TemplateCase &c : refused) {
    EXPECT_EQ(Generate(h, c.pub, c.priv, !c.noPrivateToken).rv, c.rv) << c.what;
  }
  EXPECT_TRUE(Find(h, CKO_PRIVATE_KEY).empty()) << "a refused template made a key";

  // Kept: the label, CKA_SIGN false, a public key asked as a session object.
  const Generated g = Generate(h, {{CKA_TOKEN, &kFalse, 1}, {CKA_LABEL, kMine, 4}},
                               {{CKA_SIGN, &kFalse, 1}, {CKA_LABEL, kMine, 4}});
  ASSERT_EQ(g.rv, CKR_OK);
  EXPECT_EQ(Attribute(h, g.priv, CKA_LABEL), Bytes(kMine, kMine + 4));
  EXPECT_EQ(Attribute(h, g.pub, CKA_LABEL), Bytes(kMine, kMine + 4));
  // The public half may be a session object although the private half is a token object.
  EXPECT_EQ(Attribute(h, g.pub, CKA_TOKEN), Bytes{CK_FALSE});
  EXPECT_EQ(Attribute(h, g.priv, CKA_SIGN), Bytes{CK_FALSE});
  CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  // CKA_SIGN false has to be obeyed and not merely shown, though the user is logged in and the
  // mechanism is offered.
  EXPECT_EQ(p11_->C_SignInit(h, &m, g.priv), CKR_KEY_FUNCTION_NOT_PERMITTED);
  // The session's copy goes with the session.
  const CK_SESSION_HANDLE other = Open();
  // The second session is opened first, because closing the last one would end the login and leave
  // no handle to ask with. The public key object belonged to the closed session and must be gone
  // for the other one too.
  ASSERT_EQ(p11_->C_CloseSession(h), CKR_OK);
  CK_ATTRIBUTE a = {CKA_LABEL, nullptr, 0};
  EXPECT_EQ(p11_->C_GetAttributeValue(other, g.pub, &a, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_P(GenerationTest, AFilledNumberIsNeverReplacedAndTheFreeOneIsReadFromTheKey) {
  Init();
  const CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(Login(h, "123456"), CKR_OK);
  qsim_test::PKey first = KeyWithCertificate(h, 1);
  ASSERT_TRUE(first);
  CK_BYTE one = 1;
  // Naming a filled number has to be refused without touching it. The error code alone would not
  // show a replaced pair, so the next line signs with number 1 and verifies against the first key.
  EXPECT_EQ(Generate(h, {{CKA_ID, &one, 1}}, {{CKA_ID, &one, 1}}).rv, CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_TRUE(SignsFor(h, One(h, CKO_PRIVATE_KEY, 1), first.get())) << "number 1 replaced";
  const Generated second = Generate(h);
  ASSERT_EQ(second.rv, CKR_OK);
  // With no id in the template the module picks the number itself; 1 is filled, so 2 follows.
  EXPECT_EQ(NumberOf(h, second.priv), 2);
  // A pair named by number over a pair without a certificate.
  CK_BYTE two = 2;
  EXPECT_EQ(Generate(h, {{CKA_ID, &two, 1}}).rv, CKR_ATTRIBUTE_VALUE_INVALID);
  qsim_test::PKey secondKey = PublicKeyOf(h, 2);
  ASSERT_TRUE(secondKey);

  // Another connection knows nothing this one remembered: the pair without
  // a certificate is seen, signs, and its number is not taken again.
  ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE r = Open();
  ASSERT_EQ(Login(r, "123456"), CKR_OK);
  // Two pairs, although number 2 has no certificate: LoadSlot asks the key itself about a pair in
  // each number.
  EXPECT_EQ(Find(r, CKO_PRIVATE_KEY).size(), 2u);
  EXPECT_EQ(Find(r, CKO_PUBLIC_KEY).size(), 2u);
  EXPECT_TRUE(SignsFor(r, One(r, CKO_PRIVATE_KEY, 2), secondKey.get()));
  const Generated third = Generate(r);
  ASSERT_EQ(third.rv, CKR_OK);
  EXPECT_EQ(NumberOf(r, third.priv), 3);
  EXPECT_TRUE(SignsFor(r, One(r, CKO_PRIVATE_KEY, 2), secondKey.get())) << "number 2 replaced";
}

TEST_P(GenerationTest, ProcessesGeneratingAtOnceTakeANumberEach) {
  constexpr int kProcesses = 4;
  // The pipe is a starting gate. The children block on it once they have initialised and logged
  // in, and the parent writes one byte for each of the four, so they generate at about the same
  // time with the same view of the free numbers.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  auto child = [&]() -> int {
    close(go[1]);
    // The parent has not initialised the module in this test yet, so each child does so for
    // itself. Errors end with 10 to 13, clear of the numbers 1 to 4 that good runs return as exit
    // codes.
    if (p11_->C_Initialize(nullptr) != CKR_OK) return 10;
    const CK_SESSION_HANDLE h = Open();
    if (Login(h, "123456") != CKR_OK) return 11;
    char byte = 0;
    // All have read the key before any generates.
    if (read(go[0], &byte, 1) != 1) return 12;
    const Generated g = Generate(h);
    if (g.rv != CKR_OK) return 13;
    const int number = NumberOf(h, g.priv);
    p11_->C_Finalize(nullptr);
    return number;
  };
  pid_t children[kProcesses];
  for (pid_t &c : children) c = qsim_test::StartChild(child, 120);
  close(go[0]);
  // Time for the children to read the key. A shorter wait need not fail the test but would prove
  // less, since a late child would simply see the numbers already taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(write(go[1], "abcd", kProcesses), kProcesses);
  close(go[1]);
  std::vector<int> numbers;
  for (pid_t c : children) numbers.push_back(qsim_test::ExitCode(qsim_test::WaitChild(c, 120)));
  // Which child gets which number is left to chance, so the sorted list is compared.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4}));
  // The parent initialises after the children have ended and reads the key afresh; four private
  // keys show that no pair was written over another.
  Init();
  const CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(Login(h, "123456"), CKR_OK);
  EXPECT_EQ(Find(h, CKO_PRIVATE_KEY).size(), 4u);
}

// Choosing the number and generating are one step for all the user's
// processes: a generation waits while another process holds the lock.
TEST_P(GenerationTest, AGenerationWaitsForTheUsersLock) {
  // The lock file lies in XDG_RUNTIME_DIR, so a directory of the test's own keeps other processes
  // of the user away from it. The variable is set before the fork, so the child has it too.
  qsim_test::TempDir runtime;
  qsim_test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  const std::string path =
      runtime.path().string() + "/qelt-pkcs11-keygen-" + std::to_string(getuid()) + ".lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The parent plays the other process. The path must be the very file the module locks, or the
  // child would not wait and the check below would fail.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  const pid_t child = qsim_test::StartChild(
      [&]() -> int {
        if (p11_->C_Initialize(nullptr) != CKR_OK) return 10;
        const CK_SESSION_HANDLE h = Open();
        if (Login(h, "123456") != CKR_OK) return 11;
        const Generated g = Generate(h);
        if (g.rv != CKR_OK) return 12;
        return NumberOf(h, g.priv);
      },
      120);
  // Long enough for the child to log in and reach the lock. After that waitpid with WNOHANG
  // returns 0 while the child still runs; an exit, good or bad, would give its pid instead.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "generated while the lock was held";
  // An flock lock belongs to the open file, which a forked child shares. Closing the descriptor
  // alone could leave the lock held through the child's copy, so it is released explicitly first.
  ASSERT_EQ(flock(fd, LOCK_UN), 0);
  close(fd);
  EXPECT_EQ(qsim_test::ExitCode(qsim_test::WaitChild(child, 120)), 1);
}

// What NSS and OpenSSL do around a generation: name the pair after it is
// made, drop a pair they made when a later step fails, store the
// certificate under the id they gave the key.
TEST_P(GenerationTest, ApplicationsNameDropAndCertifyThePairTheyMade) {
  Init();
  const CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(Login(h, "123456"), CKR_OK);
  const Generated dropped = Generate(h);
  ASSERT_EQ(dropped.rv, CKR_OK);
  // The halves are dropped in two calls. The private key must outlive the first, or the second
  // would be given a dead handle.
  EXPECT_EQ(p11_->C_DestroyObject(h, dropped.pub), CKR_OK);
  EXPECT_EQ(p11_->C_DestroyObject(h, dropped.priv), CKR_OK);
  EXPECT_TRUE(Find(h, CKO_PRIVATE_KEY).empty());
  EXPECT_TRUE(Find(h, CKO_PUBLIC_KEY).empty());

  const Generated g = Generate(h);
  ASSERT_EQ(g.rv, CKR_OK);
  EXPECT_EQ(NumberOf(h, g.priv), 1) << "the dropped pair's number is free again";
  qsim_test::PKey key = PublicKeyOf(h, 1);
  ASSERT_TRUE(key);
  // An id of 20 bytes, unlike the one-byte numbers the module gives. It is set on both halves, so
  // that either can be found by it.
  Bytes hash(20, 0xA5);
  char nickname[] = "my key";
  CK_ATTRIBUTE names[] = {{CKA_ID, hash.data(), hash.size()}, {CKA_LABEL, nickname, 6}};
  ASSERT_EQ(p11_->C_SetAttributeValue(h, g.pub, names, 2), CKR_OK);
  ASSERT_EQ(p11_->C_SetAttributeValue(h, g.priv, names, 2), CKR_OK);
  EXPECT_EQ(Attribute(h, g.priv, CKA_ID), hash);
  EXPECT_EQ(Attribute(h, g.priv, CKA_LABEL), Bytes(nickname, nickname + 6));
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE fixed[] = {{CKA_CLASS, &cls, sizeof cls}};
  // The class of an existing object is fixed, unlike its id and label, which were changed just
  // above.
  EXPECT_EQ(p11_->C_SetAttributeValue(h, g.priv, fixed, 1), CKR_ATTRIBUTE_READ_ONLY);
  // The change that worked before is refused here because of the kind of session.
  const CK_SESSION_HANDLE ro = Open(false);
  EXPECT_EQ(p11_->C_SetAttributeValue(ro, g.priv, names, 2), CKR_SESSION_READ_ONLY);

  // The certificate, named by the key's new id only.
  const Bytes der = qsim_test::SelfSignedCertificate("issued", key.get());
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  // No certificate number appears in this template. The module has to find the pair that carries
  // the 20-byte id and store the certificate beside it.
  CK_ATTRIBUTE cert[] = {{CKA_CLASS, &certClass, sizeof certClass},
                         {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                         {CKA_TOKEN, &kTrue, 1},
                         {CKA_ID, hash.data(), hash.size()},
                         {CKA_LABEL, nickname, 6},
                         {CKA_VALUE, const_cast<uint8_t *>(der.data()), der.size()}};
  CK_OBJECT_HANDLE certHandle = 0;
  ASSERT_EQ(p11_->C_CreateObject(h, cert, 6, &certHandle), CKR_OK);
  EXPECT_EQ(Attribute(h, certHandle, CKA_ID), hash);
  // A pair with its certificate is kept.
  EXPECT_EQ(p11_->C_DestroyObject(h, g.priv), CKR_ACTION_PROHIBITED);

  ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE r = Open();
  ASSERT_EQ(Login(r, "123456"), CKR_OK);
  // The long id was remembered by the module and went with C_Finalize. What the key itself holds
  // is the number, so a new connection shows the certificate under id 1.
  EXPECT_EQ(Find(r, CKO_CERTIFICATE, 1).size(), 1u) << "the certificate beside its key";
  // A pair another connection made is not this one's to drop.
  const Generated later = Generate(r);
  ASSERT_EQ(later.rv, CKR_OK);
  ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE again = Open();
  ASSERT_EQ(Login(again, "123456"), CKR_OK);
  EXPECT_EQ(p11_->C_DestroyObject(again, One(again, CKO_PRIVATE_KEY, 2)), CKR_ACTION_PROHIBITED);
}

// Runs the generation tests once for each row of kFamilies; without an instantiation none of them
// would run.
INSTANTIATE_TEST_SUITE_P(Families, GenerationTest, ::testing::ValuesIn(kFamilies), FamilyName);

// --- login -------------------------------------------------------------------

TEST_P(ModuleTest, LoginPathsTellTheTriesLeft) {
  Init();
  const CK_SESSION_HANDLE h = Open();
  // Lengths and characters the key would refuse cost no try.
  EXPECT_EQ(Login(h, "1"), CKR_PIN_LEN_RANGE);
  // One character over the family's limit: 7 on family M, 17 on the others. The flags checked next
  // show that no try was spent, as a failed PIN would raise the low flag.
  EXPECT_EQ(Login(h, std::string(GetParam().maxPin + 1, '1')), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(TokenFlags() & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY), 0u);

  struct Step {
    const char *pin;
    CK_RV rv;
    CK_FLAGS flags;
  };
  // The user PIN has three tries. The first failure leaves 2 and raises the low flag, the second
  // leaves 1 and adds the final-try flag, the third locks. The right PIN comes last to show that a
  // locked PIN is refused whatever is typed. The rows depend on this order.
  const Step steps[] = {
      {"000000", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
      {"000000", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
      {"000000", CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},
      {"123456", CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},
  };
  // Leaves out the flags that have nothing to do with tries, such as CKF_RNG, which differs
  // between the families.
  const CK_FLAGS pinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
  for (const Step &step : steps) {
    EXPECT_EQ(Login(h, step.pin), step.rv) << step.pin;
    EXPECT_EQ(TokenFlags() & pinFlags, step.flags) << step.pin;
  }

  // The security officer installs a new PIN with the admin PIN.
  EXPECT_EQ(p11_->C_InitPIN(h, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>("4321")), 4),
            CKR_USER_NOT_LOGGED_IN);
  // A wrong admin PIN passes the login; the refusal comes with the C_InitPIN below that uses it.
  EXPECT_EQ(Login(h, "00000000", CKU_SO), CKR_OK);
  EXPECT_EQ(p11_->C_InitPIN(h, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>("4321")), 4),
            CKR_PIN_INCORRECT);
  // A refused admin PIN ends the SO session.
  EXPECT_EQ(p11_->C_Logout(h), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(Login(h, "12345678", CKU_SO), CKR_OK);
  // A new PIN of the wrong length does not end the SO session: the next call succeeds without
  // another login.
  EXPECT_EQ(p11_->C_InitPIN(h, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>("1")), 1),
            CKR_PIN_LEN_RANGE);
  ASSERT_EQ(p11_->C_InitPIN(h, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>("4321")), 4),
            CKR_OK);
  ASSERT_EQ(p11_->C_Logout(h), CKR_OK);
  // The new PIN also clears the lock and the marks of the earlier failures.
  EXPECT_EQ(TokenFlags() & pinFlags, 0u);
  ASSERT_EQ(Login(h, "4321"), CKR_OK);
  EXPECT_EQ(Login(h, "4321"), CKR_USER_ALREADY_LOGGED_IN);

  // C_SetPIN with the change export; the old PIN no longer works.
  EXPECT_EQ(p11_->C_SetPIN(h, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>("4321")), 4,
                           reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>("2468")), 4),
            CKR_OK);
  ASSERT_EQ(p11_->C_Logout(h), CKR_OK);
  EXPECT_EQ(Login(h, "4321"), CKR_PIN_INCORRECT);
  EXPECT_EQ(Login(h, "2468"), CKR_OK);
}

// The PINs a family takes, as qelt and the docs say: 2 to 6 bytes on family
// M (the library encodes them for the card), 2 to 16 elsewhere; letters
// too.
TEST_P(ModuleTest, PinAlphabetsAndLengthsOfEachFamily) {
  struct Case {
    std::string pin;
    bool onM;      // taken on family M
    bool onOther;  // taken on S, Z, H
  };
  // Accepted PINs become the current one in turn. On family M the last accepted one is a1b2c3, so
  // the longer ones are tried against that; on the others the 16 letters are in force at the end.
  const Case cases[] = {
      {"ab12", true, true},
      {"Zz", true, true},
      {"a1b2c3", true, true},
      {"a1b2c3d", false, true},
      {std::string(16, 'q'), false, true},
      {std::string(17, 'q'), false, false},
      {"x", false, false},
  };
  Init();
  const CK_SESSION_HANDLE h = Open();
  std::string current = "123456";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pin);
    const bool taken = familyM() ? c.onM : c.onOther;
    // Called without a login, as the old PIN goes along in the call. It has to be right each time,
    // or the result would speak of the old PIN and not of the new one's length.
    const CK_RV rv = p11_->C_SetPIN(
        h, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(current.data())), current.size(),
        reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(c.pin.data())), c.pin.size());
    EXPECT_EQ(rv, taken ? CKR_OK : CKR_PIN_LEN_RANGE);
    // A PIN that cannot be set cannot be used to log in either, and for the same reason. The PIN
    // in force stays as it was, so current is not changed.
    if (rv != CKR_OK) {
      EXPECT_EQ(Login(h, c.pin), CKR_PIN_LEN_RANGE);
      continue;
    }
    current = c.pin;
    // The login shows that the key really took the PIN, beyond the result code. The logout puts
    // the next row back in the same starting state.
    ASSERT_EQ(Login(h, current), CKR_OK);
    ASSERT_EQ(p11_->C_Logout(h), CKR_OK);
  }
}

TEST_P(ModuleTest, LoginOnAPulledKeyIsDeviceRemoved) {
  Init();
  const CK_SESSION_HANDLE h = Open();
  // The key goes while the module still takes it for bound, and the test makes no polling call in
  // between, so the login itself has to find out.
  bay().Unplug(keySlot());
  EXPECT_EQ(Login(h, "123456"), CKR_DEVICE_REMOVED);
}

// --- mechanisms ----------------------------------------------------------------

TEST_P(ModuleTest, SignaturesVerifyHereAndWithOpenSsl) {
  Init();
  const CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(Login(h, "123456"), CKR_OK);
  qsim_test::PKey key = KeyWithCertificate(h, 1);
  ASSERT_TRUE(key);
  const CK_OBJECT_HANDLE priv = One(h, CKO_PRIVATE_KEY, 1);
  const CK_OBJECT_HANDLE pub = One(h, CKO_PUBLIC_KEY, 1);
  const std::string message = "a message to sign";
  const Bytes data(message.begin(), message.end());

  struct Case {
    CK_MECHANISM_TYPE mechanism;
    const EVP_MD *md;
  };
  const Case cases[] = {{CKM_SHA1_RSA_PKCS, EVP_sha1()},
                        {CKM_SHA224_RSA_PKCS, EVP_sha224()},
                        {CKM_SHA256_RSA_PKCS, EVP_sha256()},
                        {CKM_SHA384_RSA_PKCS, EVP_sha384()},
                        {CKM_SHA512_RSA_PKCS, EVP_sha512()}};
  for (const Case &c : cases) {
    SCOPED_TRACE(EVP_MD_get0_name(c.md));
    Bytes signature;
    ASSERT_EQ(Sign(h, priv, c.mechanism, data, signature), CKR_OK);
    // The signature is checked outside the module first and through C_Verify after that, so an
    // error shared by the module's own signing and verifying would still show.
    EXPECT_TRUE(qsim_test::VerifiesWith(key.get(), c.md, qsim_test::Sha(c.md, message), signature));
    CK_MECHANISM m = {c.mechanism, nullptr, 0};
    ASSERT_EQ(p11_->C_VerifyInit(h, &m, pub), CKR_OK);
    EXPECT_EQ(p11_->C_Verify(h, const_cast<uint8_t *>(data.data()), data.size(), signature.data(),
                             signature.size()),
              CKR_OK);
    // One flipped bit must be enough to fail. C_VerifyInit is needed again, as the C_Verify before
    // it has ended its operation.
    signature[10] ^= 1;
    ASSERT_EQ(p11_->C_VerifyInit(h, &m, pub), CKR_OK);
    EXPECT_EQ(p11_->C_Verify(h, const_cast<uint8_t *>(data.data()), data.size(), signature.data(),
                             signature.size()),
              CKR_SIGNATURE_INVALID);
  }

  // Multi-part signing gives the same signature as one part.
  CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(p11_->C_SignInit(h, &m, priv), CKR_OK);
  // Five bytes and then the rest, so the module has to carry the operation from one call to the
  // next.
  ASSERT_EQ(p11_->C_SignUpdate(h, const_cast<uint8_t *>(data.data()), 5), CKR_OK);
  ASSERT_EQ(p11_->C_SignUpdate(h, const_cast<uint8_t *>(data.data()) + 5, data.size() - 5), CKR_OK);
  Bytes parts(128);
  // Too small on purpose. The refusal tells the length needed, 128 bytes for a 1024-bit key, and
  // keeps the operation, so the next C_SignFinal works without a new start.
  CK_ULONG partsLength = 10;
  EXPECT_EQ(p11_->C_SignFinal(h, parts.data(), &partsLength), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(partsLength, 128u);
  ASSERT_EQ(p11_->C_SignFinal(h, parts.data(), &partsLength), CKR_OK);
  Bytes whole;
  ASSERT_EQ(Sign(h, priv, CKM_SHA256_RSA_PKCS, data, whole), CKR_OK);
  // PKCS #1 v1.5 signatures have no random part, so the same key and data must give equal bytes.
  EXPECT_EQ(parts, whole);

  // CKM_RSA_PKCS signs the DigestInfo the caller built.
  const Bytes digest = qsim_test::Sha(EVP_sha256(), message);
  const uint8_t prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  // 19 bytes of prefix and 32 of digest make 51. CKM_SHA256_RSA_PKCS signs the same structure
  // after hashing the message, hence the equal signature below.
  Bytes info(sizeof prefix + digest.size());
  memcpy(info.data(), prefix, sizeof prefix);
  memcpy(info.data() + sizeof prefix, digest.data(), digest.size());
  Bytes raw;
  ASSERT_EQ(Sign(h, priv, CKM_RSA_PKCS, info, raw), CKR_OK);
  EXPECT_EQ(raw, whole);
  // The padding takes at least 11 bytes, so a 128-byte modulus leaves room for 117; 118 is the
  // first length that does not fit.
  EXPECT_EQ(Sign(h, priv, CKM_RSA_PKCS, Bytes(118, 1), raw), CKR_DATA_LEN_RANGE);

  // What the families cannot do is not offered.
  for (CK_MECHANISM_TYPE absent :
       {CKM_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS, CKM_RSA_X_509, CKM_RSA_PKCS_OAEP}) {
    CK_MECHANISM_INFO info2;
    // Query and use must agree: a mechanism that C_GetMechanismInfo does not know is refused by
    // C_SignInit and C_DecryptInit with the same code.
    EXPECT_EQ(p11_->C_GetMechanismInfo(0, absent, &info2), CKR_MECHANISM_INVALID);
    CK_MECHANISM mech = {absent, nullptr, 0};
    EXPECT_EQ(p11_->C_SignInit(h, &mech, priv), CKR_MECHANISM_INVALID);
    EXPECT_EQ(p11_->C_DecryptInit(h, &mech, priv), CKR_MECHANISM_INVALID);
  }

  // After logout the key is not used.
  ASSERT_EQ(p11_->C_Logout(h), CKR_OK);
  // The handle dates from the login that has just ended, so still knowing it must not be enough to
  // sign.
  EXPECT_EQ(p11_->C_SignInit(h, &m, priv), CKR_USER_NOT_LOGGED_IN);
}

// Digests in software, single- and multi-part, against OpenSSL's.
TEST_P(ModuleTest, DigestsInSoftware) {
  Init();
  // A read-only session without a login is enough, since no key object takes part.
  const CK_SESSION_HANDLE h = Open(false);
  const std::string message = "a message to digest";
  Bytes data(message.begin(), message.end());
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    const EVP_MD *md;
  };
  const Case cases[] = {{CKM_SHA_1, EVP_sha1()},
                        {CKM_SHA224, EVP_sha224()},
                        {CKM_SHA256, EVP_sha256()},
                        {CKM_SHA384, EVP_sha384()},
                        {CKM_SHA512, EVP_sha512()}};
  for (const Case &c : cases) {
    SCOPED_TRACE(EVP_MD_get0_name(c.md));
    const Bytes expected = qsim_test::Sha(c.md, message);
    CK_MECHANISM m = {c.mechanism, nullptr, 0};
    ASSERT_EQ(p11_->C_DigestInit(h, &m), CKR_OK);
    // The second start is refused and must leave the first alone, for the C_Digest calls below
    // finish it.
    EXPECT_EQ(p11_->C_DigestInit(h, &m), CKR_OPERATION_ACTIVE);
    CK_ULONG length = 0;
    // The null buffer asks for the length. It must neither end the operation nor count the data,
    // or the full call after it would give another digest.
    ASSERT_EQ(p11_->C_Digest(h, data.data(), data.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, expected.size());
    Bytes out(length);
    ASSERT_EQ(p11_->C_Digest(h, data.data(), data.size(), out.data(), &length), CKR_OK);
    EXPECT_EQ(out, expected);
    ASSERT_EQ(p11_->C_DigestInit(h, &m), CKR_OK);
    ASSERT_EQ(p11_->C_DigestUpdate(h, data.data(), 4), CKR_OK);
    ASSERT_EQ(p11_->C_DigestUpdate(h, data.data() + 4, data.size() - 4), CKR_OK);
    Bytes parts(expected.size());
    length = parts.size();
    ASSERT_EQ(p11_->C_DigestFinal(h, parts.data(), &length), CKR_OK);
    EXPECT_EQ(parts, expected);
    CK_MECHANISM_INFO info;
    ASSERT_EQ(p11_->C_GetMechanismInfo(0, c.mechanism, &info), CKR_OK);
    // CKF_DIGEST and nothing else; it is also the flag by which C_GetMechanismInfo reports key
    // sizes of 0.
    EXPECT_EQ(info.flags, Ulong(CKF_DIGEST));
  }
}

TEST_P(ModuleTest, DecryptionOnTheKey) {
  Init();
  const CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(Login(h, "123456"), CKR_OK);
  qsim_test::PKey key = KeyWithCertificate(h, 4);
  ASSERT_TRUE(key);
  const CK_OBJECT_HANDLE priv = One(h, CKO_PRIVATE_KEY, 4);
  const CK_OBJECT_HANDLE pub = One(h, CKO_PUBLIC_KEY, 4);
  const std::string secret = "the plaintext";
  CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};

  ASSERT_EQ(p11_->C_EncryptInit(h, &m, pub), CKR_OK);
  Bytes cipher(128);
  CK_ULONG cipherLength = cipher.size();
  ASSERT_EQ(p11_->C_Encrypt(h, reinterpret_cast<CK_BYTE_PTR>(const_cast<char *>(secret.data())),
                            secret.size(), cipher.data(), &cipherLength),
            CKR_OK);
  ASSERT_EQ(cipherLength, 128u);

  ASSERT_EQ(p11_->C_DecryptInit(h, &m, priv), CKR_OK);
  // Smaller than the 13 characters of the secret, so the first C_Decrypt cannot succeed.
  Bytes plain(4);
  CK_ULONG plainLength = plain.size();
  // Too small a buffer: the size, and the operation goes on.
  ASSERT_EQ(p11_->C_Decrypt(h, cipher.data(), cipherLength, plain.data(), &plainLength),
            CKR_BUFFER_TOO_SMALL);
  ASSERT_EQ(plainLength, secret.size());
  plain.resize(plainLength);
  ASSERT_EQ(p11_->C_Decrypt(h, cipher.data(), cipherLength, plain.data(), &plainLength), CKR_OK);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), secret);

  const Bytes bad = qsim_test::BadlyPaddedCiphertext(key.get());
  ASSERT_EQ(p11_->C_DecryptInit(h, &m, priv), CKR_OK);
  // Room for the full modulus length, so that a short buffer cannot be the reason for the failure.
  plainLength = 128;
  plain.resize(128);
  EXPECT_EQ(
      p11_->C_Decrypt(h, const_cast<uint8_t *>(bad.data()), bad.size(), plain.data(), &plainLength),
      CKR_ENCRYPTED_DATA_INVALID);
}

// --- hot-plug --------------------------------------------------------------------

TEST_P(ModuleTest, PulledKeyEndsItsSessionsAndANewKeyIsANewToken) {
  Init();
  const CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(Login(h, "123456"), CKR_OK);
  // A value other than slot 0, so that a successful wait can be seen to write it. The key bound
  // during Init does not count as an event, hence CKR_NO_EVENT first.
  CK_SLOT_ID slot = 99;
  EXPECT_EQ(p11_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

  bay().Unplug(keySlot());
  CK_ULONG count = 5;
  // Unplugging alone tells the module nothing; this call polls the key and finds it gone. The
  // count starts at 5 so that the 0 is known to be written.
  ASSERT_EQ(p11_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 0u);
  CK_SLOT_INFO info;
  ASSERT_EQ(p11_->C_GetSlotInfo(0, &info), CKR_OK);
  EXPECT_EQ(info.flags & CKF_TOKEN_PRESENT, 0u);
  CK_SESSION_INFO sessionInfo;
  // The first use of the old handle learns that the device was removed. With that the handle is
  // used up, and the second call no longer knows it.
  EXPECT_EQ(p11_->C_GetSessionInfo(h, &sessionInfo), CKR_DEVICE_REMOVED);
  EXPECT_EQ(p11_->C_GetSessionInfo(h, &sessionInfo), CKR_SESSION_HANDLE_INVALID);
  // The loss noticed by C_GetSlotList is still waiting as an event. It is handed out once, and
  // after that there is none again.
  EXPECT_EQ(p11_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 0u);
  EXPECT_EQ(p11_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  CK_SESSION_HANDLE none = 0;
  EXPECT_EQ(p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &none),
            CKR_TOKEN_NOT_PRESENT);

  // A blocking wait sees the next key come.
  std::atomic<CK_RV> waited{CKR_GENERAL_ERROR};
  // The wait blocks, so it needs a thread of its own. The result starts as CKR_GENERAL_ERROR, and
  // finding it unchanged after 300 ms shows that the call has not returned.
  std::thread waiter([&] {
    CK_SLOT_ID s2 = 99;
    waited = p11_->C_WaitForSlotEvent(0, &s2, nullptr);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(waited.load(), CKR_GENERAL_ERROR) << "returned before any event";
  bay().Plug(family(), 6);
  waiter.join();
  EXPECT_EQ(waited.load(), CKR_OK);

  ASSERT_EQ(p11_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  const CK_SESSION_HANDLE fresh = Open();
  // A handle of the lost token must not come to mean a session on the new one.
  EXPECT_NE(fresh, h);
  ASSERT_EQ(p11_->C_GetSessionInfo(fresh, &sessionInfo), CKR_OK);
  EXPECT_EQ(sessionInfo.state, Ulong(CKS_RW_PUBLIC_SESSION)) << "the old token's login";
}

TEST_P(ModuleTest, PollingLeavesTheLoginAlone) {
  Init();
  const CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(Login(h, "123456"), CKR_OK);
  qsim_test::PKey key = KeyWithCertificate(h, 1);
  ASSERT_TRUE(key);
  // Another key coming and going is no event of this token's.
  bay().Plug(family() == qsim::Family::M ? qsim::Family::S : qsim::Family::M, 8);
  CK_SLOT_ID slot = 0;
  // Three rounds of the calls that poll, with a second key in the bay. None may report an event or
  // let go of the bound key.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p11_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    CK_ULONG count = 0;
    EXPECT_EQ(p11_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    CK_TOKEN_INFO info;
    EXPECT_EQ(p11_->C_GetTokenInfo(0, &info), CKR_OK);
  }
  Bytes signature;
  // Signing needs the login, so it would fail if a poll had ended it.
  EXPECT_EQ(Sign(h, One(h, CKO_PRIVATE_KEY, 1), CKM_SHA256_RSA_PKCS, Bytes{1, 2, 3}, signature),
            CKR_OK);
}

// --- threads and processes -----------------------------------------------------------

TEST_P(ModuleTest, TwoThreadsSignWithTheirOwnCertificateNumbers) {
  Init();
  const CK_SESSION_HANDLE setup = Open();
  ASSERT_EQ(Login(setup, "123456"), CKR_OK);
  qsim_test::PKey keys[2] = {KeyWithCertificate(setup, 2), KeyWithCertificate(setup, 7)};
  ASSERT_TRUE(keys[0] && keys[1]);
  const CK_OBJECT_HANDLE priv[2] = {One(setup, CKO_PRIVATE_KEY, 2), One(setup, CKO_PRIVATE_KEY, 7)};
  // The threads count successes instead of asserting; a failed or wrong signature shows as a total
  // below 15.
  std::atomic<int> good[2] = {{0}, {0}};
  auto worker = [&](int which) {
    // Login and token objects are shared by the sessions of an application, but a running
    // operation belongs to one session. Two threads signing in the same session would meet
    // CKR_OPERATION_ACTIVE.
    const CK_SESSION_HANDLE h = Open();
    for (int i = 0; i < 15; ++i) {
      // The text differs with thread and round, so a signature that went to the other thread, or
      // was made with the other number's key, does not verify.
      const std::string message = "thread " + std::to_string(which) + " " + std::to_string(i);
      Bytes signature;
      if (Sign(h, priv[which], CKM_SHA256_RSA_PKCS, Bytes(message.begin(), message.end()),
               signature) != CKR_OK)
        continue;
      if (qsim_test::VerifiesWith(keys[which].get(), EVP_sha256(),
                                  qsim_test::Sha(EVP_sha256(), message), signature))
        ++good[which];
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_EQ(good[0].load(), 15);
  EXPECT_EQ(good[1].load(), 15);
}

TEST_P(ModuleTest, ForkedChildWorksOnItsOwnConnection) {
  Init();
  const CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(Login(h, "123456"), CKR_OK);
  qsim_test::PKey key = KeyWithCertificate(h, 1);
  ASSERT_TRUE(key);
  const int status = qsim_test::RunChild(
      [&]() -> int {
        CK_SESSION_INFO info;
        // The child's memory is a copy of an initialised parent's, yet its first call must find
        // the module not initialised. The exit codes from 10 up tell which step failed.
        if (p11_->C_GetSessionInfo(h, &info) != CKR_CRYPTOKI_NOT_INITIALIZED) return 10;
        if (p11_->C_Initialize(nullptr) != CKR_OK) return 11;
        CK_SESSION_HANDLE c = 0;
        if (p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &c) != CKR_OK) return 12;
        // The parent's login must not come along with the fork: the child's session starts as a
        // public one.
        if (p11_->C_GetSessionInfo(c, &info) != CKR_OK || info.state != CKS_RO_PUBLIC_SESSION)
          return 13;
        if (Login(c, "123456") != CKR_OK) return 14;
        const std::vector<CK_OBJECT_HANDLE> keysFound = Find(c, CKO_PRIVATE_KEY, 1);
        if (keysFound.size() != 1) return 15;
        Bytes signature;
        if (Sign(c, keysFound[0], CKM_SHA1_RSA_PKCS, Bytes{9}, signature) != CKR_OK) return 16;
        p11_->C_Finalize(nullptr);
        return 0;
      },
      120);
  EXPECT_EQ(qsim_test::ExitCode(status), 0);
  Bytes signature;
  // The child has logged in and finalized meanwhile; neither may have cost the parent its
  // connection or its login.
  EXPECT_EQ(Sign(h, One(h, CKO_PRIVATE_KEY, 1), CKM_SHA1_RSA_PKCS, Bytes{9}, signature), CKR_OK);
}

// --- the standard's state table and buffer edges ------------------------------------

TEST_P(ModuleTest, SessionAndLoginStateTable) {
  Init();
  const CK_SESSION_HANDLE rw = Open();
  const CK_SESSION_HANDLE ro = Open(false);
  // The key and its certificate are made first, under a login that is ended again, because the
  // table starts logged out.
  ASSERT_EQ(Login(rw, "123456"), CKR_OK);
  qsim_test::PKey key = KeyWithCertificate(rw, 1);
  ASSERT_TRUE(key);
  const CK_OBJECT_HANDLE priv = One(rw, CKO_PRIVATE_KEY, 1);
  ASSERT_EQ(p11_->C_Logout(rw), CKR_OK);
  const Bytes der = qsim_test::SelfSignedCertificate("any");
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_ATTRIBUTE data[] = {{CKA_CLASS, &dataClass, sizeof dataClass}};
  // Filled in by some steps and read by later ones. The lambdas capture by reference, so they see
  // the values at the time they run and not those from when the table was built.
  CK_OBJECT_HANDLE mine = 0, theirs = 0;
  CK_SESSION_HANDLE other = 0, third = 0;
  CK_MECHANISM sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_BYTE parameter = 0;
  CK_MECHANISM withParameter = {CKM_SHA256_RSA_PKCS, &parameter, 1};
  CK_MECHANISM generate = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE pubTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &yes, 1}};
  CK_ATTRIBUTE privTemplate[] = {{CKA_TOKEN, &yes, 1}};
  CK_OBJECT_HANDLE a = 0, b = 0;
  auto pin = [](const char *text) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(text));
  };
  auto state = [&](CK_SESSION_HANDLE h) -> CK_RV {
    CK_SESSION_INFO info;
    const CK_RV rv = p11_->C_GetSessionInfo(h, &info);
    return rv != CKR_OK ? rv : info.state;  // the state, as the result to compare
  };
  auto attribute = [&](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) {
    CK_ATTRIBUTE a2 = {CKA_CLASS, nullptr, 0};
    return p11_->C_GetAttributeValue(h, o, &a2, 1);
  };
  // Tries to set an attribute from the read-write session. For CKA_CLASS one byte is not even the
  // right size; the answer must still be that the attribute is read-only.
  auto fixed = [&](CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
    CK_BBOOL value = CK_FALSE;
    CK_ATTRIBUTE a2 = {type, &value, 1};
    return p11_->C_SetAttributeValue(rw, o, &a2, 1);
  };
  auto found = [&](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) -> CK_RV {
    // An empty template matches all objects the session may see; up to 64 are fetched. The search
    // is ended before the result is formed, so the session is left with none active.
    if (CK_RV rv = p11_->C_FindObjectsInit(h, nullptr, 0)) return rv;
    std::vector<CK_OBJECT_HANDLE> all(64);
    CK_ULONG n = 0;
    p11_->C_FindObjects(h, all.data(), all.size(), &n);
    p11_->C_FindObjectsFinal(h);
    all.resize(n);
    return std::find(all.begin(), all.end(), o) != all.end() ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
  };
  struct Step {
    const char *what;
    std::function<CK_RV()> call;
    CK_RV rv;
  };
  // The steps form one run, not separate cases: they leave behind sessions, a login or an active
  // operation that later ones rely on. The read-only session has to be closed before the SO can
  // log in, and the signing started in the middle is what the context-specific logins belong to.
  // Moving a row can change the results of those after it.
  const Step steps[] = {
      {"SO login beside a read-only session", [&] { return Login(rw, "12345678", CKU_SO); },
       CKR_SESSION_READ_ONLY_EXISTS},
      {"C_SetPIN from a read-only session",
       [&] { return p11_->C_SetPIN(ro, pin("123456"), 6, pin("654321"), 6); },
       CKR_SESSION_READ_ONLY},
      {"a token object from a read-only session", [&] { return WriteCert(ro, der, 2); },
       CKR_SESSION_READ_ONLY},
      {"a key pair from a read-only session",
       [&] {
         return p11_->C_GenerateKeyPair(ro, &generate, pubTemplate, 2, privTemplate, 1, &a, &b);
       },
       CKR_SESSION_READ_ONLY},
      {"the read-only session closed", [&] { return p11_->C_CloseSession(ro); }, CKR_OK},
      {"SO login", [&] { return Login(rw, "12345678", CKU_SO); }, CKR_OK},
      {"a read-only session beside an SO login",
       [&] { return p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &other); },
       CKR_SESSION_READ_WRITE_SO_EXISTS},
      {"user login over the SO's", [&] { return Login(rw, "123456"); },
       CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
      {"SO logout", [&] { return p11_->C_Logout(rw); }, CKR_OK},
      {"user login", [&] { return Login(rw, "123456"); }, CKR_OK},
      {"SO login over the user's", [&] { return Login(rw, "12345678", CKU_SO); },
       CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
      {"a context-specific login with no operation",
       [&] { return Login(rw, "123456", CKU_CONTEXT_SPECIFIC); }, CKR_OPERATION_NOT_INITIALIZED},
      {"a sign", [&] { return p11_->C_SignInit(rw, &sha256, priv); }, CKR_OK},
      {"a second sign while one is active", [&] { return p11_->C_SignInit(rw, &sha256, priv); },
       CKR_OPERATION_ACTIVE},
      {"a context-specific login, wrong PIN, during the sign",
       [&] { return Login(rw, "000000", CKU_CONTEXT_SPECIFIC); }, CKR_PIN_INCORRECT},
      {"a context-specific login during the sign",
       [&] { return Login(rw, "123456", CKU_CONTEXT_SPECIFIC); }, CKR_OK},
      {"a mechanism with a parameter it has none of",
       [&] { return p11_->C_VerifyInit(rw, &withParameter, priv); }, CKR_MECHANISM_PARAM_INVALID},
      {"two more sessions",
       [&] {
         // The first result is not looked at here; a session that failed to open would show in the
         // later steps that use it.
         p11_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &other);
         return p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &third);
       },
       CKR_OK},
      {"an object of each",
       [&] {
         // Session objects, owned by the session that made them. Closing the second session must
         // remove its object and leave the first one's alone.
         p11_->C_CreateObject(other, data, 1, &mine);
         return p11_->C_CreateObject(third, data, 1, &theirs);
       },
       CKR_OK},
      {"one session closed", [&] { return p11_->C_CloseSession(third); }, CKR_OK},
      {"its object gone", [&] { return attribute(other, theirs); }, CKR_OBJECT_HANDLE_INVALID},
      {"the other session's object kept", [&] { return attribute(other, mine); }, CKR_OK},
      {"the login kept", [&] { return state(other); }, CKS_RW_USER_FUNCTIONS},
      {"CKA_PRIVATE set", [&] { return fixed(mine, CKA_PRIVATE); }, CKR_ATTRIBUTE_READ_ONLY},
      {"CKA_TOKEN set", [&] { return fixed(mine, CKA_TOKEN); }, CKR_ATTRIBUTE_READ_ONLY},
      {"CKA_CLASS set", [&] { return fixed(mine, CKA_CLASS); }, CKR_ATTRIBUTE_READ_ONLY},
      {"a token key's CKA_SIGN set", [&] { return fixed(priv, CKA_SIGN); },
       CKR_ATTRIBUTE_READ_ONLY},
      {"a search", [&] { return p11_->C_FindObjectsInit(other, nullptr, 0); }, CKR_OK},
      {"a second search while one is active",
       [&] { return p11_->C_FindObjectsInit(other, nullptr, 0); }, CKR_OPERATION_ACTIVE},
      {"the search ended", [&] { return p11_->C_FindObjectsFinal(other); }, CKR_OK},
      {"the object destroyed", [&] { return p11_->C_DestroyObject(other, mine); }, CKR_OK},
      {"a destroyed handle not found", [&] { return found(other, mine); },
       CKR_OBJECT_HANDLE_INVALID},
      {"a destroyed handle not used again",
       [&] {
         // A new object needs a handle not given out before, or an application still holding an
         // old one would reach the wrong object.
         CK_OBJECT_HANDLE fresh = 0;
         p11_->C_CreateObject(other, data, 1, &fresh);
         return fresh != mine && fresh != theirs ? CKR_OK : CKR_GENERAL_ERROR;
       },
       CKR_OK},
      {"every session closed but one", [&] { return p11_->C_CloseSession(rw); }, CKR_OK},
      {"the login with the sessions left", [&] { return state(other); }, CKS_RW_USER_FUNCTIONS},
      {"the last session closed", [&] { return p11_->C_CloseSession(other); }, CKR_OK},
      {"a new session is not logged in",
       [&] {
         // Closing the last session has ended the login, so a new one is public again. Closing rw
         // two steps earlier did not, as another session was still open.
         p11_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &other);
         return state(other);
       },
       CKS_RW_PUBLIC_SESSION},
  };
  // The loop runs on after a failed step, so the first failure printed is the one to look at;
  // later ones may merely follow from it.
  for (const Step &step : steps) EXPECT_EQ(step.call(), step.rv) << step.what;
}

TEST_P(ModuleTest, AWaitForAnEventEndsWithFinalize) {
  Init();
  std::atomic<CK_RV> waited{CKR_GENERAL_ERROR - 1};
  std::thread waiter([&] {
    CK_SLOT_ID slot = 99;
    waited = p11_->C_WaitForSlotEvent(0, &slot, nullptr);
  });
  // The waiter should be in its loop by now. It sleeps without holding a lock, so C_Finalize gets
  // through, and a later turn of the loop notices that the initialisation has ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
  waiter.join();
  EXPECT_EQ(waited.load(), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID slot = 99;
  EXPECT_EQ(p11_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT)
      << "the key bound again by C_Initialize is no event";
}

// Every call that fills a caller's buffer, with the buffer absent, of no
// length, one byte short and exact; the operations go on after the first
// three.
TEST_P(ModuleTest, BufferEdgesAtTheModuleBoundary) {
  Init();
  const CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(Login(h, "123456"), CKR_OK);
  qsim_test::PKey key = KeyWithCertificate(h, 1);
  ASSERT_TRUE(key);
  const CK_OBJECT_HANDLE priv = One(h, CKO_PRIVATE_KEY, 1);
  const CK_OBJECT_HANDLE pub = One(h, CKO_PUBLIC_KEY, 1);
  const CK_OBJECT_HANDLE cert = One(h, CKO_CERTIFICATE, 1);
  const Bytes der = Attribute(h, cert, CKA_VALUE);
  const std::string message = "edges";
  Bytes text(message.begin(), message.end());
  CK_MECHANISM sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
  Bytes cipher(128);
  CK_ULONG cipherLength = cipher.size();
  // Gives the C_Decrypt row a ciphertext with a known plaintext. The padding is random, so
  // encrypting the same text again gives other bytes; the C_Encrypt row therefore checks the
  // length alone.
  ASSERT_EQ(p11_->C_EncryptInit(h, &rsa, pub), CKR_OK);
  ASSERT_EQ(p11_->C_Encrypt(h, text.data(), text.size(), cipher.data(), &cipherLength), CKR_OK);

  // fill(buffer, length): one call into the caller's buffer.
  struct Filler {
    // start begins an operation, or does nothing where the call needs none. size is the exact
    // length of the answer in bytes, and good judges its content.
    const char *what;
    std::function<void()> start;
    std::function<CK_RV(CK_BYTE_PTR, CK_ULONG_PTR)> fill;
    CK_ULONG size;
    bool unavailableWhenShort;  // C_GetAttributeValue's way of saying so
    std::function<bool(const Bytes &)> good;
  };
  const Filler fillers[] = {
      {"C_GetSlotList", [] {},
       [&](CK_BYTE_PTR out, CK_ULONG_PTR length) {
         // The table counts in bytes but C_GetSlotList counts slots, so the length is converted
         // both ways. One byte short of a slot id rounds down to 0 slots; the refusal gives back
         // 1, which is the full size in bytes again.
         CK_ULONG count = *length / sizeof(CK_SLOT_ID);
         const CK_RV rv = p11_->C_GetSlotList(
             CK_TRUE, out == nullptr ? nullptr : reinterpret_cast<CK_SLOT_ID_PTR>(out), &count);
         *length = count * sizeof(CK_SLOT_ID);
         return rv;
       },
       sizeof(CK_SLOT_ID), false, [](const Bytes &b) { return b == Bytes(sizeof(CK_SLOT_ID), 0); }},
      {"C_GetAttributeValue", [] {},
       [&](CK_BYTE_PTR out, CK_ULONG_PTR length) {
         // The length travels inside the attribute here, so it is copied in before the call and
         // out after it, on an error too.
         CK_ATTRIBUTE a = {CKA_VALUE, out, *length};
         const CK_RV rv = p11_->C_GetAttributeValue(h, cert, &a, 1);
         *length = a.ulValueLen;
         return rv;
       },
       der.size(), true, [&](const Bytes &b) { return b == der; }},
      {"C_Sign", [&] { ASSERT_EQ(p11_->C_SignInit(h, &sha256, priv), CKR_OK); },
       [&](CK_BYTE_PTR out, CK_ULONG_PTR length) {
         return p11_->C_Sign(h, text.data(), text.size(), out, length);
       },
       128, false,
       [&](const Bytes &b) {
         return qsim_test::VerifiesWith(key.get(), EVP_sha256(),
                                        qsim_test::Sha(EVP_sha256(), message), b);
       }},
      {"C_Encrypt", [&] { ASSERT_EQ(p11_->C_EncryptInit(h, &rsa, pub), CKR_OK); },
       [&](CK_BYTE_PTR out, CK_ULONG_PTR length) {
         return p11_->C_Encrypt(h, text.data(), text.size(), out, length);
       },
       128, false, [](const Bytes &b) { return b.size() == 128; }},
      {"C_Decrypt", [&] { ASSERT_EQ(p11_->C_DecryptInit(h, &rsa, priv), CKR_OK); },
       [&](CK_BYTE_PTR out, CK_ULONG_PTR length) {
         return p11_->C_Decrypt(h, cipher.data(), cipherLength, out, length);
       },
       text.size(), false, [&](const Bytes &b) { return b == text; }},
  };
  for (const Filler &f : fillers) {
    SCOPED_TRACE(f.what);
    // Started once for four calls: the size query and the two short buffers must leave the
    // operation open for the last one.
    f.start();
    // Absent: the size. C_Decrypt tells the modulus until it has decrypted.
    CK_ULONG length = 0;
    ASSERT_EQ(f.fill(nullptr, &length), CKR_OK);
    EXPECT_EQ(length, std::string(f.what) == "C_Decrypt" ? 128u : f.size);
    const CK_ULONG tooSmall = f.unavailableWhenShort ? CK_UNAVAILABLE_INFORMATION : f.size;
    // For the 5-byte plaintext these are 0 and 4. The pointer is real in both cases, so a length
    // of 0 must be refused and not be taken for the size query that a null pointer makes.
    for (CK_ULONG given : {CK_ULONG{0}, f.size - 1}) {
      Bytes buffer(f.size + 1, 0xEE);
      length = given;
      EXPECT_EQ(f.fill(buffer.data(), &length), CKR_BUFFER_TOO_SMALL) << given;
      EXPECT_EQ(length, tooSmall) << given;
    }
    // A new buffer of exactly the right size, filled with 0xEE so that bytes the call did not
    // write can show when the content is judged.
    Bytes buffer(f.size, 0xEE);
    length = f.size;
    ASSERT_EQ(f.fill(buffer.data(), &length), CKR_OK);
    EXPECT_EQ(length, f.size);
    EXPECT_TRUE(f.good(buffer));
  }

  // C_Verify's bounds: the signature of exactly the modulus' length.
  Bytes signature;
  // A genuine signature, so that in the rows with a wrong length the length is the reason for the
  // refusal.
  ASSERT_EQ(Sign(h, priv, CKM_SHA256_RSA_PKCS, text, signature), CKR_OK);
  struct VerifyCase {
    const char *what;
    CK_BYTE_PTR signature;
    CK_ULONG length;
    CK_RV rv;
  };
  Bytes longer = signature;
  // The row that claims 129 bytes needs a buffer that really has them, in case the module reads as
  // many as it is told.
  longer.push_back(0);
  const VerifyCase verifies[] = {
      {"absent", nullptr, 128, CKR_ARGUMENTS_BAD},
      {"no length", signature.data(), 0, CKR_SIGNATURE_LEN_RANGE},
      {"one short", signature.data(), 127, CKR_SIGNATURE_LEN_RANGE},
      {"one long", longer.data(), 129, CKR_SIGNATURE_LEN_RANGE},
      {"exact", signature.data(), 128, CKR_OK},
  };
  for (const VerifyCase &c : verifies) {
    // A verification is over after its C_Verify, so each row starts a new one.
    ASSERT_EQ(p11_->C_VerifyInit(h, &sha256, pub), CKR_OK);
    EXPECT_EQ(p11_->C_Verify(h, text.data(), text.size(), c.signature, c.length), c.rv) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Families, ModuleTest, ::testing::ValuesIn(kFamilies), FamilyName);

// --- initialisation arguments ------------------------------------------------------

CK_RV CreateMutexStub(CK_VOID_PTR_PTR mutex) {
  *mutex = nullptr;
  return CKR_OK;
}
// Does nothing and reports success. One function serves to destroy, lock and unlock, since those
// three callbacks have the same signature.
CK_RV MutexStub(CK_VOID_PTR) { return CKR_OK; }

// Uses no fixture, so it gives the simulation a directory of its own and has to finalize the
// module itself.
TEST(ModuleInitTest, LockingArguments) {
  CK_FUNCTION_LIST_PTR p11 = LoadModule();
  ASSERT_NE(p11, nullptr);
  qsim_test::TempDir dir;
  qsim_test::ScopedEnv home("QELT_SIM_HOME", dir.path().string());
  struct Case {
    bool callbacks;
    bool partial;
    CK_FLAGS flags;
    bool reserved;
    CK_RV rv;
  };
  // Callbacks are accepted beside OS locks, but refused with CKR_CANT_LOCK when they are all the
  // module may use. Three callbacks out of four, or a reserved pointer, are bad arguments in spite
  // of CKF_OS_LOCKING_OK.
  const Case cases[] = {
      {false, false, CKF_OS_LOCKING_OK, false, CKR_OK},
      {true, false, CKF_OS_LOCKING_OK, false, CKR_OK},
      {false, false, 0, false, CKR_OK},
      {true, false, 0, false, CKR_CANT_LOCK},
      {true, true, CKF_OS_LOCKING_OK, false, CKR_ARGUMENTS_BAD},
      {false, false, CKF_OS_LOCKING_OK, true, CKR_ARGUMENTS_BAD},
  };
  for (const Case &c : cases) {
    // Zeroed first, so a row without callbacks passes four null pointers, which counts as none
    // given.
    CK_C_INITIALIZE_ARGS args = {};
    if (c.callbacks) {
      args.CreateMutex = CreateMutexStub;
      args.DestroyMutex = MutexStub;
      args.LockMutex = MutexStub;
      args.UnlockMutex = c.partial ? nullptr : MutexStub;
    }
    args.flags = c.flags;
    // Any pointer but null will do, as the module compares it with null and does not use it.
    int anything = 0;
    args.pReserved = c.reserved ? &anything : nullptr;
    EXPECT_EQ(p11->C_Initialize(&args), c.rv);
    // An accepted row leaves the module initialised. The second attempt shows that, and C_Finalize
    // clears it, or the next acceptable row would be told that the module is initialised already.
    if (c.rv == CKR_OK) {
      EXPECT_EQ(p11->C_Initialize(&args), CKR_CRYPTOKI_ALREADY_INITIALIZED);
      EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    }
  }
}

}  // namespace
