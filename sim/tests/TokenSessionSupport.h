// The fixture of the session tests: a fresh bay per test holding one token
// of the family under test (and no family-M key, which detection would
// find first), and short forms of the library's calls.
#ifndef QSIM_TOKENSESSIONSUPPORT_H
#define QSIM_TOKENSESSIONSUPPORT_H

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Bay.h"
#include "QELTSCardCert.h"
#include "SimTestSupport.h"

namespace qsim {

namespace fs = std::filesystem;

// No test sets this PIN first, so it has to be the one a freshly plugged key already accepts.
constexpr const char *kUserPin = "123456";

// One row of the parameter table. The slot counts from 1, and keyType is what QELT_GetKeyType must
// answer once that family's key is connected.
struct FamilyCase {
  const char *name;
  Family family;
  int slot;
  int32_t keyType;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FamilyCase; without it a failing case would print as raw bytes.
inline void PrintTo(const FamilyCase &c, std::ostream *os) { *os << "family " << c.name; }

// Family S sits off USB1 on purpose: it numbers its own keys.
inline const FamilyCase kFamilies[] = {{"S", Family::S, 3, KEY_TYPE_SCARD},
                                       {"Z", Family::Z, 4, KEY_TYPE_ZCARD},
                                       {"H", Family::H, 6, KEY_TYPE_HCARD}};

// The helpers are public and static because FamilySNumbering, a plain TEST, calls two of them
// without a fixture object. They pass no handle: they act on the connection that QELT_InitSCard
// opened before.
class TokenSessionTest : public ::testing::TestWithParam<FamilyCase> {
 public:
  // The library takes buffers and length slots as integers. T may be const, so the compiler no
  // longer tells an input from an output here.
  template <typename T>
  static intptr_t Addr(T *p) {
    return reinterpret_cast<intptr_t>(p);
  }
  static int32_t Verify(const std::string &pin) {
    return QELT_SCardVerifyUserPin(reinterpret_cast<const uint8_t *>(pin.data()),
                                   static_cast<uint32_t>(pin.size()));
  }
  static int32_t Change(const std::string &oldPin, const std::string &newPin) {
    return QELT_SCardChangeUserPin(
        reinterpret_cast<const uint8_t *>(oldPin.data()), static_cast<uint32_t>(oldPin.size()),
        reinterpret_cast<const uint8_t *>(newPin.data()), static_cast<uint32_t>(newPin.size()));
  }
  static qsim_test::PKey PublicKey() {
    std::vector<uint8_t> der(1024);
    // Goes in as the capacity of the buffer and comes back as the number of bytes written.
    uint32_t length = static_cast<uint32_t>(der.size());
    if (QELT_SCardGetPubKey(Addr(der.data()), Addr(&length)) != 1) return nullptr;
    der.resize(length);
    return qsim_test::PublicKeyFromDer(der);
  }
  static std::vector<uint8_t> SignDigest(int algorithm, const std::vector<uint8_t> &digest) {
    // Room for a 4096-bit key's signature. A refused call gives an empty vector, with the reason
    // left in GetLastError.
    std::vector<uint8_t> signature(512);
    uint32_t length = static_cast<uint32_t>(signature.size());
    if (QELT_SCardSignDigest(algorithm, Addr(digest.data()), static_cast<intptr_t>(digest.size()),
                             Addr(signature.data()), Addr(&length)) != 1)
      return {};
    signature.resize(length);
    return signature;
  }
  static int32_t VerifyDigest(int algorithm, const std::vector<uint8_t> &digest,
                              const std::vector<uint8_t> &signature) {
    return QELT_SCardVerifyDigest(algorithm, Addr(digest.data()),
                                  static_cast<intptr_t>(digest.size()), Addr(signature.data()),
                                  static_cast<intptr_t>(signature.size()));
  }
  static std::vector<uint8_t> ReadCert() {
    std::vector<uint8_t> der(8192);
    uint32_t length = static_cast<uint32_t>(der.size());
    if (QELT_SCardReadCert(Addr(der.data()), Addr(&length)) != 1) return {};
    der.resize(length);
    return der;
  }

 protected:
  void SetUp() override {
    home_.emplace("QELT_SIM_HOME", BayDir().string());
    reader_.emplace("QELT_READER", "virtual");
    Bay bay(BayDir());
    // A new bay starts with a family-M key in slot 1.
    bay.Unplug(1);
    key_ = bay.Plug(GetParam().family, GetParam().slot);
  }
  // The connection lives in the library, not in the fixture, so it must be closed here or the next
  // test would inherit it. The result is ignored because WholeSession has already released it.
  void TearDown() override { QELT_ExitSCard(); }

  fs::path BayDir() const { return temp_.path() / "bay"; }
  fs::path KeyFile() const { return BayDir() / "keys" / (key_.id + ".json"); }

  // Declared first, so destroyed last: the directory outlives the environment overrides that name
  // it.
  qsim_test::TempDir temp_;
  std::optional<qsim_test::ScopedEnv> home_, reader_;
  PluggedKey key_;
};

}  // namespace qsim

#endif
