// Families S and Z: every operation succeeds at once, so that a benchmark
// through the library measures the library.
#ifndef QELT_STANDINSZ_H
#define QELT_STANDINSZ_H

#include "Backends.h"

// StandIns.h defines this macro too. A source that includes both headers depends on the two
// definitions staying identical, so change them together.
#define QELT_BENCH_OP extern "C" int32_t QELT_CALL

// P is pasted into each name: with SCard, Exit##P becomes ExitSCard and P##SignDigest becomes
// SCardSignDigest. The bodies return 1 without reading their parameters, so output buffers and
// lengths stay as the caller left them. The connect and device-state functions are not among those
// generated, because their answer can depend on the present family. Expand it at namespace scope
// and once per prefix in a DLL, since a second expansion would define the same functions again.
#define QELT_BENCH_SZ_OPERATIONS(P)                                                             \
  QELT_BENCH_OP Exit##P(void) { return 1; }                                                     \
  QELT_BENCH_OP P##InstallUserPin(intptr_t, intptr_t, intptr_t, intptr_t) { return 1; }         \
  QELT_BENCH_OP P##VerifyUserPin(const uint8_t *, uint32_t) { return 1; }                       \
  QELT_BENCH_OP P##ChangeUserPin(const uint8_t *, uint32_t, const uint8_t *, uint32_t) {        \
    return 1;                                                                                   \
  }                                                                                             \
  QELT_BENCH_OP P##SetCertNo(intptr_t) { return 1; }                                            \
  QELT_BENCH_OP P##GetCertNo(intptr_t) { return 1; }                                            \
  QELT_BENCH_OP P##ReadCert(intptr_t, intptr_t) { return 1; }                                   \
  QELT_BENCH_OP P##WriteCert(intptr_t) { return 1; }                                            \
  QELT_BENCH_OP P##GenRSAKey(intptr_t, intptr_t) { return 1; }                                  \
  QELT_BENCH_OP P##SignDigest(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) { return 1; }   \
  QELT_BENCH_OP P##VerifyDigest(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) { return 1; } \
  QELT_BENCH_OP P##RSAEncrypt(intptr_t, intptr_t, intptr_t, intptr_t) { return 1; }             \
  QELT_BENCH_OP P##RSADecrypt(intptr_t, intptr_t, intptr_t, intptr_t) { return 1; }             \
  QELT_BENCH_OP P##GetPubKey(intptr_t, intptr_t) { return 1; }                                  \
  QELT_BENCH_OP P##GetRandom(intptr_t, intptr_t) { return 1; }                                  \
  QELT_BENCH_OP P##Sign(intptr_t, intptr_t, intptr_t, intptr_t) { return 1; }

#endif
