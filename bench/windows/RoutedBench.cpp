// A routed export of QELTSCardCert.dll against the same call made directly
// on the backend DLL, under Wine. The backends are the benchmark stand-ins
// (they return at once), loaded from this program's folder, so each ratio
// is the library's own cost: the module-state guard and the routing.
#include "BenchControl.h"
#include "Harness.h"
#include "QELTSCardCert.h"

namespace {

using qeltwinbench::Compare;
using qeltwinbench::Elapsed;
using qeltwinbench::Export;
using qeltwinbench::Print;

constexpr int kBatch = 1000;
volatile int32_t g_sink;

using Sign = int32_t(QELT_CALL *)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);
using SignM = int32_t(QELT_CALL *)(uint32_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);
using SetCertNo = int32_t(QELT_CALL *)(intptr_t);

// Nanoseconds per call of one batch.
template <typename Call>
double Batch(Call call) {
  int32_t sum = 0;
  const double ns = Elapsed([&] {
    for (int i = 0; i < kBatch; ++i) sum += call();
  });
  g_sink = sum;
  return ns / kBatch;
}

bool Bind(int32_t keyType) {
  BenchSetPresentFamily(keyType);
  if (QELT_InitSCard() == 1 && QELT_GetKeyType() == keyType) return true;
  fprintf(stderr, "the stand-in key of type %d was not bound\n", static_cast<int>(keyType));
  return false;
}

void Unbind() {
  QELT_ExitSCard();
  BenchSetPresentFamily(KEY_TYPE_NONE);
}

template <typename Library, typename Direct>
void Run(const char *name, int rounds, Library library, Direct direct) {
  Print(name, Compare(
                  rounds, [&] { return Batch(library); }, [&] { return Batch(direct); }));
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = qeltwinbench::Rounds(argc, argv, 2000);
  // The library must have taken the stand-ins beside this program, not a
  // set found further down the DLL path.
  const std::wstring here = qeltwinbench::ModuleFolder(nullptr);
  for (const wchar_t *dll :
       {L"SCardCert.dll", L"ZCardCert.dll", L"MCardCert.dll", L"HCardCert.dll", L"MwUsbD.dll"}) {
    if (qeltwinbench::ModuleFolder(dll) != here) {
      fprintf(stderr, "%ls is not the stand-in beside the program\n", dll);
      return 1;
    }
  }
  const Sign signS = Export<Sign>(L"SCardCert.dll", "SCardSignDigest");
  const Sign signZ = Export<Sign>(L"ZCardCert.dll", "ZCardSignDigest");
  const Sign signH = Export<Sign>(L"HCardCert.dll", "ordinal 11", 11);
  const SignM signM = Export<SignM>(L"MCardCert.dll", "MCardSignDigest");
  const SetCertNo setS = Export<SetCertNo>(L"SCardCert.dll", "SCardSetCertNo");

  printf("%d rounds of %d calls a side, alternating order; ns per call\n", rounds, kBatch);
  qeltwinbench::PrintHeader("ns");
  // The guard alone, against one empty call into another DLL.
  Run(
      "Export_GetKeyType", rounds, [] { return QELT_GetKeyType(); },
      [] { return BenchPresentFamily(); });
  if (!Bind(KEY_TYPE_SCARD)) return 1;
  Run(
      "Routed_SignDigest_S", rounds, [] { return QELT_SCardSignDigest(1, 2, 3, 4, 5); },
      [&] { return signS(1, 2, 3, 4, 5); });
  Run(
      "Routed_SetCertNo_S", rounds, [] { return QELT_SCardSetCertNo(1); }, [&] { return setS(1); });
  Unbind();
  if (!Bind(KEY_TYPE_ZCARD)) return 1;
  Run(
      "Routed_SignDigest_Z", rounds, [] { return QELT_SCardSignDigest(1, 2, 3, 4, 5); },
      [&] { return signZ(1, 2, 3, 4, 5); });
  Unbind();
  if (!Bind(KEY_TYPE_HCARD)) return 1;
  Run(
      "Routed_SignDigest_H", rounds, [] { return QELT_SCardSignDigest(1, 2, 3, 4, 5); },
      [&] { return signH(1, 2, 3, 4, 5); });
  Unbind();
  if (!Bind(KEY_TYPE_MCARD)) return 1;
  Run(
      "Routed_SignDigest_M", rounds, [] { return QELT_SCardSignDigest(1, 2, 3, 4, 5); },
      [&] { return signM(0x4D43, 1, 2, 3, 4, 5); });
  Unbind();
  return 0;
}
