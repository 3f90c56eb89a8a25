// A fresh key bay per test, and the family-M helpers the tests share.
#ifndef QSIM_TESTS_MCARDTESTSUPPORT_H
#define QSIM_TESTS_MCARDTESTSUPPORT_H

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "Bay.h"
#include "MCardExtensions.h"
#include "MwUsbD.h"

namespace qsim_test {

using Bytes = std::vector<uint8_t>;

// Every test gets a bay directory of its own, removed afterwards.
class BayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/qsim-mcard-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setenv("QELT_SIM_HOME", dir_.c_str(), 1);
    setenv("QELT_READER", "virtual", 1);
    bay_ = std::make_unique<qsim::Bay>(dir_);
  }
  void TearDown() override {
    bay_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  qsim::Bay &bay() { return *bay_; }
  const std::filesystem::path &dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<qsim::Bay> bay_;
};

struct PkeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The public key of a slot, read over a second connection of its own, as
// a tool would: the library's connection is left as it is.
inline Pkey ReadPublicKey(int32_t slotIndex, int certNo) {
  uint32_t reader = 0;
  if (mw_init(slotIndex, 1, &reader) != 0) return nullptr;
  uint8_t atr[qelt::ATR_CAPACITY];
  uint32_t atrLength = sizeof atr;
  Pkey key;
  if (mw_reset(reader, atr, &atrLength) == 0) {
    const uint32_t card = InitMCard(reader);
    if (!qelt::IsMCardRefusal(card)) {
      Bytes der(600);
      uint32_t length = static_cast<uint32_t>(der.size());
      if (MCardSetCertNo(card, certNo) != 0 &&
          MCardGetPubKey(card, reinterpret_cast<intptr_t>(der.data()),
                         reinterpret_cast<intptr_t>(&length)) != 0) {
        const uint8_t *p = der.data();
        key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(length)));
      }
      ExitMCard(card);
    }
  }
  mw_close(reader);
  return key;
}

}  // namespace qsim_test

#endif
