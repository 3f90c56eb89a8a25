// The certificate and key operations: each goes unchanged to the bound
// family's backend, or returns 0 where that family has no such operation.
#include <stddef.h>

#include <utility>

#include "Backends.h"
#include "FamilyRow.h"
#include "Frame.h"
#include "KeyState.h"

namespace qelt {
namespace {

// Every argument of a routed operation is one pointer-sized value, passed on
// unchanged.
template <size_t>
using Arg = intptr_t;

// How a family-M result becomes the export's result.
enum class MCardResult {
  kPass,    // bit for bit
  kNegate,  // blank and format report success as 0
};

// One routed operation: the function of each family, or nullptr where the
// family has none. The family-M function takes the card handle first.
template <size_t N, typename = std::make_index_sequence<N>>
struct RouteRow;

template <size_t N, size_t... I>
struct RouteRow<N, std::index_sequence<I...>> {
  using Fn = int32_t(QELT_CALL *)(Arg<I>...);
  using MFn = int32_t(QELT_CALL *)(uint32_t, Arg<I>...);

  MFn mcard;
  Fn scard;
  Fn zcard;
  Fn hcard;
  MCardResult mcardResult;

  int32_t operator()(Arg<I>... args) const {
    return CallBoundFamily(
        mcard, scard, zcard, hcard,
        [&](MFn m) -> int32_t {
          const uint32_t cardHandle = KeyState.mcardHandle;
          if (cardHandle == 0) return 0;
          const int32_t result = m(cardHandle, args...);
          if (mcardResult == MCardResult::kNegate) return result == 0 ? 1 : 0;
          return result;
        },
        [&](Fn backend) { return backend(args...); });
  }

  // An export's whole body. Where arguments come in registers they wait on
  // the stack across the module-state swap: a store and a load each, where
  // the compiler would keep each in a callee-saved register for a push, a
  // pop and two moves. The empty statements pin them to memory there.
  int32_t Guarded(Arg<I>... args) const {
#if defined(__GNUC__) && !defined(__i386__)
    Arg<0> waiting[] = {args...};
    asm("" : : "m"(waiting));
    QELT_MANAGE_STATE();
    asm("" : "+m"(waiting));
    return (*this)(waiting[I]...);
#else
    QELT_MANAGE_STATE();
    return (*this)(args...);
#endif
  }
};

using MR = MCardResult;

// clang-format off
//                                    args   family M          family S           family Z           family H
const RouteRow<1> kSetCertNo     {MCardSetCertNo,    SCardSetCertNo,    ZCardSetCertNo,    HCardCert_Ordinal_6,  MR::kPass};
const RouteRow<1> kGetCertNo     {nullptr,           SCardGetCertNo,    ZCardGetCertNo,    HCardCert_Ordinal_7,  MR::kPass};
const RouteRow<2> kReadCert      {MCardReadCert,     SCardReadCert,     ZCardReadCert,     HCardCert_Ordinal_8,  MR::kPass};
const RouteRow<1> kWriteCert     {MCardWriteCert,    SCardWriteCert,    ZCardWriteCert,    HCardCert_Ordinal_9,  MR::kPass};
const RouteRow<2> kGenRSAKey     {MCardGenRSAKey,    SCardGenRSAKey,    ZCardGenRSAKey,    HCardCert_Ordinal_10, MR::kPass};
const RouteRow<5> kSignDigest    {MCardSignDigest,   SCardSignDigest,   ZCardSignDigest,   HCardCert_Ordinal_11, MR::kPass};
const RouteRow<5> kVerifyDigest  {MCardVerifyDigest, SCardVerifyDigest, ZCardVerifyDigest, HCardCert_Ordinal_12, MR::kPass};
const RouteRow<4> kRSAEncrypt    {MCardRSAEncrypt,   SCardRSAEncrypt,   ZCardRSAEncrypt,   HCardCert_Ordinal_13, MR::kPass};
const RouteRow<4> kRSADecrypt    {MCardRSADecrypt,   SCardRSADecrypt,   ZCardRSADecrypt,   HCardCert_Ordinal_14, MR::kPass};
const RouteRow<2> kGetPubKey     {nullptr,           SCardGetPubKey,    ZCardGetPubKey,    HCardCert_Ordinal_15, MR::kPass};
const RouteRow<5> kSigndata      {nullptr,           nullptr,           nullptr,           HCardCert_Ordinal_16, MR::kPass};
const RouteRow<4> kOpenEnvelop   {nullptr,           nullptr,           nullptr,           HCardCert_Ordinal_17, MR::kPass};
const RouteRow<2> kGetDevState   {nullptr,           SCardGetDevState,  ZCardGetDevState,  HCardCert_Ordinal_18, MR::kPass};
const RouteRow<2> kGetRandom     {nullptr,           SCardGetRandom,    ZCardGetRandom,    HCardCert_Ordinal_19, MR::kPass};
const RouteRow<4> kSign          {MCardSign,         SCardSign,         ZCardSign,         HCardCert_Ordinal_20, MR::kPass};
const RouteRow<2> kBlankEKey     {MCardBlankEKey,    nullptr,           nullptr,           nullptr,              MR::kNegate};
const RouteRow<7> kFormatEKey    {MCardFormatEKey,   nullptr,           nullptr,           nullptr,              MR::kNegate};
// clang-format on

}  // namespace
}  // namespace qelt

using Arg = intptr_t;

// clang-format off
QELT_EXPORT QELT_SCardSetCertNo(Arg a) { return qelt::kSetCertNo.Guarded(a); }
QELT_EXPORT QELT_SCardGetCertNo(Arg a) { return qelt::kGetCertNo.Guarded(a); }
QELT_EXPORT QELT_SCardReadCert(Arg a, Arg b) { return qelt::kReadCert.Guarded(a, b); }
QELT_EXPORT QELT_SCardWriteCert(Arg a) { return qelt::kWriteCert.Guarded(a); }
QELT_EXPORT QELT_SCardGenRSAKey(Arg a, Arg b) { return qelt::kGenRSAKey.Guarded(a, b); }
QELT_EXPORT QELT_SCardSignDigest(Arg a, Arg b, Arg c, Arg d, Arg e) { return qelt::kSignDigest.Guarded(a, b, c, d, e); }
QELT_EXPORT QELT_SCardVerifyDigest(Arg a, Arg b, Arg c, Arg d, Arg e) { return qelt::kVerifyDigest.Guarded(a, b, c, d, e); }
QELT_EXPORT QELT_SCardRSAEncrypt(Arg a, Arg b, Arg c, Arg d) { return qelt::kRSAEncrypt.Guarded(a, b, c, d); }
QELT_EXPORT QELT_SCardRSADecrypt(Arg a, Arg b, Arg c, Arg d) { return qelt::kRSADecrypt.Guarded(a, b, c, d); }
QELT_EXPORT QELT_SCardGetPubKey(Arg a, Arg b) { return qelt::kGetPubKey.Guarded(a, b); }
QELT_EXPORT QELT_SCardSigndata(Arg a, Arg b, Arg c, Arg d, Arg e) { return qelt::kSigndata.Guarded(a, b, c, d, e); }
QELT_EXPORT QELT_SCardOpenEnvelop(Arg a, Arg b, Arg c, Arg d) { return qelt::kOpenEnvelop.Guarded(a, b, c, d); }
QELT_EXPORT QELT_SCardGetDevState(Arg a, Arg b) { return qelt::kGetDevState.Guarded(a, b); }
QELT_EXPORT QELT_SCardGetRandom(Arg a, Arg b) { return qelt::kGetRandom.Guarded(a, b); }
QELT_EXPORT QELT_SCardSign(Arg a, Arg b, Arg c, Arg d) { return qelt::kSign.Guarded(a, b, c, d); }
QELT_EXPORT QELT_SCardBlankEKey(Arg a, Arg b) { return qelt::kBlankEKey.Guarded(a, b); }
QELT_EXPORT QELT_SCardFormatEKey(Arg a, Arg b, Arg c, Arg d, Arg e, Arg f, Arg g) { return qelt::kFormatEKey.Guarded(a, b, c, d, e, f, g); }
// clang-format on
