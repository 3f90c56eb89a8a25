// One full signature through the library against the same simulated backend
// called directly: a family-S software token in a key bay of its own. Each
// sign reads the key from disk under the bay's lock and signs with RSA, so
// the ratio shows how much of a real call the library adds.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "Backends.h"
#include "Bay.h"
#include "QELTSCardCert.h"

namespace {

constexpr intptr_t kSha256 = 2;
constexpr intptr_t kBits = 2048;
const uint8_t kUserPin[] = {'1', '2', '3', '4', '5', '6'};
uint8_t g_digest[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                        17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// A bay with one family-S key and nothing else, so that detection binds S.
std::string MakeBay() {
  char pattern[] = "/tmp/qelt-sim-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return "";
  setenv("QELT_SIM_HOME", pattern, 1);
  qsim::Bay bay(pattern);
  for (const qsim::PluggedKey &key : bay.Plugged()) bay.Unplug(key.slot);
  bay.Plug(qsim::Family::S, 1);
  return pattern;
}

int32_t Sign(int32_t (*sign)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t)) {
  uint8_t signature[512];
  uint32_t signatureLength = sizeof signature;
  return sign(kSha256, reinterpret_cast<intptr_t>(g_digest), sizeof g_digest,
              reinterpret_cast<intptr_t>(signature), reinterpret_cast<intptr_t>(&signatureLength));
}

int32_t QELT_CALL LibrarySign(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e) {
  return QELT_SCardSignDigest(a, b, c, d, e);
}

int32_t QELT_CALL DirectSign(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e) {
  return SCardSignDigest(a, b, c, d, e);
}

// Both sides share the library's connection: it is the backend's one
// session, with the PIN verified and a key pair in slot 1. The side that
// signs first alternates from one iteration to the next.
void BM_Sim_SignDigest_S(benchmark::State &state) {
  double libraryNs = 0, directNs = 0;
  bool directFirst = true;
  auto timed = [&](int32_t (*sign)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t),
                   const char *failure) {
    const auto t0 = std::chrono::steady_clock::now();
    if (Sign(sign) == 0) state.SkipWithError(failure);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    double direct, library;
    if (directFirst) {
      direct = timed(DirectSign, "direct sign failed");
      library = timed(LibrarySign, "sign through the library failed");
    } else {
      library = timed(LibrarySign, "sign through the library failed");
      direct = timed(DirectSign, "direct sign failed");
    }
    directFirst = !directFirst;
    directNs += direct;
    libraryNs += library;
    state.SetIterationTime(library * 1e-9);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["library_us"] = libraryNs / n / 1000;
  state.counters["direct_us"] = directNs / n / 1000;
  state.counters["ratio"] = directNs > 0 ? libraryNs / directNs : 0;
}

}  // namespace

BENCHMARK(BM_Sim_SignDigest_S)->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  const std::string bay = MakeBay();
  int status = 1;
  if (bay.empty()) {
    fprintf(stderr, "cannot make a key bay\n");
  } else if (QELT_InitSCard() != 1 || QELT_GetKeyType() != KEY_TYPE_SCARD ||
             QELT_SCardVerifyUserPin(kUserPin, sizeof kUserPin) == 0 ||
             QELT_SCardSetCertNo(1) == 0 || QELT_SCardGenRSAKey(kBits, 0) == 0) {
    fprintf(stderr, "the simulated family-S key did not take the session set-up\n");
  } else {
    benchmark::RunSpecifiedBenchmarks();
    status = 0;
  }
  QELT_ExitSCard();
  benchmark::Shutdown();
  std::error_code ignored;
  if (!bay.empty()) std::filesystem::remove_all(bay, ignored);
  return status;
}
