// An RSA-2048 signature through QELTSCardCert.dll and the simulated family-S
// DLL against the same SCardCert.dll called directly, under Wine: a key bay
// of the run's own (%QELT_SIM_HOME%) with one family-S key. Each sign
// takes the bay's lock, reads the key's state from disk and signs.
#include <string.h>

#include <filesystem>

#include "Bay.h"
#include "Harness.h"
#include "QELTSCardCert.h"

namespace {

constexpr intptr_t kSha256 = 2;
constexpr intptr_t kBits = 2048;
const uint8_t kUserPin[] = {'1', '2', '3', '4', '5', '6'};
uint8_t g_digest[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                        17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

using Sign = int32_t(QELT_CALL *)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);

struct Signature {
  uint8_t bytes[512];
  uint32_t length = sizeof bytes;
};

bool SignWith(Sign sign, Signature &out) {
  out.length = sizeof out.bytes;
  return sign(kSha256, reinterpret_cast<intptr_t>(g_digest), sizeof g_digest,
              reinterpret_cast<intptr_t>(out.bytes), reinterpret_cast<intptr_t>(&out.length)) != 0;
}

int32_t QELT_CALL LibrarySign(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e) {
  return QELT_SCardSignDigest(a, b, c, d, e);
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = qeltwinbench::Rounds(argc, argv, 300);
  const wchar_t *home = _wgetenv(L"QELT_SIM_HOME");
  if (home == nullptr || *home == L'\0') {
    fprintf(stderr, "set QELT_SIM_HOME to a folder of the run's own\n");
    return 2;
  }
  try {
    // Only the family-S key, so that detection binds S.
    qsim::Bay bay{std::filesystem::path(home)};
    for (const qsim::PluggedKey &key : bay.Plugged()) bay.Unplug(key.slot);
    bay.Plug(qsim::Family::S, 1);
  } catch (const std::exception &error) {
    fprintf(stderr, "cannot make the key bay: %s\n", error.what());
    return 1;
  }
  if (QELT_InitSCard() != 1 || QELT_GetKeyType() != KEY_TYPE_SCARD ||
      QELT_SCardVerifyUserPin(kUserPin, sizeof kUserPin) == 0 || QELT_SCardSetCertNo(1) == 0 ||
      QELT_SCardGenRSAKey(kBits, 0) == 0) {
    fprintf(stderr, "the simulated family-S key did not take the session set-up\n");
    return 1;
  }
  // The simulated DLL the library loaded, from the library's own folder.
  if (qeltwinbench::ModuleFolder(L"SCardCert.dll") !=
      qeltwinbench::ModuleFolder(L"QELTSCardCert.dll")) {
    fprintf(stderr, "SCardCert.dll is not the simulated one beside the library\n");
    return 1;
  }
  const Sign direct = qeltwinbench::Export<Sign>(L"SCardCert.dll", "SCardSignDigest");

  // Both sides share the library's connection (the backend's one session)
  // and make the same PKCS #1 v1.5 signature.
  Signature viaLibrary, viaDirect;
  if (!SignWith(LibrarySign, viaLibrary) || !SignWith(direct, viaDirect) ||
      viaLibrary.length != 256 || viaLibrary.length != viaDirect.length ||
      memcmp(viaLibrary.bytes, viaDirect.bytes, viaLibrary.length) != 0) {
    fprintf(stderr, "the two sides did not make the same 2048-bit signature\n");
    return 1;
  }
  bool failed = false;
  auto timed = [&](Sign sign) {
    Signature signature;
    const double ns = qeltwinbench::Elapsed([&] { failed |= !SignWith(sign, signature); });
    return ns / 1000;
  };
  const qeltwinbench::Figures figures = qeltwinbench::Compare(
      rounds, [&] { return timed(LibrarySign); }, [&] { return timed(direct); });
  QELT_ExitSCard();
  if (failed) {
    fprintf(stderr, "a signature failed while timed\n");
    return 1;
  }
  printf("%d rounds of one signature a side, alternating order; us per signature\n", rounds);
  qeltwinbench::PrintHeader("us");
  qeltwinbench::Print("Sim_SignDigest_S", figures, "us");
  return 0;
}
