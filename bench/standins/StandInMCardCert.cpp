#include "Backends.h"
#include "BenchControl.h"

#define OP extern "C" int32_t QELT_CALL
using S = intptr_t;
using H = uint32_t;

extern "C" uint32_t QELT_CALL InitMCard(uint32_t) {
  return BenchPresentFamily() == KEY_TYPE_MCARD ? 0x4D43 : 0;
}
OP ExitMCard(H) { return 1; }
OP MCardInstallUserPin(H, S, S, S, S) { return 1; }
OP MCardSetCertNo(H, S) { return 1; }
OP MCardReadCert(H, S, S) { return 1; }
OP MCardWriteCert(H, S) { return 1; }
OP MCardGenRSAKey(H, S, S) { return 1; }
OP MCardSignDigest(H, S, S, S, S, S) { return 1; }
OP MCardVerifyDigest(H, S, S, S, S, S) { return 1; }
OP MCardRSAEncrypt(H, S, S, S, S) { return 1; }
OP MCardRSADecrypt(H, S, S, S, S) { return 1; }
OP MCardSign(H, S, S, S, S) { return 1; }
// Blank and format report success as 0.
OP MCardBlankEKey(H, S, S) { return 0; }
OP MCardFormatEKey(H, S, S, S, S, S, S, S) { return 0; }
