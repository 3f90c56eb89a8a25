// Copies of a PIN in the process while a simulated key compares it: none in
// ordinary memory, and at most one, in a page locked in RAM and left out of
// core dumps, while HMAC is keyed; none once the key is absorbed.
//
// The moments are every SHA-256 update and finish, libcrypto's own calls
// included, taken by interposing EVP_DigestUpdate and EVP_DigestFinal_ex in
// this program. At each, every writable mapping is searched for the PIN and
// for its HMAC pad forms (the PIN XOR 0x36 or 0x5C, as good as the PIN).
// Under a sanitizer, whose shadow memory is too large to search, it is
// passed over.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "CardState.h"
#include "PinHash.h"
#include "TokenState.h"
#include "VirtualCard.h"

namespace {

// In read-only storage, which the search passes over: the caller's PIN.
const uint8_t kPin[] = {'Q', '7', 'w', '2', 'X', '9'};
// The same PIN in a VERIFY command, as a host program would send it.
const uint8_t kVerify[] = {0x00, 0x20, 0x00, 0x01, 0x06, 'Q', '7', 'w', '2', 'X', '9'};
constexpr uint8_t kForms[] = {0x00, 0x36, 0x5C};

struct Mapping {
  uintptr_t begin, end;
  bool lockedAndUndumped;
};

// The writable mappings, each with whether the kernel keeps it in RAM
// ("lo") and out of core dumps ("dd").
std::vector<Mapping> WritableMappings() {
  std::vector<Mapping> out;
  FILE *smaps = fopen("/proc/self/smaps", "r");
  if (smaps == nullptr) return out;
  char line[512];
  Mapping current{};
  bool writable = false;
  while (fgets(line, sizeof line, smaps) != nullptr) {
    unsigned long begin = 0, end = 0;
    char perms[8] = {};
    if (sscanf(line, "%lx-%lx %7s", &begin, &end, perms) == 3 &&
        strchr(line, '-') < strchr(line, ' ')) {
      current = {begin, end, false};
      writable = perms[0] == 'r' && perms[1] == 'w';
    } else if (strncmp(line, "VmFlags:", 8) == 0) {
      if (!writable) continue;
      current.lockedAndUndumped = strstr(line, " lo") != nullptr && strstr(line, " dd") != nullptr;
      out.push_back(current);
    }
  }
  fclose(smaps);
  return out;
}

struct Count {
  int plain = 0;       // in ordinary memory
  int protected_ = 0;  // in locked, undumped memory
};

Count CountCopies() {
  Count count;
  const size_t n = sizeof kPin;
  for (const Mapping &m : WritableMappings()) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(m.begin);
    const size_t size = m.end - m.begin;
    for (size_t i = 0; i + n <= size; ++i) {
      for (uint8_t form : kForms) {
        size_t k = 0;
        while (k < n && (p[i + k] ^ form) == kPin[k]) ++k;
        if (k != n) continue;
        if (m.lockedAndUndumped) {
          ++count.protected_;
        } else {
          ++count.plain;
        }
      }
    }
  }
  return count;
}

// Plain globals: the hooks may run before any constructor.
bool armed = false;
bool searching = false;
int moments = 0;
Count worstAtUpdate, worstAtFinish;
constexpr int kMoments = 24;  // the copies of interest are all made by then

void Search(Count &worst) {
  if (!armed || searching || moments >= kMoments) return;
  searching = true;
  ++moments;
  const Count now = CountCopies();
  if (now.plain > worst.plain) worst.plain = now.plain;
  if (now.protected_ > worst.protected_) worst.protected_ = now.protected_;
  searching = false;
}

template <typename F>
F Next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
using Update = int (*)(EVP_MD_CTX *, const void *, size_t);
using Finish = int (*)(EVP_MD_CTX *, unsigned char *, unsigned int *);

}  // namespace

extern "C" int EVP_DigestUpdate(EVP_MD_CTX *ctx, const void *data, size_t count) {
  static const Update next = Next<Update>("EVP_DigestUpdate");
  Search(worstAtUpdate);
  return next(ctx, data, count);
}

extern "C" int EVP_DigestFinal_ex(EVP_MD_CTX *ctx, unsigned char *md, unsigned int *size) {
  static const Finish next = Next<Finish>("EVP_DigestFinal_ex");
  Search(worstAtFinish);
  return next(ctx, md, size);
}

namespace {

bool MayLock() {
  struct rlimit limit {};
  return getuid() == 0 || (getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur >= 2 * 4096);
}

struct Comparison {
  const char *name;
  bool (*compare)();  // the setup has been done; true on a match
};
std::ostream &operator<<(std::ostream &os, const Comparison &c) { return os << c.name; }

const uint8_t kSalt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
std::array<uint8_t, 32> expected;
nlohmann::json tokenRecord;
qsim::VirtualCard *card = nullptr;

bool Derive() {
  std::array<uint8_t, 32> out{};
  qsim::DerivePinHash(kSalt, sizeof kSalt, 3, kPin, sizeof kPin, out.data());
  return out == expected;
}
bool TokenRecord() { return qsim::PinMatches(tokenRecord, kPin, sizeof kPin); }
bool CardVerify() {
  const std::vector<uint8_t> answer = card->Transmit(kVerify, sizeof kVerify);
  return answer == std::vector<uint8_t>{0x90, 0x00};
}

const Comparison kComparisons[] = {
    {"Derivation", Derive},
    {"TokenRecord", TokenRecord},
    {"CardVerify", CardVerify},
};

class PinMemoryTest : public ::testing::TestWithParam<Comparison> {
 protected:
  static void SetUpTestSuite() {
    // The reference value by OpenSSL's own PBKDF2, before anything is watched.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(kPin), sizeof kPin, kSalt,
                                sizeof kSalt, 3, EVP_sha256(), 32, expected.data()),
              1);
    tokenRecord = qsim::MakePinRecord(kPin, sizeof kPin, 3);
    std::string pin(reinterpret_cast<const char *>(kPin), sizeof kPin);
    static qsim::VirtualCard made(qsim::MakeMCardState(pin, "87654321", "c", 3));
    OPENSSL_cleanse(&pin[0], pin.size());
    card = &made;
    const std::vector<uint8_t> id = qsim::VirtualCard::ApplicationId();
    std::vector<uint8_t> select = {0x00, 0xA4, 0x04, 0x00, static_cast<uint8_t>(id.size())};
    select.insert(select.end(), id.begin(), id.end());
    ASSERT_EQ(card->Transmit(select.data(), select.size()), (std::vector<uint8_t>{0x90, 0x00}));
  }
};

TEST_P(PinMemoryTest, NoCopyOutsideOneLockedUndumpedPageWhileCompared) {
#if defined(QELT_SANITIZE)
  GTEST_SKIP() << "a sanitizer's shadow memory is too large to search";
#endif
  const Count before = CountCopies();
  ASSERT_EQ(before.plain + before.protected_, 0) << "the setup left a copy";
  worstAtUpdate = worstAtFinish = Count();
  moments = 0;
  armed = true;
  const bool matched = GetParam().compare();
  armed = false;
  EXPECT_TRUE(matched);
  EXPECT_GT(moments, 4);
  EXPECT_EQ(worstAtUpdate.plain, 0) << "a PIN copy in ordinary memory while hashed";
  EXPECT_EQ(worstAtFinish.plain, 0) << "a PIN copy in ordinary memory while hashed";
  EXPECT_LE(worstAtUpdate.protected_, 1) << "more than one PIN copy";
  if (MayLock()) {
    EXPECT_EQ(worstAtUpdate.protected_, 1) << "the key block is not locked and undumped";
  }
  EXPECT_EQ(worstAtFinish.protected_, 0) << "the key block outlived the keying";
  const Count after = CountCopies();
  EXPECT_EQ(after.plain + after.protected_, 0) << "a copy left after the call";
}

INSTANTIATE_TEST_SUITE_P(Sim, PinMemoryTest, ::testing::ValuesIn(kComparisons),
                         [](const auto &tpi) { return std::string(tpi.param.name); });

// The hand-made derivation agrees with OpenSSL's for keys on both sides of
// one block, salts and counts.
TEST(PinHashTest, AgreesWithOpenSslsPbkdf2) {
  const int counts[] = {1, 2, 1000};
  for (size_t length : {0u, 1u, 2u, 6u, 16u, 32u, 63u, 64u, 65u, 200u}) {
    std::vector<uint8_t> pin(length);
    for (size_t i = 0; i < length; ++i) pin[i] = static_cast<uint8_t>(i * 7 + 3);
    for (size_t saltLength : {0u, 16u, 70u}) {
      std::vector<uint8_t> salt(saltLength, 0x42);
      for (int count : counts) {
        std::array<uint8_t, 32> ours{}, theirs{};
        qsim::DerivePinHash(salt.data(), salt.size(), count, pin.data(), pin.size(), ours.data());
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pin.data()),
                                    static_cast<int>(pin.size()), salt.data(),
                                    static_cast<int>(salt.size()), count, EVP_sha256(), 32,
                                    theirs.data()),
                  1);
        EXPECT_EQ(ours, theirs) << "key " << length << ", salt " << saltLength << ", count "
                                << count;
      }
    }
  }
}

}  // namespace
