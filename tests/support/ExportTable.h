// Every export as a row that tests can call with slot values, and the
// routing the public interface promises for the routed operations.
#ifndef QELT_TESTS_EXPORTTABLE_H
#define QELT_TESTS_EXPORTTABLE_H

#include <stdint.h>

#include "QELTSCardCert.h"

namespace exports {

using Invoke = int32_t (*)(const intptr_t *a);

// The lambda captures nothing, so it converts to the plain Invoke pointer. That conversion needs
// the deduced return type to match, so an export returning anything but int32_t would not compile
// in the table. Each slot converts to the export's own parameter type at the call.
#define QELT_T_CALL1(f) [](const intptr_t *a) { return f(a[0]); }
#define QELT_T_CALL2(f) [](const intptr_t *a) { return f(a[0], a[1]); }
#define QELT_T_CALL4(f) [](const intptr_t *a) { return f(a[0], a[1], a[2], a[3]); }
#define QELT_T_CALL5(f) [](const intptr_t *a) { return f(a[0], a[1], a[2], a[3], a[4]); }
// The widest call: it reads a[0] to a[6], which is why slot arrays passed to the rows have seven
// elements.
#define QELT_T_CALL7(f) \
  [](const intptr_t *a) { return f(a[0], a[1], a[2], a[3], a[4], a[5], a[6]); }

// Rows are filled by position, and the four backend names share one type, so swapping two of them
// still compiles and silently changes the expected routing.
struct Routed {
  const char *name;
  // Must agree with the number in the row's QELT_T_CALL macro; the struct itself does not tie the
  // two together.
  int slots;
  Invoke invoke;
  // The backend operation each family routes to, or nullptr: result 0, no call.
  const char *mcard;
  // A family can lack an operation that the others have: QELT_SCardGetCertNo has no M backend,
  // while QELT_SCardBlankEKey has only an M backend.
  const char *scard;
  const char *zcard;
  // Named by ordinal because HCardCert exports no names. The first fifteen rows run from ordinal 6
  // to 20 in table order.
  const char *hcard;
  bool negatesMCard;  // blank and format: backend 0 is success
};

// clang-format off
inline const Routed kRouted[] = {
  {"QELT_SCardSetCertNo", 1, QELT_T_CALL1(QELT_SCardSetCertNo), "MCardSetCertNo", "SCardSetCertNo", "ZCardSetCertNo", "HCardCert_Ordinal_6", false},
  {"QELT_SCardGetCertNo", 1, QELT_T_CALL1(QELT_SCardGetCertNo), nullptr, "SCardGetCertNo", "ZCardGetCertNo", "HCardCert_Ordinal_7", false},
  {"QELT_SCardReadCert", 2, QELT_T_CALL2(QELT_SCardReadCert), "MCardReadCert", "SCardReadCert", "ZCardReadCert", "HCardCert_Ordinal_8", false},
  {"QELT_SCardWriteCert", 1, QELT_T_CALL1(QELT_SCardWriteCert), "MCardWriteCert", "SCardWriteCert", "ZCardWriteCert", "HCardCert_Ordinal_9", false},
  {"QELT_SCardGenRSAKey", 2, QELT_T_CALL2(QELT_SCardGenRSAKey), "MCardGenRSAKey", "SCardGenRSAKey", "ZCardGenRSAKey", "HCardCert_Ordinal_10", false},
  {"QELT_SCardSignDigest", 5, QELT_T_CALL5(QELT_SCardSignDigest), "MCardSignDigest", "SCardSignDigest", "ZCardSignDigest", "HCardCert_Ordinal_11", false},
  {"QELT_SCardVerifyDigest", 5, QELT_T_CALL5(QELT_SCardVerifyDigest), "MCardVerifyDigest", "SCardVerifyDigest", "ZCardVerifyDigest", "HCardCert_Ordinal_12", false},
  {"QELT_SCardRSAEncrypt", 4, QELT_T_CALL4(QELT_SCardRSAEncrypt), "MCardRSAEncrypt", "SCardRSAEncrypt", "ZCardRSAEncrypt", "HCardCert_Ordinal_13", false},
  {"QELT_SCardRSADecrypt", 4, QELT_T_CALL4(QELT_SCardRSADecrypt), "MCardRSADecrypt", "SCardRSADecrypt", "ZCardRSADecrypt", "HCardCert_Ordinal_14", false},
  {"QELT_SCardGetPubKey", 2, QELT_T_CALL2(QELT_SCardGetPubKey), nullptr, "SCardGetPubKey", "ZCardGetPubKey", "HCardCert_Ordinal_15", false},
  {"QELT_SCardSigndata", 5, QELT_T_CALL5(QELT_SCardSigndata), nullptr, nullptr, nullptr, "HCardCert_Ordinal_16", false},
  {"QELT_SCardOpenEnvelop", 4, QELT_T_CALL4(QELT_SCardOpenEnvelop), nullptr, nullptr, nullptr, "HCardCert_Ordinal_17", false},
  {"QELT_SCardGetDevState", 2, QELT_T_CALL2(QELT_SCardGetDevState), nullptr, "SCardGetDevState", "ZCardGetDevState", "HCardCert_Ordinal_18", false},
  {"QELT_SCardGetRandom", 2, QELT_T_CALL2(QELT_SCardGetRandom), nullptr, "SCardGetRandom", "ZCardGetRandom", "HCardCert_Ordinal_19", false},
  {"QELT_SCardSign", 4, QELT_T_CALL4(QELT_SCardSign), "MCardSign", "SCardSign", "ZCardSign", "HCardCert_Ordinal_20", false},
  {"QELT_SCardBlankEKey", 2, QELT_T_CALL2(QELT_SCardBlankEKey), "MCardBlankEKey", nullptr, nullptr, nullptr, true},
  {"QELT_SCardFormatEKey", 7, QELT_T_CALL7(QELT_SCardFormatEKey), "MCardFormatEKey", nullptr, nullptr, nullptr, true},
};
// clang-format on

inline const char *BackendOf(const Routed &r, int32_t keyType) {
  // Gives the expected backend's name, not a function to call. Null covers both a family without
  // the operation and a key type outside the four, such as 5, so a caller needs one check for
  // both.
  switch (keyType) {
    case KEY_TYPE_MCARD:
      return r.mcard;
    case KEY_TYPE_SCARD:
      return r.scard;
    case KEY_TYPE_ZCARD:
      return r.zcard;
    case KEY_TYPE_HCARD:
      return r.hcard;
    default:
      return nullptr;
  }
}

// The library's own exports, called with harmless arguments.
struct Own {
  // Tests compare this text to pick out exceptions such as QELT_InitSCard, which would bind again
  // and replace a key state the test has set.
  const char *name;
  int32_t (*invoke)();
};

// Four bytes with no terminator, so the length 4 always travels beside it.
inline const uint8_t kPin[] = {'1', '2', '3', '4'};
// Shared by the PIN-times and container-name rows, so what one call writes may be overwritten by
// the next.
inline uint8_t g_out[64];

// clang-format off
inline const Own kOwn[] = {
  {"QELT_InitSCard", [] { return QELT_InitSCard(); }},
  {"QELT_GetKeyType", [] { return QELT_GetKeyType(); }},
  {"QELT_SCardInstallUserPin", [] { return QELT_SCardInstallUserPin(1, 2, 3, 4); }},
  {"QELT_SCardVerifyUserPin", [] { return QELT_SCardVerifyUserPin(kPin, 4); }},
  {"QELT_SCardChangeUserPin", [] { return QELT_SCardChangeUserPin(kPin, 4, kPin, 4); }},
  {"QELT_GetPinTimes", [] { return QELT_GetPinTimes(g_out); }},
  {"QELT_GetContainerName", [] { return QELT_GetContainerName(g_out); }},
  {"QELT_ExitSCard", [] { return QELT_ExitSCard(); }},
};
// clang-format on

// Slot values that show any truncation, sign change or reordering.
inline intptr_t Wide(uint64_t v) { return static_cast<intptr_t>(v); }
#if INTPTR_MAX == INT32_MAX
// 32-bit slots: the first (a capacity for the device-state queries) is
// negative, so no fake writes through the others.
inline const intptr_t kSlots[7] = {Wide(0x80000001u), -1, 0, Wide(0x7FFFFFFFu), Wide(0x9ABCDEF0u),
                                   Wide(0x80000000u), 42};
#else
// All seven values differ, so swapped slots show. Cut to 32 bits, the first turns from negative to
// 1 and the fourth from the largest positive value to -1. The sixth is 0x80000000 sign-extended;
// zero extension would lose its upper ones.
inline const intptr_t kSlots[7] = {
    Wide(0x8000000000000001ull), -1, 0, Wide(0x7FFFFFFFFFFFFFFFull), Wide(0x123456789ABCDEF0ull),
    Wide(0xFFFFFFFF80000000ull), 42};
#endif

}  // namespace exports

#endif
