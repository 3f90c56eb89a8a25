// The family-H backend library: software tokens in the key bay, called by
// ordinal (on Linux, HCardCert_Ordinal_<n>).
#include "Backends.h"
#include "TokenBackend.h"

namespace {

qsim::TokenBackend &Backend() noexcept {
  static qsim::TokenBackend backend(qsim::Family::H);
  return backend;
}

}  // namespace

extern "C" {

int32_t QELT_CALL HCardCert_Ordinal_1(const char *slotName) { return Backend().Connect(slotName); }
int32_t QELT_CALL HCardCert_Ordinal_2(void) { return Backend().Disconnect(); }
int32_t QELT_CALL HCardCert_Ordinal_3(intptr_t a, intptr_t b, intptr_t c, intptr_t d) {
  return Backend().InstallUserPin(a, b, c, d);
}
int32_t QELT_CALL HCardCert_Ordinal_4(const uint8_t *pin, uint32_t length) {
  return Backend().VerifyUserPin(pin, length);
}
int32_t QELT_CALL HCardCert_Ordinal_5(const uint8_t *oldPin, uint32_t oldLength,
                                      const uint8_t *newPin, uint32_t newLength) {
  return Backend().ChangeUserPin(oldPin, oldLength, newPin, newLength);
}
int32_t QELT_CALL HCardCert_Ordinal_6(intptr_t a) { return Backend().SetCertNo(a); }
int32_t QELT_CALL HCardCert_Ordinal_7(intptr_t a) { return Backend().GetCertNo(a); }
int32_t QELT_CALL HCardCert_Ordinal_8(intptr_t a, intptr_t b) { return Backend().ReadCert(a, b); }
int32_t QELT_CALL HCardCert_Ordinal_9(intptr_t a) { return Backend().WriteCert(a); }
int32_t QELT_CALL HCardCert_Ordinal_10(intptr_t a, intptr_t b) { return Backend().GenRSAKey(a, b); }
int32_t QELT_CALL HCardCert_Ordinal_11(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e) {
  return Backend().SignDigest(a, b, c, d, e);
}
int32_t QELT_CALL HCardCert_Ordinal_12(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e) {
  return Backend().VerifyDigest(a, b, c, d, e);
}
int32_t QELT_CALL HCardCert_Ordinal_13(intptr_t a, intptr_t b, intptr_t c, intptr_t d) {
  return Backend().RSAEncrypt(a, b, c, d);
}
int32_t QELT_CALL HCardCert_Ordinal_14(intptr_t a, intptr_t b, intptr_t c, intptr_t d) {
  return Backend().RSADecrypt(a, b, c, d);
}
int32_t QELT_CALL HCardCert_Ordinal_15(intptr_t a, intptr_t b) { return Backend().GetPubKey(a, b); }
int32_t QELT_CALL HCardCert_Ordinal_16(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e) {
  return Backend().SignData(a, b, c, d, e);
}
int32_t QELT_CALL HCardCert_Ordinal_17(intptr_t a, intptr_t b, intptr_t c, intptr_t d) {
  return Backend().OpenEnvelope(a, b, c, d);
}
int32_t QELT_CALL HCardCert_Ordinal_18(intptr_t a, intptr_t b) {
  return Backend().GetDevState(a, b);
}
int32_t QELT_CALL HCardCert_Ordinal_19(intptr_t a, intptr_t b) { return Backend().GetRandom(a, b); }
int32_t QELT_CALL HCardCert_Ordinal_20(intptr_t a, intptr_t b, intptr_t c, intptr_t d) {
  return Backend().Sign(a, b, c, d);
}

}  // extern "C"
