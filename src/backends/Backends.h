// The operations the library takes from the four card-certificate backend
// libraries and from the reader driver. All are bound at load time.
#ifndef QELT_BACKENDS_H
#define QELT_BACKENDS_H

#include <stdint.h>

#include "QELTSCardCert.h"  // QELT_CALL

// Declared here with default visibility so that the stand-in libraries can
// define them from the same declarations.
#if defined(_WIN32)
#ifdef QELT_BACKEND_IMPL
#define QELT_BACKEND_API __declspec(dllexport)
#else
// A Windows build that only calls the backends gets import declarations. A library that defines
// these functions sets QELT_BACKEND_IMPL before including this header, and the same lines then
// export them.
#define QELT_BACKEND_API __declspec(dllimport)
#endif
#else
// One spelling serves caller and implementer here, and it keeps the symbols exported even from a
// library built with hidden visibility.
#define QELT_BACKEND_API __attribute__((visibility("default")))
#endif

// The size of the flag buffer that Mw_GetDevState fills. No byte is set aside for a terminator, so
// go through it by index and not as a string: a '1' at index 2 stands for slot 3.
#define QELT_DEVICE_STATE_CAPACITY 10
// Room for a card's answer to reset. mw_reset takes the length by pointer, so the caller first
// sets it to the buffer size, as detection does.
#define QELT_ATR_CAPACITY 32

#ifdef __cplusplus
extern "C" {
#endif

// Family S and, with ZCard in place of SCard, family Z.
#define QELT_DECLARE_SZ_BACKEND(P)                                                                 \
  QELT_BACKEND_API int32_t QELT_CALL Init##P(const char *slotName);                                \
  QELT_BACKEND_API int32_t QELT_CALL Exit##P(void);                                                \
  QELT_BACKEND_API int32_t QELT_CALL P##InstallUserPin(intptr_t, intptr_t, intptr_t, intptr_t);    \
  QELT_BACKEND_API int32_t QELT_CALL P##VerifyUserPin(const uint8_t *pin, uint32_t pinLength);     \
  QELT_BACKEND_API int32_t QELT_CALL P##ChangeUserPin(                                             \
      const uint8_t *oldPin, uint32_t oldPinLength, const uint8_t *newPin, uint32_t newPinLength); \
  QELT_BACKEND_API int32_t QELT_CALL P##SetCertNo(intptr_t);                                       \
  QELT_BACKEND_API int32_t QELT_CALL P##GetCertNo(intptr_t);                                       \
  QELT_BACKEND_API int32_t QELT_CALL P##ReadCert(intptr_t, intptr_t);                              \
  QELT_BACKEND_API int32_t QELT_CALL P##WriteCert(intptr_t);                                       \
  QELT_BACKEND_API int32_t QELT_CALL P##GenRSAKey(intptr_t, intptr_t);                             \
  QELT_BACKEND_API int32_t QELT_CALL P##SignDigest(intptr_t, intptr_t, intptr_t, intptr_t,         \
                                                   intptr_t);                                      \
  QELT_BACKEND_API int32_t QELT_CALL P##VerifyDigest(intptr_t, intptr_t, intptr_t, intptr_t,       \
                                                     intptr_t);                                    \
  QELT_BACKEND_API int32_t QELT_CALL P##RSAEncrypt(intptr_t, intptr_t, intptr_t, intptr_t);        \
  QELT_BACKEND_API int32_t QELT_CALL P##RSADecrypt(intptr_t, intptr_t, intptr_t, intptr_t);        \
  QELT_BACKEND_API int32_t QELT_CALL P##GetPubKey(intptr_t, intptr_t);                             \
  QELT_BACKEND_API int32_t QELT_CALL P##GetDevState(intptr_t, intptr_t);                           \
  QELT_BACKEND_API int32_t QELT_CALL P##GetRandom(intptr_t, intptr_t);                             \
  QELT_BACKEND_API int32_t QELT_CALL P##Sign(intptr_t, intptr_t, intptr_t, intptr_t);

// The prefix is pasted into the names, so SCard yields InitSCard, ExitSCard and
// SCardVerifyUserPin. Both expansions have identical signatures, which lets one function pointer
// type in a FamilyRow hold either family. Slots typed intptr_t may carry an address: detection
// casts its state buffer to one for ZCardGetDevState.
QELT_DECLARE_SZ_BACKEND(SCard)
QELT_DECLARE_SZ_BACKEND(ZCard)

// Family M: the card handle comes first. 0 and 0x2001..0x2003 from
// InitMCard are refusals.
QELT_BACKEND_API uint32_t QELT_CALL InitMCard(uint32_t readerHandle);
// Takes the handle InitMCard returned. The reader handle, which mw_close takes, is also a
// uint32_t, so the compiler will not notice if the two are mixed up.
QELT_BACKEND_API int32_t QELT_CALL ExitMCard(uint32_t cardHandle);
// The leading handle makes this one argument longer than the other families' install functions, so
// InstallOnMCard wraps it and supplies KeyState.mcardHandle.
QELT_BACKEND_API int32_t QELT_CALL MCardInstallUserPin(uint32_t, intptr_t, intptr_t, intptr_t,
                                                       intptr_t);
// Family M declares no matching GetCertNo, and no verify or change PIN either, since the library
// sends those two as its own card commands.
QELT_BACKEND_API int32_t QELT_CALL MCardSetCertNo(uint32_t, intptr_t);
QELT_BACKEND_API int32_t QELT_CALL MCardReadCert(uint32_t, intptr_t, intptr_t);
QELT_BACKEND_API int32_t QELT_CALL MCardWriteCert(uint32_t, intptr_t);
QELT_BACKEND_API int32_t QELT_CALL MCardGenRSAKey(uint32_t, intptr_t, intptr_t);
// The five slots after the handle correspond in number to those of SCardSignDigest.
QELT_BACKEND_API int32_t QELT_CALL MCardSignDigest(uint32_t, intptr_t, intptr_t, intptr_t, intptr_t,
                                                   intptr_t);
QELT_BACKEND_API int32_t QELT_CALL MCardVerifyDigest(uint32_t, intptr_t, intptr_t, intptr_t,
                                                     intptr_t, intptr_t);
QELT_BACKEND_API int32_t QELT_CALL MCardRSAEncrypt(uint32_t, intptr_t, intptr_t, intptr_t,
                                                   intptr_t);
QELT_BACKEND_API int32_t QELT_CALL MCardRSADecrypt(uint32_t, intptr_t, intptr_t, intptr_t,
                                                   intptr_t);
QELT_BACKEND_API int32_t QELT_CALL MCardSign(uint32_t, intptr_t, intptr_t, intptr_t, intptr_t);
// This and MCardFormatEKey have no counterpart in the other families. A FamilyRow cell left null
// for such a family makes the call return 0.
QELT_BACKEND_API int32_t QELT_CALL MCardBlankEKey(uint32_t, intptr_t, intptr_t);
// Seven slots of one type follow the handle: the compiler catches a missing argument, but not two
// that are swapped.
QELT_BACKEND_API int32_t QELT_CALL MCardFormatEKey(uint32_t, intptr_t, intptr_t, intptr_t, intptr_t,
                                                   intptr_t, intptr_t, intptr_t);

// Family H: ordinals only. On Windows these names are imported by ordinal.
QELT_BACKEND_API int32_t QELT_CALL HCardCert_Ordinal_1(const char *slotName);  // connect
// No handle is passed. Detection only tests the connect result against 0 and keeps nothing else
// from it.
QELT_BACKEND_API int32_t QELT_CALL HCardCert_Ordinal_2(void);                  // exit
QELT_BACKEND_API int32_t QELT_CALL HCardCert_Ordinal_3(intptr_t, intptr_t, intptr_t,
                                                       intptr_t);  // install PIN
// Has the same type as SCardVerifyUserPin, so both fit the verify row. The PIN arrives here as the
// caller gave it; nibble folding belongs to the family M path alone.
QELT_BACKEND_API int32_t QELT_CALL HCardCert_Ordinal_4(const uint8_t *pin,
                                                       uint32_t pinLength);  // verify PIN
// Both PINs travel with their own lengths, whereas family M joins them into one command around a
// separator byte.
QELT_BACKEND_API int32_t QELT_CALL HCardCert_Ordinal_5(const uint8_t *oldPin, uint32_t oldPinLength,
                                                       const uint8_t *newPin,
                                                       uint32_t newPinLength);  // change PIN
QELT_BACKEND_API int32_t QELT_CALL HCardCert_Ordinal_6(intptr_t);               // set cert no
QELT_BACKEND_API int32_t QELT_CALL HCardCert_Ordinal_7(intptr_t);               // get cert no
QELT_BACKEND_API int32_t QELT_CALL HCardCert_Ordinal_8(intptr_t, intptr_t);     // read cert
QELT_BACKEND_API int32_t QELT_CALL HCardCert_Ordinal_9(intptr_t);               // write cert
QELT_BACKEND_API int32_t QELT_CALL HCardCert_Ordinal_10(intptr_t, intptr_t);    // gen RSA key
// Ordinals 11 and 12 share one signature, so a mixed-up number would still compile and verify
// where signing was meant.
QELT_BACKEND_API int32_t QELT_CALL HCardCert_Ordinal_11(intptr_t, intptr_t, intptr_t, intptr_t,
                                                        intptr_t);  // sign digest
QELT_BACKEND_API int32_t QELT_CALL HCardCert_Ordinal_12(intptr_t, intptr_t, intptr_t, intptr_t,
                                                        intptr_t);  // verify digest
// The same holds for 13 and 14, where only the number tells encrypting from decrypting.
QELT_BACKEND_API int32_t QELT_CALL HCardCert_Ordinal_13(intptr_t, intptr_t, intptr_t,
                                                        intptr_t);  // RSA encrypt
QELT_BACKEND_API int32_t QELT_CALL HCardCert_Ordinal_14(intptr_t, intptr_t, intptr_t,
                                                        intptr_t);            // RSA decrypt
QELT_BACKEND_API int32_t QELT_CALL HCardCert_Ordinal_15(intptr_t, intptr_t);  // public key
// Ordinals 1 to 15 follow the order of the S and Z list. This one and 17 have no counterpart
// there, so the rest of that list moves up by two: GetDevState is 16th there and ordinal 18 here.
QELT_BACKEND_API int32_t QELT_CALL HCardCert_Ordinal_16(intptr_t, intptr_t, intptr_t, intptr_t,
                                                        intptr_t);  // sign data
QELT_BACKEND_API int32_t QELT_CALL HCardCert_Ordinal_17(intptr_t, intptr_t, intptr_t,
                                                        intptr_t);            // open envelope
// Called with the buffer's capacity first and its address second. A result of 0 means failure, the
// opposite of Mw_GetDevState, where 0 is success.
QELT_BACKEND_API int32_t QELT_CALL HCardCert_Ordinal_18(intptr_t, intptr_t);  // device state
QELT_BACKEND_API int32_t QELT_CALL HCardCert_Ordinal_19(intptr_t, intptr_t);  // random
// Takes four slots like SCardSign, while ordinal 16 takes five, so the two signing calls cannot
// stand in for each other.
QELT_BACKEND_API int32_t QELT_CALL HCardCert_Ordinal_20(intptr_t, intptr_t, intptr_t,
                                                        intptr_t);  // sign

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
