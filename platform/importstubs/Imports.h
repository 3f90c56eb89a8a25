// Every function the library imports, listed by the outside library that
// exports it. QELT_IMPORTS_<library>(X) calls X(name) once per function.
// The import stubs the library links against are made from this list.
#ifndef QELT_IMPORTS_H
#define QELT_IMPORTS_H

// Family S and, with ZCard in place of SCard, family Z.
#define QELT_IMPORTS_SZ(X, P) \
  X(Init##P)                  \
  X(Exit##P)                  \
  X(P##InstallUserPin)        \
  X(P##VerifyUserPin)         \
  X(P##ChangeUserPin)         \
  X(P##SetCertNo)             \
  X(P##GetCertNo)             \
  X(P##ReadCert)              \
  X(P##WriteCert)             \
  X(P##GenRSAKey)             \
  X(P##SignDigest)            \
  X(P##VerifyDigest)          \
  X(P##RSAEncrypt)            \
  X(P##RSADecrypt)            \
  X(P##GetPubKey)             \
  X(P##GetDevState)           \
  X(P##GetRandom)             \
  X(P##Sign)

#define QELT_IMPORTS_SCardCert(X) QELT_IMPORTS_SZ(X, SCard)
#define QELT_IMPORTS_ZCardCert(X) QELT_IMPORTS_SZ(X, ZCard)

#define QELT_IMPORTS_MCardCert(X) \
  X(InitMCard)                    \
  X(ExitMCard)                    \
  X(MCardInstallUserPin)          \
  X(MCardSetCertNo)               \
  X(MCardReadCert)                \
  X(MCardWriteCert)               \
  X(MCardGenRSAKey)               \
  X(MCardSignDigest)              \
  X(MCardVerifyDigest)            \
  X(MCardRSAEncrypt)              \
  X(MCardRSADecrypt)              \
  X(MCardSign)                    \
  X(MCardBlankEKey)               \
  X(MCardFormatEKey)

// Ordinal n is HCardCert_Ordinal_<n>; on Windows it is imported by ordinal.
#define QELT_IMPORTS_HCardCert(X) \
  X(HCardCert_Ordinal_1)          \
  X(HCardCert_Ordinal_2)          \
  X(HCardCert_Ordinal_3)          \
  X(HCardCert_Ordinal_4)          \
  X(HCardCert_Ordinal_5)          \
  X(HCardCert_Ordinal_6)          \
  X(HCardCert_Ordinal_7)          \
  X(HCardCert_Ordinal_8)          \
  X(HCardCert_Ordinal_9)          \
  X(HCardCert_Ordinal_10)         \
  X(HCardCert_Ordinal_11)         \
  X(HCardCert_Ordinal_12)         \
  X(HCardCert_Ordinal_13)         \
  X(HCardCert_Ordinal_14)         \
  X(HCardCert_Ordinal_15)         \
  X(HCardCert_Ordinal_16)         \
  X(HCardCert_Ordinal_17)         \
  X(HCardCert_Ordinal_18)         \
  X(HCardCert_Ordinal_19)         \
  X(HCardCert_Ordinal_20)

#define QELT_IMPORTS_MwUsbD(X) \
  X(Mw_GetDevState)            \
  X(mw_init)                   \
  X(mw_reset)                  \
  X(mw_protocol)               \
  X(mw_close)

#endif
