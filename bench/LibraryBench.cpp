// The library's cost over calling the same outside library directly. The
// stand-ins return at once, so each ratio is the library's own overhead:
// the module-state guard, the routing choice and, for family M, the command
// building and response handling.
#include <benchmark/benchmark.h>
#include <string.h>

#include <chrono>

#include "AllocationCounter.h"
#include "Backends.h"
#include "BenchControl.h"
#include "MwUsbD.h"
#include "QELTSCardCert.h"
#include "wincompat.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 1000;

double Nanoseconds(Clock::duration d) {
  return std::chrono::duration<double, std::nano>(d).count();
}

// Times a batch of direct calls and a batch of library calls, the side that
// goes first alternating from one iteration to the next, so that both meet
// the same machine state and neither always finds the caches warmed by the
// other. The reported time is one batch of library calls; the counters give
// one call of each side, their ratio and the allocations per call.
template <typename Library, typename Direct>
void Compare(benchmark::State &state, Library library, Direct direct) {
  double libraryNs = 0, directNs = 0;
  uint64_t libraryAllocations = 0, directAllocations = 0;
  bool directFirst = true;
  auto timeDirect = [&] {
    const uint64_t a0 = qeltbench::AllocationCount();
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(direct());
    const Clock::time_point t1 = Clock::now();
    directAllocations += qeltbench::AllocationCount() - a0;
    directNs += Nanoseconds(t1 - t0);
  };
  auto timeLibrary = [&] {
    const uint64_t a0 = qeltbench::AllocationCount();
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(library());
    const Clock::time_point t1 = Clock::now();
    libraryAllocations += qeltbench::AllocationCount() - a0;
    libraryNs += Nanoseconds(t1 - t0);
    return Nanoseconds(t1 - t0);
  };
  for (auto _ : state) {
    double batchNs;
    if (directFirst) {
      timeDirect();
      batchNs = timeLibrary();
    } else {
      batchNs = timeLibrary();
      timeDirect();
    }
    directFirst = !directFirst;
    state.SetIterationTime(batchNs * 1e-9);
  }
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  state.counters["library_ns"] = libraryNs / calls;
  state.counters["direct_ns"] = directNs / calls;
  state.counters["ratio"] = directNs > 0 ? libraryNs / directNs : 0;
  state.counters["allocs_per_call"] = static_cast<double>(libraryAllocations) / calls;
  state.counters["direct_allocs"] = static_cast<double>(directAllocations) / calls;
}

bool Bind(benchmark::State &state, int32_t keyType) {
  BenchSetPresentFamily(keyType);
  if (QELT_InitSCard() != 1 || QELT_GetKeyType() != keyType) {
    state.SkipWithError("the stand-in key was not bound");
    return false;
  }
  return true;
}

void Unbind() {
  QELT_ExitSCard();
  BenchSetPresentFamily(KEY_TYPE_NONE);
}

// What the guard is made of: making a module state current and restoring
// the previous one, two calls into libwincompat, each reaching a
// thread-local variable of that shared object.
void BM_Parts_ModuleStateSwap(benchmark::State &state) {
  static int moduleState;
  Compare(
      state,
      [] {
        void *previous = AfxSetModuleState(&moduleState);
        return AfxSetModuleState(previous) != nullptr;
      },
      [] { return BenchPresentFamily(); });
}

// --- routed operations ------------------------------------------------------

// The guard alone: an export that only reads the key state, against one
// empty call into another shared library.
void BM_Export_GetKeyType(benchmark::State &state) {
  Compare(
      state, [] { return QELT_GetKeyType(); }, [] { return BenchPresentFamily(); });
}

void BM_Routed_SignDigest_S(benchmark::State &state) {
  if (!Bind(state, KEY_TYPE_SCARD)) return;
  Compare(
      state, [] { return QELT_SCardSignDigest(1, 2, 3, 4, 5); },
      [] { return SCardSignDigest(1, 2, 3, 4, 5); });
  Unbind();
}

void BM_Routed_SignDigest_Z(benchmark::State &state) {
  if (!Bind(state, KEY_TYPE_ZCARD)) return;
  Compare(
      state, [] { return QELT_SCardSignDigest(1, 2, 3, 4, 5); },
      [] { return ZCardSignDigest(1, 2, 3, 4, 5); });
  Unbind();
}

void BM_Routed_SignDigest_H(benchmark::State &state) {
  if (!Bind(state, KEY_TYPE_HCARD)) return;
  Compare(
      state, [] { return QELT_SCardSignDigest(1, 2, 3, 4, 5); },
      [] { return HCardCert_Ordinal_11(1, 2, 3, 4, 5); });
  Unbind();
}

void BM_Routed_SignDigest_M(benchmark::State &state) {
  if (!Bind(state, KEY_TYPE_MCARD)) return;
  Compare(
      state, [] { return QELT_SCardSignDigest(1, 2, 3, 4, 5); },
      [] { return MCardSignDigest(0x4D43, 1, 2, 3, 4, 5); });
  Unbind();
}

void BM_Routed_SetCertNo_S(benchmark::State &state) {
  if (!Bind(state, KEY_TYPE_SCARD)) return;
  Compare(
      state, [] { return QELT_SCardSetCertNo(1); }, [] { return SCardSetCertNo(1); });
  Unbind();
}

void BM_Routed_FormatEKey_M(benchmark::State &state) {
  if (!Bind(state, KEY_TYPE_MCARD)) return;
  Compare(
      state, [] { return QELT_SCardFormatEKey(1, 2, 3, 4, 5, 6, 7); },
      [] { return MCardFormatEKey(0x4D43, 1, 2, 3, 4, 5, 6, 7) == 0 ? 1 : 0; });
  Unbind();
}

// An operation the bound family lacks: the library answers alone.
void BM_Routed_Missing_M(benchmark::State &state) {
  if (!Bind(state, KEY_TYPE_MCARD)) return;
  Compare(
      state, [] { return QELT_SCardGetRandom(1, 2); }, [] { return MCardSetCertNo(0x4D43, 1); });
  Unbind();
}

// --- family-M card commands against the same driver call -------------------

uint32_t g_readerHandle = 0x5244;

int32_t DirectExchange(const uint8_t *command, uint32_t length) {
  uint8_t response[512];
  uint32_t responseLength = sizeof response;
  mw_protocol(g_readerHandle, length, command, &responseLength, response);
  return responseLength >= 2 && response[responseLength - 2] == 0x90 &&
         response[responseLength - 1] == 0x00;
}

void BM_Card_Verify_M(benchmark::State &state) {
  if (!Bind(state, KEY_TYPE_MCARD)) return;
  static const uint8_t kPin[] = {'1', '2', '3', '4'};
  static const uint8_t kCommand[] = {0x00, 0x20, 0x00, 0x01, 0x04, '1', '2', '3', '4'};
  Compare(
      state, [] { return QELT_SCardVerifyUserPin(kPin, sizeof kPin); },
      [] { return DirectExchange(kCommand, sizeof kCommand); });
  Unbind();
}

void BM_Card_Change_M(benchmark::State &state) {
  if (!Bind(state, KEY_TYPE_MCARD)) return;
  static const uint8_t kOld[] = {'1', '2', '3', '4', '5', '6'};
  static const uint8_t kNew[] = {'6', '5', '4', '3', '2', '1'};
  static const uint8_t kCommand[] = {0x80, 0x5E, 0x01, 0x01, 0x0D, '1', '2', '3', '4',
                                     '5',  '6',  0xFF, '6',  '5',  '4', '3', '2', '1'};
  Compare(
      state, [] { return QELT_SCardChangeUserPin(kOld, sizeof kOld, kNew, sizeof kNew); },
      [] { return DirectExchange(kCommand, sizeof kCommand); });
  Unbind();
}

void BM_Card_ContainerName_M(benchmark::State &state) {
  if (!Bind(state, KEY_TYPE_MCARD)) return;
  static uint8_t name[37];
  Compare(
      state, [] { return QELT_GetContainerName(name); },
      [] {
        static const uint8_t kSelectMf[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
        static const uint8_t kSelect1003[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x10, 0x03};
        static const uint8_t kSelect000A[] = {0x00, 0xA4, 0x02, 0x00, 0x02, 0x00, 0x0A};
        static const uint8_t kRead[] = {0x00, 0xB0, 0x00, 0x00, 0x64};
        uint8_t response[512];
        uint32_t length = sizeof response;
        if (!DirectExchange(kSelectMf, sizeof kSelectMf)) return 0;
        if (!DirectExchange(kSelect1003, sizeof kSelect1003)) return 0;
        if (!DirectExchange(kSelect000A, sizeof kSelect000A)) return 0;
        mw_protocol(g_readerHandle, sizeof kRead, kRead, &length, response);
        memcpy(name, response + 2, sizeof name);
        return 1;
      });
  Unbind();
}

// --- detection: bind and release, against the same outside calls ----------

void BM_Detect_M(benchmark::State &state) {
  BenchSetPresentFamily(KEY_TYPE_MCARD);
  Compare(
      state,
      [] {
        const int32_t bound = QELT_InitSCard();
        QELT_ExitSCard();
        return bound;
      },
      [] {
        char deviceState[10] = {};
        uint32_t reader = 0;
        uint8_t atr[32];
        uint32_t atrLength = sizeof atr;
        if (Mw_GetDevState(deviceState) != 0 || mw_init(0, 1, &reader) != 0 ||
            mw_reset(reader, atr, &atrLength) != 0) {
          return 0;
        }
        const uint32_t card = InitMCard(reader);
        ExitMCard(card);
        mw_close(reader);
        return 1;
      });
  BenchSetPresentFamily(KEY_TYPE_NONE);
}

// Family H is probed last: every other family is asked first.
void BM_Detect_H(benchmark::State &state) {
  BenchSetPresentFamily(KEY_TYPE_HCARD);
  Compare(
      state,
      [] {
        const int32_t bound = QELT_InitSCard();
        QELT_ExitSCard();
        return bound;
      },
      [] {
        char deviceState[10] = {};
        if (Mw_GetDevState(deviceState) == 0) return 0;
        if (InitSCard("USB1") != 0) return 0;
        if (ZCardGetDevState(10, reinterpret_cast<intptr_t>(deviceState)) != 0) return 0;
        if (HCardCert_Ordinal_18(10, reinterpret_cast<intptr_t>(deviceState)) == 0) return 0;
        const int32_t bound = HCardCert_Ordinal_1("USB1");
        HCardCert_Ordinal_2();
        return bound;
      });
  BenchSetPresentFamily(KEY_TYPE_NONE);
}

}  // namespace

BENCHMARK(BM_Parts_ModuleStateSwap)->UseManualTime();
BENCHMARK(BM_Export_GetKeyType)->UseManualTime();
BENCHMARK(BM_Routed_SignDigest_S)->UseManualTime();
BENCHMARK(BM_Routed_SignDigest_Z)->UseManualTime();
BENCHMARK(BM_Routed_SignDigest_H)->UseManualTime();
BENCHMARK(BM_Routed_SignDigest_M)->UseManualTime();
BENCHMARK(BM_Routed_SetCertNo_S)->UseManualTime();
BENCHMARK(BM_Routed_FormatEKey_M)->UseManualTime();
BENCHMARK(BM_Routed_Missing_M)->UseManualTime();
BENCHMARK(BM_Card_Verify_M)->UseManualTime();
BENCHMARK(BM_Card_Change_M)->UseManualTime();
BENCHMARK(BM_Card_ContainerName_M)->UseManualTime();
BENCHMARK(BM_Detect_M)->UseManualTime();
BENCHMARK(BM_Detect_H)->UseManualTime();

BENCHMARK_MAIN();
