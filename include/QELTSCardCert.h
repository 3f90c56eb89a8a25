/*
 * QELTSCardCert: one C interface to a USB security key of any of the four
 * supported families (M, S, Z, H).
 *
 * Call QELT_InitSCard first, then any operation, then QELT_ExitSCard.
 * Calls are not synchronised: callers serialise them.
 *
 * Results: the library's own functions return 1 for success and 0 for
 * failure. The routed operations return the backend's result bit for bit,
 * and 0 where the bound family has no such operation or no key is bound.
 * On failure the thread's last-error code (GetLastError) holds the
 * backend's code, or one of the QELT_ERROR_ codes below where noted.
 */
#ifndef QELTSCARDCERT_H
#define QELTSCARDCERT_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define QELT_CALL __stdcall
#else
#define QELT_CALL
#endif

#ifndef QELT_API
#if defined(_WIN32)
#define QELT_API __declspec(dllimport)
#else
#define QELT_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Key families, as returned by QELT_GetKeyType. */
#define KEY_TYPE_NONE 0  /* no key bound */
#define KEY_TYPE_MCARD 1 /* key behind the MwUsbD reader, served by MCardCert */
#define KEY_TYPE_SCARD 2 /* served by SCardCert */
#define KEY_TYPE_ZCARD 3 /* served by ZCardCert */
#define KEY_TYPE_HCARD 4 /* served by HCardCert */

/* Last-error codes the library sets itself (family-M verify and change). */
#define QELT_ERROR_OUTOFMEMORY 14u        /* a PIN copy could not be allocated */
#define QELT_ERROR_INVALID_PARAMETER 87u  /* a NULL PIN with a valid length */
#define QELT_ERROR_BAD_PIN_LENGTH 0x1001u /* PIN length (low 8 bits) outside 2..6 */
#ifndef ERROR_BAD_PIN_LENGTH
#define ERROR_BAD_PIN_LENGTH QELT_ERROR_BAD_PIN_LENGTH
#endif

#if !defined(_WIN32)
/* The calling thread's last-error code. On Linux it lives in libwincompat
 * (link -lwincompat too, or use the pkg-config file or CMake package); on
 * Windows it is the kernel's. */
uint32_t GetLastError(void);
#endif

#define QELT_PIN_LENGTH_MIN 2
#define QELT_PIN_LENGTH_MAX 6
#define QELT_CONTAINER_NAME_LENGTH 37

/* Connection. */

/* Probes the families in the order M, S, Z, H and binds the first that
 * accepts. 1: a key is bound. 0: none (or a family-M reader was found whose
 * card refused the connection). */
QELT_API int32_t QELT_CALL QELT_InitSCard(void);
/* Closes the bound family's connection. Family M: 1. S, Z, H: the family's
 * exit result. No family bound: 0. The key type stays as it was. */
QELT_API int32_t QELT_CALL QELT_ExitSCard(void);
/* The bound family, a KEY_TYPE_ code. */
QELT_API int32_t QELT_CALL QELT_GetKeyType(void);

/* User PIN. Family M verify and change: 1 when the card accepts, else 0,
 * with QELT_ERROR_BAD_PIN_LENGTH, QELT_ERROR_OUTOFMEMORY or
 * QELT_ERROR_INVALID_PARAMETER as last-error when nothing was sent. Install,
 * and S, Z, H: the backend's result. */
QELT_API int32_t QELT_CALL QELT_SCardInstallUserPin(intptr_t a1, intptr_t a2, intptr_t a3,
                                                    intptr_t a4);
QELT_API int32_t QELT_CALL QELT_SCardVerifyUserPin(const uint8_t *pin, uint32_t pinLength);
QELT_API int32_t QELT_CALL QELT_SCardChangeUserPin(const uint8_t *oldPin, uint32_t oldPinLength,
                                                   const uint8_t *newPin, uint32_t newPinLength);
/* 1 and *triesLeft (0..15) when the latest failed PIN command told how many
 * tries remain (0: blocked); 0 and *triesLeft untouched otherwise. */
QELT_API int32_t QELT_CALL QELT_GetPinTimes(uint8_t *triesLeft);
/* Family M only: 1 and the 37 bytes of the container name in name[0..36];
 * 0 and name untouched otherwise. */
QELT_API int32_t QELT_CALL QELT_GetContainerName(uint8_t *name);

/* Routed operations: arguments and results belong to the bound family's
 * backend and pass unchanged. Blank and format (family M only) return 1
 * when the backend reports success (0), else 0. */
QELT_API int32_t QELT_CALL QELT_SCardSetCertNo(intptr_t a1);
QELT_API int32_t QELT_CALL QELT_SCardGetCertNo(intptr_t a1);
QELT_API int32_t QELT_CALL QELT_SCardReadCert(intptr_t a1, intptr_t a2);
QELT_API int32_t QELT_CALL QELT_SCardWriteCert(intptr_t a1);
QELT_API int32_t QELT_CALL QELT_SCardGenRSAKey(intptr_t a1, intptr_t a2);
QELT_API int32_t QELT_CALL QELT_SCardSignDigest(intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4,
                                                intptr_t a5);
QELT_API int32_t QELT_CALL QELT_SCardVerifyDigest(intptr_t a1, intptr_t a2, intptr_t a3,
                                                  intptr_t a4, intptr_t a5);
QELT_API int32_t QELT_CALL QELT_SCardRSAEncrypt(intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4);
QELT_API int32_t QELT_CALL QELT_SCardRSADecrypt(intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4);
QELT_API int32_t QELT_CALL QELT_SCardGetPubKey(intptr_t a1, intptr_t a2);
QELT_API int32_t QELT_CALL QELT_SCardSigndata(intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4,
                                              intptr_t a5);
QELT_API int32_t QELT_CALL QELT_SCardOpenEnvelop(intptr_t a1, intptr_t a2, intptr_t a3,
                                                 intptr_t a4);
QELT_API int32_t QELT_CALL QELT_SCardGetDevState(intptr_t a1, intptr_t a2);
QELT_API int32_t QELT_CALL QELT_SCardGetRandom(intptr_t a1, intptr_t a2);
QELT_API int32_t QELT_CALL QELT_SCardSign(intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4);
QELT_API int32_t QELT_CALL QELT_SCardBlankEKey(intptr_t a1, intptr_t a2);
QELT_API int32_t QELT_CALL QELT_SCardFormatEKey(intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4,
                                                intptr_t a5, intptr_t a6, intptr_t a7);

#ifdef __cplusplus
}
#endif

#endif
