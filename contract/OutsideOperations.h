// Every operation the library takes from an outside library, once. The
// declarations, the test fakes, the fuzz stubs, the benchmark stand-ins, the
// simulator's entry points and the HCardCert import definitions are all made
// from these rows, so an operation is added here and nowhere else by hand.
//
// X(library, name, result, parameters, arguments, argumentCount, kind, operation)
//   library        the outside library that exports it
//   parameters     the prototype's parameter list, parenthesised
//   arguments      the same parameters' names, parenthesised, to forward a call
//   argumentCount  checked against parameters where the header is compiled
//                  as C++; every argument is 4 bytes on 32-bit Windows, so
//                  it also gives the __stdcall decoration (4 * count)
//   kind           what the generic bodies do:
//                  CONNECT       takes the slot name, binds a key
//                  VERIFY        a PIN and its length
//                  CHANGE        old PIN and length, new PIN and length
//                  DEVICE_STATE  fills a device-state string on success
//                  PLAIN         nonzero is success
//                  ZERO_SUCCESS  0 is success
//                  OWN           each user writes its own body
//   operation      the family-independent name (the simulator's method)
//
// Plain text only: no includes, so that the build can preprocess it alone.
#ifndef QELT_OUTSIDEOPERATIONS_H
#define QELT_OUTSIDEOPERATIONS_H

// clang-format off

// Family S and, with ZCard in place of SCard, family Z.
#define QELT_SZ_OPERATIONS(X, P) \
  X(P##Cert, Init##P,           int32_t, (const char *slotName), (slotName), 1, CONNECT, Connect) \
  X(P##Cert, Exit##P,           int32_t, (void), (), 0, PLAIN, Disconnect) \
  X(P##Cert, P##InstallUserPin, int32_t, (intptr_t adminPin, intptr_t adminLength, intptr_t userPin, intptr_t userLength), (adminPin, adminLength, userPin, userLength), 4, PLAIN, InstallUserPin) \
  X(P##Cert, P##VerifyUserPin,  int32_t, (const uint8_t *pin, uint32_t pinLength), (pin, pinLength), 2, VERIFY, VerifyUserPin) \
  X(P##Cert, P##ChangeUserPin,  int32_t, (const uint8_t *oldPin, uint32_t oldPinLength, const uint8_t *newPin, uint32_t newPinLength), (oldPin, oldPinLength, newPin, newPinLength), 4, CHANGE, ChangeUserPin) \
  X(P##Cert, P##SetCertNo,      int32_t, (intptr_t number), (number), 1, PLAIN, SetCertNo) \
  X(P##Cert, P##GetCertNo,      int32_t, (intptr_t number), (number), 1, PLAIN, GetCertNo) \
  X(P##Cert, P##ReadCert,       int32_t, (intptr_t buffer, intptr_t length), (buffer, length), 2, PLAIN, ReadCert) \
  X(P##Cert, P##WriteCert,      int32_t, (intptr_t der), (der), 1, PLAIN, WriteCert) \
  X(P##Cert, P##GenRSAKey,      int32_t, (intptr_t bits, intptr_t publicExponent), (bits, publicExponent), 2, PLAIN, GenRSAKey) \
  X(P##Cert, P##SignDigest,     int32_t, (intptr_t hashAlgorithm, intptr_t digest, intptr_t digestLength, intptr_t signature, intptr_t signatureLength), (hashAlgorithm, digest, digestLength, signature, signatureLength), 5, PLAIN, SignDigest) \
  X(P##Cert, P##VerifyDigest,   int32_t, (intptr_t hashAlgorithm, intptr_t digest, intptr_t digestLength, intptr_t signature, intptr_t signatureLength), (hashAlgorithm, digest, digestLength, signature, signatureLength), 5, PLAIN, VerifyDigest) \
  X(P##Cert, P##RSAEncrypt,     int32_t, (intptr_t input, intptr_t inputLength, intptr_t output, intptr_t outputLength), (input, inputLength, output, outputLength), 4, PLAIN, RSAEncrypt) \
  X(P##Cert, P##RSADecrypt,     int32_t, (intptr_t input, intptr_t inputLength, intptr_t output, intptr_t outputLength), (input, inputLength, output, outputLength), 4, PLAIN, RSADecrypt) \
  X(P##Cert, P##GetPubKey,      int32_t, (intptr_t buffer, intptr_t length), (buffer, length), 2, PLAIN, GetPubKey) \
  X(P##Cert, P##GetDevState,    int32_t, (intptr_t capacity, intptr_t buffer), (capacity, buffer), 2, DEVICE_STATE, GetDevState) \
  X(P##Cert, P##GetRandom,      int32_t, (intptr_t buffer, intptr_t length), (buffer, length), 2, PLAIN, GetRandom) \
  X(P##Cert, P##Sign,           int32_t, (intptr_t digestInfo, intptr_t length, intptr_t signature, intptr_t signatureLength), (digestInfo, length, signature, signatureLength), 4, PLAIN, Sign)

#define QELT_SCARDCERT_OPERATIONS(X) QELT_SZ_OPERATIONS(X, SCard)
#define QELT_ZCARDCERT_OPERATIONS(X) QELT_SZ_OPERATIONS(X, ZCard)

// Family M: the card handle comes first. 0 and the refusal handles of
// BackendCodes.h from InitMCard are refusals.
#define QELT_MCARDCERT_OPERATIONS(X) \
  X(MCardCert, InitMCard,           uint32_t, (uint32_t readerHandle), (readerHandle), 1, OWN, Connect) \
  X(MCardCert, ExitMCard,           int32_t, (uint32_t cardHandle), (cardHandle), 1, PLAIN, Disconnect) \
  X(MCardCert, MCardInstallUserPin, int32_t, (uint32_t cardHandle, intptr_t adminPin, intptr_t adminLength, intptr_t userPin, intptr_t userLength), (cardHandle, adminPin, adminLength, userPin, userLength), 5, PLAIN, InstallUserPin) \
  X(MCardCert, MCardSetCertNo,      int32_t, (uint32_t cardHandle, intptr_t number), (cardHandle, number), 2, PLAIN, SetCertNo) \
  X(MCardCert, MCardReadCert,       int32_t, (uint32_t cardHandle, intptr_t buffer, intptr_t length), (cardHandle, buffer, length), 3, PLAIN, ReadCert) \
  X(MCardCert, MCardWriteCert,      int32_t, (uint32_t cardHandle, intptr_t der), (cardHandle, der), 2, PLAIN, WriteCert) \
  X(MCardCert, MCardGenRSAKey,      int32_t, (uint32_t cardHandle, intptr_t bits, intptr_t publicExponent), (cardHandle, bits, publicExponent), 3, PLAIN, GenRSAKey) \
  X(MCardCert, MCardSignDigest,     int32_t, (uint32_t cardHandle, intptr_t hashAlgorithm, intptr_t digest, intptr_t digestLength, intptr_t signature, intptr_t signatureLength), (cardHandle, hashAlgorithm, digest, digestLength, signature, signatureLength), 6, PLAIN, SignDigest) \
  X(MCardCert, MCardVerifyDigest,   int32_t, (uint32_t cardHandle, intptr_t hashAlgorithm, intptr_t digest, intptr_t digestLength, intptr_t signature, intptr_t signatureLength), (cardHandle, hashAlgorithm, digest, digestLength, signature, signatureLength), 6, PLAIN, VerifyDigest) \
  X(MCardCert, MCardRSAEncrypt,     int32_t, (uint32_t cardHandle, intptr_t input, intptr_t inputLength, intptr_t output, intptr_t outputLength), (cardHandle, input, inputLength, output, outputLength), 5, PLAIN, RSAEncrypt) \
  X(MCardCert, MCardRSADecrypt,     int32_t, (uint32_t cardHandle, intptr_t input, intptr_t inputLength, intptr_t output, intptr_t outputLength), (cardHandle, input, inputLength, output, outputLength), 5, PLAIN, RSADecrypt) \
  X(MCardCert, MCardSign,           int32_t, (uint32_t cardHandle, intptr_t digestInfo, intptr_t length, intptr_t signature, intptr_t signatureLength), (cardHandle, digestInfo, length, signature, signatureLength), 5, PLAIN, Sign) \
  X(MCardCert, MCardBlankEKey,      int32_t, (uint32_t cardHandle, intptr_t a1, intptr_t a2), (cardHandle, a1, a2), 3, ZERO_SUCCESS, BlankEKey) \
  X(MCardCert, MCardFormatEKey,     int32_t, (uint32_t cardHandle, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4, intptr_t a5, intptr_t a6, intptr_t a7), (cardHandle, a1, a2, a3, a4, a5, a6, a7), 8, ZERO_SUCCESS, FormatEKey)

// Family H: ordinals only (on Windows imported by ordinal); ordinal n is the
// number at the end of the name.
#define QELT_HCARDCERT_OPERATIONS(X) \
  X(HCardCert, HCardCert_Ordinal_1,  int32_t, (const char *slotName), (slotName), 1, CONNECT, Connect) \
  X(HCardCert, HCardCert_Ordinal_2,  int32_t, (void), (), 0, PLAIN, Disconnect) \
  X(HCardCert, HCardCert_Ordinal_3,  int32_t, (intptr_t adminPin, intptr_t adminLength, intptr_t userPin, intptr_t userLength), (adminPin, adminLength, userPin, userLength), 4, PLAIN, InstallUserPin) \
  X(HCardCert, HCardCert_Ordinal_4,  int32_t, (const uint8_t *pin, uint32_t pinLength), (pin, pinLength), 2, VERIFY, VerifyUserPin) \
  X(HCardCert, HCardCert_Ordinal_5,  int32_t, (const uint8_t *oldPin, uint32_t oldPinLength, const uint8_t *newPin, uint32_t newPinLength), (oldPin, oldPinLength, newPin, newPinLength), 4, CHANGE, ChangeUserPin) \
  X(HCardCert, HCardCert_Ordinal_6,  int32_t, (intptr_t number), (number), 1, PLAIN, SetCertNo) \
  X(HCardCert, HCardCert_Ordinal_7,  int32_t, (intptr_t number), (number), 1, PLAIN, GetCertNo) \
  X(HCardCert, HCardCert_Ordinal_8,  int32_t, (intptr_t buffer, intptr_t length), (buffer, length), 2, PLAIN, ReadCert) \
  X(HCardCert, HCardCert_Ordinal_9,  int32_t, (intptr_t der), (der), 1, PLAIN, WriteCert) \
  X(HCardCert, HCardCert_Ordinal_10, int32_t, (intptr_t bits, intptr_t publicExponent), (bits, publicExponent), 2, PLAIN, GenRSAKey) \
  X(HCardCert, HCardCert_Ordinal_11, int32_t, (intptr_t hashAlgorithm, intptr_t digest, intptr_t digestLength, intptr_t signature, intptr_t signatureLength), (hashAlgorithm, digest, digestLength, signature, signatureLength), 5, PLAIN, SignDigest) \
  X(HCardCert, HCardCert_Ordinal_12, int32_t, (intptr_t hashAlgorithm, intptr_t digest, intptr_t digestLength, intptr_t signature, intptr_t signatureLength), (hashAlgorithm, digest, digestLength, signature, signatureLength), 5, PLAIN, VerifyDigest) \
  X(HCardCert, HCardCert_Ordinal_13, int32_t, (intptr_t input, intptr_t inputLength, intptr_t output, intptr_t outputLength), (input, inputLength, output, outputLength), 4, PLAIN, RSAEncrypt) \
  X(HCardCert, HCardCert_Ordinal_14, int32_t, (intptr_t input, intptr_t inputLength, intptr_t output, intptr_t outputLength), (input, inputLength, output, outputLength), 4, PLAIN, RSADecrypt) \
  X(HCardCert, HCardCert_Ordinal_15, int32_t, (intptr_t buffer, intptr_t length), (buffer, length), 2, PLAIN, GetPubKey) \
  X(HCardCert, HCardCert_Ordinal_16, int32_t, (intptr_t hashAlgorithm, intptr_t data, intptr_t dataLength, intptr_t signature, intptr_t signatureLength), (hashAlgorithm, data, dataLength, signature, signatureLength), 5, PLAIN, SignData) \
  X(HCardCert, HCardCert_Ordinal_17, int32_t, (intptr_t envelope, intptr_t envelopeLength, intptr_t output, intptr_t outputLength), (envelope, envelopeLength, output, outputLength), 4, PLAIN, OpenEnvelope) \
  X(HCardCert, HCardCert_Ordinal_18, int32_t, (intptr_t capacity, intptr_t buffer), (capacity, buffer), 2, DEVICE_STATE, GetDevState) \
  X(HCardCert, HCardCert_Ordinal_19, int32_t, (intptr_t buffer, intptr_t length), (buffer, length), 2, PLAIN, GetRandom) \
  X(HCardCert, HCardCert_Ordinal_20, int32_t, (intptr_t digestInfo, intptr_t length, intptr_t signature, intptr_t signatureLength), (digestInfo, length, signature, signatureLength), 4, PLAIN, Sign)

// The USB reader driver behind which family-M keys sit. Its status results
// are 0 for success. deviceState: the device-state string. *responseLength:
// capacity in, bytes written (SW1 SW2 last) out.
#define QELT_MWUSBD_OPERATIONS(X) \
  X(MwUsbD, Mw_GetDevState, uint16_t, (char *deviceState), (deviceState), 1, OWN, GetDevState) \
  X(MwUsbD, mw_init,        uint16_t, (int32_t slotIndex, int32_t mode, uint32_t *readerHandle), (slotIndex, mode, readerHandle), 3, OWN, Open) \
  X(MwUsbD, mw_reset,       uint16_t, (uint32_t readerHandle, uint8_t *atr, uint32_t *atrLength), (readerHandle, atr, atrLength), 3, OWN, Reset) \
  X(MwUsbD, mw_protocol,    int32_t,  (uint32_t readerHandle, uint32_t commandLength, const uint8_t *command, uint32_t *responseLength, uint8_t *response), (readerHandle, commandLength, command, responseLength, response), 5, OWN, Transmit) \
  X(MwUsbD, mw_close,       int32_t,  (uint32_t readerHandle), (readerHandle), 1, OWN, Close)

// clang-format on

// The four card-certificate libraries.
#define QELT_CARD_OPERATIONS(X) \
  QELT_SCARDCERT_OPERATIONS(X)  \
  QELT_ZCARDCERT_OPERATIONS(X)  \
  QELT_MCARDCERT_OPERATIONS(X)  \
  QELT_HCARDCERT_OPERATIONS(X)

#define QELT_OUTSIDE_OPERATIONS(X) \
  QELT_CARD_OPERATIONS(X)          \
  QELT_MWUSBD_OPERATIONS(X)

// Helpers for the users of the rows.
#define QELT_UNPAREN(...) __VA_ARGS__

#endif
