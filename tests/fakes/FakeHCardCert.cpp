#include "FakeBackends.h"

using S = intptr_t;

extern "C" {
int32_t QELT_CALL HCardCert_Ordinal_1(const char *slotName) {
  return fakeimpl::Connect("HCardCert_Ordinal_1", slotName);
}
int32_t QELT_CALL HCardCert_Ordinal_2(void) { FAKE_BODY(HCardCert_Ordinal_2); }
int32_t QELT_CALL HCardCert_Ordinal_3(S a, S b, S c, S d) {
  FAKE_BODY(HCardCert_Ordinal_3, a, b, c, d);
}
int32_t QELT_CALL HCardCert_Ordinal_4(const uint8_t *pin, uint32_t n) {
  return fakeimpl::Verify("HCardCert_Ordinal_4", pin, n);
}
int32_t QELT_CALL HCardCert_Ordinal_5(const uint8_t *o, uint32_t m, const uint8_t *n, uint32_t k) {
  return fakeimpl::Change("HCardCert_Ordinal_5", o, m, n, k);
}
int32_t QELT_CALL HCardCert_Ordinal_6(S a) { FAKE_BODY(HCardCert_Ordinal_6, a); }
int32_t QELT_CALL HCardCert_Ordinal_7(S a) { FAKE_BODY(HCardCert_Ordinal_7, a); }
int32_t QELT_CALL HCardCert_Ordinal_8(S a, S b) { FAKE_BODY(HCardCert_Ordinal_8, a, b); }
int32_t QELT_CALL HCardCert_Ordinal_9(S a) { FAKE_BODY(HCardCert_Ordinal_9, a); }
int32_t QELT_CALL HCardCert_Ordinal_10(S a, S b) { FAKE_BODY(HCardCert_Ordinal_10, a, b); }
int32_t QELT_CALL HCardCert_Ordinal_11(S a, S b, S c, S d, S e) {
  FAKE_BODY(HCardCert_Ordinal_11, a, b, c, d, e);
}
int32_t QELT_CALL HCardCert_Ordinal_12(S a, S b, S c, S d, S e) {
  FAKE_BODY(HCardCert_Ordinal_12, a, b, c, d, e);
}
int32_t QELT_CALL HCardCert_Ordinal_13(S a, S b, S c, S d) {
  FAKE_BODY(HCardCert_Ordinal_13, a, b, c, d);
}
int32_t QELT_CALL HCardCert_Ordinal_14(S a, S b, S c, S d) {
  FAKE_BODY(HCardCert_Ordinal_14, a, b, c, d);
}
int32_t QELT_CALL HCardCert_Ordinal_15(S a, S b) { FAKE_BODY(HCardCert_Ordinal_15, a, b); }
int32_t QELT_CALL HCardCert_Ordinal_16(S a, S b, S c, S d, S e) {
  FAKE_BODY(HCardCert_Ordinal_16, a, b, c, d, e);
}
int32_t QELT_CALL HCardCert_Ordinal_17(S a, S b, S c, S d) {
  FAKE_BODY(HCardCert_Ordinal_17, a, b, c, d);
}
int32_t QELT_CALL HCardCert_Ordinal_18(S a, S b) {
  return fakeimpl::DevState("HCardCert_Ordinal_18", a, b);
}
int32_t QELT_CALL HCardCert_Ordinal_19(S a, S b) { FAKE_BODY(HCardCert_Ordinal_19, a, b); }
int32_t QELT_CALL HCardCert_Ordinal_20(S a, S b, S c, S d) {
  FAKE_BODY(HCardCert_Ordinal_20, a, b, c, d);
}
}
