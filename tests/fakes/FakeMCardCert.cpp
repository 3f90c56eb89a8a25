#include "FakeBackends.h"

using S = intptr_t;
using H = uint32_t;

extern "C" {
uint32_t QELT_CALL InitMCard(H reader) {
  fake::BookkeepingScope bookkeeping;
  fake::Outcome o = fake::Enter("InitMCard", {static_cast<intptr_t>(reader)}, nullptr);
  fake::Leave(o);
  return static_cast<uint32_t>(o.result);
}
int32_t QELT_CALL ExitMCard(H h) { FAKE_BODY(ExitMCard, h); }
int32_t QELT_CALL MCardInstallUserPin(H h, S a, S b, S c, S d) {
  FAKE_BODY(MCardInstallUserPin, h, a, b, c, d);
}
int32_t QELT_CALL MCardSetCertNo(H h, S a) { FAKE_BODY(MCardSetCertNo, h, a); }
int32_t QELT_CALL MCardReadCert(H h, S a, S b) { FAKE_BODY(MCardReadCert, h, a, b); }
int32_t QELT_CALL MCardWriteCert(H h, S a) { FAKE_BODY(MCardWriteCert, h, a); }
int32_t QELT_CALL MCardGenRSAKey(H h, S a, S b) { FAKE_BODY(MCardGenRSAKey, h, a, b); }
int32_t QELT_CALL MCardSignDigest(H h, S a, S b, S c, S d, S e) {
  FAKE_BODY(MCardSignDigest, h, a, b, c, d, e);
}
int32_t QELT_CALL MCardVerifyDigest(H h, S a, S b, S c, S d, S e) {
  FAKE_BODY(MCardVerifyDigest, h, a, b, c, d, e);
}
int32_t QELT_CALL MCardRSAEncrypt(H h, S a, S b, S c, S d) {
  FAKE_BODY(MCardRSAEncrypt, h, a, b, c, d);
}
int32_t QELT_CALL MCardRSADecrypt(H h, S a, S b, S c, S d) {
  FAKE_BODY(MCardRSADecrypt, h, a, b, c, d);
}
int32_t QELT_CALL MCardSign(H h, S a, S b, S c, S d) { FAKE_BODY(MCardSign, h, a, b, c, d); }
int32_t QELT_CALL MCardBlankEKey(H h, S a, S b) { FAKE_BODY(MCardBlankEKey, h, a, b); }
int32_t QELT_CALL MCardFormatEKey(H h, S a, S b, S c, S d, S e, S f, S g) {
  FAKE_BODY(MCardFormatEKey, h, a, b, c, d, e, f, g);
}
}
