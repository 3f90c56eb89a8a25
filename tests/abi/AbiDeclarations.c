/*
 * Every prototype at the library's boundaries, written out again from the
 * published binary interface and compiled as C after the headers the
 * library, the fakes and the simulator are built from. The library, its
 * fakes and its stand-ins share those headers, so a wrong width, sign or
 * calling convention there would agree with itself everywhere and pass every
 * behaviour test; here it is a conflicting declaration and the build stops.
 * C, because C++ lets a declaration differ in calling convention silently.
 */
#include <stdint.h>

#include "Backends.h"
#include "MwUsbD.h"
#include "QELTSCardCert.h"
#include "wincompat.h"

/* C accepts a repeated prototype only when the return type, parameter count and parameter types
   agree. Parameter names play no part, so many lines below leave them out. */
#define EXPORT QELT_API int32_t QELT_CALL
#define BACKEND QELT_BACKEND_API int32_t QELT_CALL
/* For the driver calls that return 16 bits; mw_protocol and mw_close return 32 and are declared
   with BACKEND instead. */
#define DRIVER QELT_BACKEND_API uint16_t QELT_CALL

/* The library's exports. */
EXPORT QELT_InitSCard(void);
EXPORT QELT_ExitSCard(void);
EXPORT QELT_GetKeyType(void);
/* Untyped arguments are pointer-sized. On a 32-bit target intptr_t can be the same type as
   int32_t, so a mix-up of the two may pass there and show only in a 64-bit build. */
EXPORT QELT_SCardInstallUserPin(intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4);
EXPORT QELT_SCardVerifyUserPin(const uint8_t *pin, uint32_t pinLength);
EXPORT QELT_SCardChangeUserPin(const uint8_t *oldPin, uint32_t oldPinLength, const uint8_t *newPin,
                               uint32_t newPinLength);
EXPORT QELT_GetPinTimes(uint8_t *triesLeft);
EXPORT QELT_GetContainerName(uint8_t *name);
EXPORT QELT_SCardSetCertNo(intptr_t);
/* Routing has no family-M function for this one, so the export returns 0 while such a key is
   bound. The same holds for GetPubKey, Signdata, OpenEnvelop, GetDevState and GetRandom. */
EXPORT QELT_SCardGetCertNo(intptr_t);
EXPORT QELT_SCardReadCert(intptr_t, intptr_t);
EXPORT QELT_SCardWriteCert(intptr_t);
EXPORT QELT_SCardGenRSAKey(intptr_t, intptr_t);
EXPORT QELT_SCardSignDigest(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);
EXPORT QELT_SCardVerifyDigest(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);
EXPORT QELT_SCardRSAEncrypt(intptr_t, intptr_t, intptr_t, intptr_t);
EXPORT QELT_SCardRSADecrypt(intptr_t, intptr_t, intptr_t, intptr_t);
EXPORT QELT_SCardGetPubKey(intptr_t, intptr_t);
EXPORT QELT_SCardSigndata(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);
EXPORT QELT_SCardOpenEnvelop(intptr_t, intptr_t, intptr_t, intptr_t);
EXPORT QELT_SCardGetDevState(intptr_t, intptr_t);
EXPORT QELT_SCardGetRandom(intptr_t, intptr_t);
EXPORT QELT_SCardSign(intptr_t, intptr_t, intptr_t, intptr_t);
/* Blank and format exist for family M alone. Routing turns the backend's 0 into 1 and any other
   result into 0, and also returns 0 when there is no card handle. */
EXPORT QELT_SCardBlankEKey(intptr_t, intptr_t);
EXPORT QELT_SCardFormatEKey(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);

/* Families S and Z: the same operations under two prefixes. */
#define SZ_BACKEND(P)                                                                           \
  BACKEND Init##P(const char *slotName);                                                        \
  BACKEND Exit##P(void);                                                                        \
  BACKEND P##InstallUserPin(intptr_t, intptr_t, intptr_t, intptr_t);                            \
  BACKEND P##VerifyUserPin(const uint8_t *pin, uint32_t pinLength);                             \
  BACKEND P##ChangeUserPin(const uint8_t *oldPin, uint32_t oldPinLength, const uint8_t *newPin, \
                           uint32_t newPinLength);                                              \
  BACKEND P##SetCertNo(intptr_t);                                                               \
  BACKEND P##GetCertNo(intptr_t);                                                               \
  BACKEND P##ReadCert(intptr_t, intptr_t);                                                      \
  BACKEND P##WriteCert(intptr_t);                                                               \
  BACKEND P##GenRSAKey(intptr_t, intptr_t);                                                     \
  BACKEND P##SignDigest(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);                      \
  BACKEND P##VerifyDigest(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);                    \
  BACKEND P##RSAEncrypt(intptr_t, intptr_t, intptr_t, intptr_t);                                \
  BACKEND P##RSADecrypt(intptr_t, intptr_t, intptr_t, intptr_t);                                \
  BACKEND P##GetPubKey(intptr_t, intptr_t);                                                     \
  BACKEND P##GetDevState(intptr_t capacity, intptr_t buffer);                                   \
  BACKEND P##GetRandom(intptr_t, intptr_t);                                                     \
  BACKEND P##Sign(intptr_t, intptr_t, intptr_t, intptr_t);
/* The prefix is pasted last in two names and first in the rest: SCard gives InitSCard and
   ExitSCard, but SCardSign. Signdata and OpenEnvelop are absent because routing has no function
   for them in either family. */
SZ_BACKEND(SCard)
SZ_BACKEND(ZCard)

/* Family H: ordinal n follows the family-S operation of its row. */
BACKEND HCardCert_Ordinal_1(const char *slotName);
BACKEND HCardCert_Ordinal_2(void);
BACKEND HCardCert_Ordinal_3(intptr_t, intptr_t, intptr_t, intptr_t);
BACKEND HCardCert_Ordinal_4(const uint8_t *pin, uint32_t pinLength);
BACKEND HCardCert_Ordinal_5(const uint8_t *oldPin, uint32_t oldPinLength, const uint8_t *newPin,
                            uint32_t newPinLength);
/* Ordinals 6 to 20 run in the order of the routing rows from kSetCertNo to kSign. Neighbours such
   as 6 and 7 share a signature, so a swapped number in that table would still compile. */
BACKEND HCardCert_Ordinal_6(intptr_t);
BACKEND HCardCert_Ordinal_7(intptr_t);
BACKEND HCardCert_Ordinal_8(intptr_t, intptr_t);
BACKEND HCardCert_Ordinal_9(intptr_t);
BACKEND HCardCert_Ordinal_10(intptr_t, intptr_t);
BACKEND HCardCert_Ordinal_11(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);
BACKEND HCardCert_Ordinal_12(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);
BACKEND HCardCert_Ordinal_13(intptr_t, intptr_t, intptr_t, intptr_t);
BACKEND HCardCert_Ordinal_14(intptr_t, intptr_t, intptr_t, intptr_t);
BACKEND HCardCert_Ordinal_15(intptr_t, intptr_t);
/* Ordinals 16 and 17 have no family-S operation to follow; their routing rows name family H only. */
BACKEND HCardCert_Ordinal_16(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);
BACKEND HCardCert_Ordinal_17(intptr_t, intptr_t, intptr_t, intptr_t);
BACKEND HCardCert_Ordinal_18(intptr_t, intptr_t);
BACKEND HCardCert_Ordinal_19(intptr_t, intptr_t);
BACKEND HCardCert_Ordinal_20(intptr_t, intptr_t, intptr_t, intptr_t);

/* Family M: the card handle first. */
QELT_BACKEND_API uint32_t QELT_CALL InitMCard(uint32_t readerHandle);
/* Release calls this before mw_close, and only for a nonzero handle. */
BACKEND ExitMCard(uint32_t cardHandle);
BACKEND MCardInstallUserPin(uint32_t cardHandle, intptr_t, intptr_t, intptr_t, intptr_t);
/* The handle stays 32 bits wide although the arguments after it are pointer-sized. Each routed
   family-M function thus takes one parameter more than its export. */
BACKEND MCardSetCertNo(uint32_t, intptr_t);
BACKEND MCardReadCert(uint32_t, intptr_t, intptr_t);
BACKEND MCardWriteCert(uint32_t, intptr_t);
BACKEND MCardGenRSAKey(uint32_t, intptr_t, intptr_t);
BACKEND MCardSignDigest(uint32_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);
BACKEND MCardVerifyDigest(uint32_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);
BACKEND MCardRSAEncrypt(uint32_t, intptr_t, intptr_t, intptr_t, intptr_t);
BACKEND MCardRSADecrypt(uint32_t, intptr_t, intptr_t, intptr_t, intptr_t);
BACKEND MCardSign(uint32_t, intptr_t, intptr_t, intptr_t, intptr_t);
/* Unlike the other routed family-M calls, this one and MCardFormatEKey report success as 0. */
BACKEND MCardBlankEKey(uint32_t, intptr_t, intptr_t);
BACKEND MCardFormatEKey(uint32_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
                        intptr_t);

/* The reader driver. */
DRIVER Mw_GetDevState(char *deviceState);
/* The 32-bit handle comes back through the last argument, since the return value has only 16 bits. */
DRIVER mw_init(int32_t slotIndex, int32_t mode, uint32_t *readerHandle);
DRIVER mw_reset(uint32_t readerHandle, uint8_t *atr, uint32_t *atrLength);
/* Each length comes before its buffer. responseLength works both ways: the buffer's capacity on
   entry, the answer's length on return. */
BACKEND mw_protocol(uint32_t readerHandle, uint32_t commandLength, const uint8_t *command,
                    uint32_t *responseLength, uint8_t *response);
BACKEND mw_close(uint32_t readerHandle);

/* The platform stand-in. */
#if !defined(_WIN32)
WINCOMPAT_API uint32_t GetLastError(void);
/* Left out on Windows, where the system declares this pair with DWORD, an unsigned long, which C
   treats as a different type from uint32_t. */
WINCOMPAT_API void SetLastError(uint32_t code);
#endif
/* These two stand outside the condition, so they are checked on Windows as well. */
WINCOMPAT_API void *QELT_CALL AfxGetModuleState(void);
WINCOMPAT_API void *QELT_CALL AfxSetModuleState(void *state);

/* Something to compile into the object. */
int qelt_abi_declarations_checked(void) { return 1; }
