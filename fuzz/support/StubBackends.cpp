// Outside libraries that answer nothing: no key of family S, Z or H is
// present, and no reader. Weak, so that a fuzz target replaces just the ones
// whose answers it feeds.
#include "Backends.h"
#include "MwUsbD.h"

#define QELT_STUB extern "C" __attribute__((weak)) int32_t QELT_CALL

#define QELT_STUB_SZ_BACKEND(P)                                                                  \
  QELT_STUB Init##P(const char *) { return 0; }                                                  \
  QELT_STUB Exit##P(void) { return 0; }                                                          \
  QELT_STUB P##InstallUserPin(intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }              \
  QELT_STUB P##VerifyUserPin(const uint8_t *, uint32_t) { return 0; }                            \
  QELT_STUB P##ChangeUserPin(const uint8_t *, uint32_t, const uint8_t *, uint32_t) { return 0; } \
  QELT_STUB P##SetCertNo(intptr_t) { return 0; }                                                 \
  QELT_STUB P##GetCertNo(intptr_t) { return 0; }                                                 \
  QELT_STUB P##ReadCert(intptr_t, intptr_t) { return 0; }                                        \
  QELT_STUB P##WriteCert(intptr_t) { return 0; }                                                 \
  QELT_STUB P##GenRSAKey(intptr_t, intptr_t) { return 0; }                                       \
  QELT_STUB P##SignDigest(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }        \
  QELT_STUB P##VerifyDigest(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }      \
  QELT_STUB P##RSAEncrypt(intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }                  \
  QELT_STUB P##RSADecrypt(intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }                  \
  QELT_STUB P##GetPubKey(intptr_t, intptr_t) { return 0; }                                       \
  QELT_STUB P##GetDevState(intptr_t, intptr_t) { return 0; }                                     \
  QELT_STUB P##GetRandom(intptr_t, intptr_t) { return 0; }                                       \
  QELT_STUB P##Sign(intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }

QELT_STUB_SZ_BACKEND(SCard)
QELT_STUB_SZ_BACKEND(ZCard)

extern "C" {
__attribute__((weak)) uint32_t QELT_CALL InitMCard(uint32_t) { return 0; }
}
QELT_STUB ExitMCard(uint32_t) { return 0; }
QELT_STUB MCardInstallUserPin(uint32_t, intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }
QELT_STUB MCardSetCertNo(uint32_t, intptr_t) { return 0; }
QELT_STUB MCardReadCert(uint32_t, intptr_t, intptr_t) { return 0; }
QELT_STUB MCardWriteCert(uint32_t, intptr_t) { return 0; }
QELT_STUB MCardGenRSAKey(uint32_t, intptr_t, intptr_t) { return 0; }
QELT_STUB MCardSignDigest(uint32_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }
QELT_STUB MCardVerifyDigest(uint32_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  return 0;
}
QELT_STUB MCardRSAEncrypt(uint32_t, intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }
QELT_STUB MCardRSADecrypt(uint32_t, intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }
QELT_STUB MCardSign(uint32_t, intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }
QELT_STUB MCardBlankEKey(uint32_t, intptr_t, intptr_t) { return 0; }
QELT_STUB MCardFormatEKey(uint32_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
                          intptr_t) {
  return 0;
}

QELT_STUB HCardCert_Ordinal_1(const char *) { return 0; }
QELT_STUB HCardCert_Ordinal_2(void) { return 0; }
QELT_STUB HCardCert_Ordinal_3(intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }
QELT_STUB HCardCert_Ordinal_4(const uint8_t *, uint32_t) { return 0; }
QELT_STUB HCardCert_Ordinal_5(const uint8_t *, uint32_t, const uint8_t *, uint32_t) { return 0; }
QELT_STUB HCardCert_Ordinal_6(intptr_t) { return 0; }
QELT_STUB HCardCert_Ordinal_7(intptr_t) { return 0; }
QELT_STUB HCardCert_Ordinal_8(intptr_t, intptr_t) { return 0; }
QELT_STUB HCardCert_Ordinal_9(intptr_t) { return 0; }
QELT_STUB HCardCert_Ordinal_10(intptr_t, intptr_t) { return 0; }
QELT_STUB HCardCert_Ordinal_11(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }
QELT_STUB HCardCert_Ordinal_12(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }
QELT_STUB HCardCert_Ordinal_13(intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }
QELT_STUB HCardCert_Ordinal_14(intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }
QELT_STUB HCardCert_Ordinal_15(intptr_t, intptr_t) { return 0; }
QELT_STUB HCardCert_Ordinal_16(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }
QELT_STUB HCardCert_Ordinal_17(intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }
QELT_STUB HCardCert_Ordinal_18(intptr_t, intptr_t) { return 0; }
QELT_STUB HCardCert_Ordinal_19(intptr_t, intptr_t) { return 0; }
QELT_STUB HCardCert_Ordinal_20(intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }

extern "C" {
__attribute__((weak)) uint16_t QELT_CALL Mw_GetDevState(char *) { return 1; }
__attribute__((weak)) uint16_t QELT_CALL mw_init(int32_t, int32_t, uint32_t *) { return 1; }
__attribute__((weak)) uint16_t QELT_CALL mw_reset(uint32_t, uint8_t *, uint32_t *) { return 1; }
}
QELT_STUB mw_protocol(uint32_t, uint32_t, const uint8_t *, uint32_t *, uint8_t *) { return 0; }
QELT_STUB mw_close(uint32_t) { return 0; }
