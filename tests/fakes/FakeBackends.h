// Bodies shared by the fakes: log the call, then return what was scripted.
#ifndef QELT_FAKEBACKENDS_H
#define QELT_FAKEBACKENDS_H

#include <string.h>

#include "Backends.h"
#include "FakeControl.h"

#define FAKE_ARGS(...) \
  std::initializer_list<intptr_t> { __VA_ARGS__ }

// A plain operation: every argument logged as its slot value.
#define FAKE_BODY(name, ...)                                             \
  fake::BookkeepingScope bookkeeping_;                                   \
  fake::Outcome o = fake::Enter(#name, FAKE_ARGS(__VA_ARGS__), nullptr); \
  fake::Leave(o);                                                        \
  return static_cast<int32_t>(o.result)

namespace fakeimpl {

inline intptr_t P(const void *p) { return reinterpret_cast<intptr_t>(p); }

inline int32_t Connect(const char *function, const char *slotName) {
  fake::BookkeepingScope bookkeeping;
  fake::Call *call = nullptr;
  fake::Outcome o = fake::Enter(function, {P(slotName)}, &call);
  if (slotName != nullptr) call->text = slotName;
  fake::Leave(o);
  return static_cast<int32_t>(o.result);
}

inline int32_t Verify(const char *function, const uint8_t *pin, uint32_t length) {
  fake::BookkeepingScope bookkeeping;
  fake::Call *call = nullptr;
  fake::Outcome o = fake::Enter(function, {P(pin), static_cast<intptr_t>(length)}, &call);
  fake::Leave(o);
  return static_cast<int32_t>(o.result);
}

inline int32_t Change(const char *function, const uint8_t *oldPin, uint32_t oldLength,
                      const uint8_t *newPin, uint32_t newLength) {
  fake::BookkeepingScope bookkeeping;
  fake::Outcome o = fake::Enter(
      function,
      {P(oldPin), static_cast<intptr_t>(oldLength), P(newPin), static_cast<intptr_t>(newLength)},
      nullptr);
  fake::Leave(o);
  return static_cast<int32_t>(o.result);
}

// Device-state queries write the scripted characters when they succeed.
inline int32_t DevState(const char *function, intptr_t capacity, intptr_t buffer) {
  fake::BookkeepingScope bookkeeping;
  fake::Call *call = nullptr;
  fake::Outcome o = fake::Enter(function, {capacity, buffer}, &call);
  if (buffer != 0 && capacity > 0) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(buffer);
    call->bufferZeroed = true;
    for (intptr_t i = 0; i < capacity && i < 10; ++i) call->bufferZeroed &= p[i] == 0;
  }
  if (o.result != 0 && buffer != 0 && capacity > 0) {
    const std::string state = fake::DeviceState(function);
    const size_t n =
        static_cast<size_t>(capacity) < state.size() ? static_cast<size_t>(capacity) : state.size();
    memcpy(reinterpret_cast<char *>(buffer), state.data(), n);
  }
  fake::Leave(o);
  return static_cast<int32_t>(o.result);
}

}  // namespace fakeimpl

// Family S and Z share every body.
#define FAKE_SZ_BACKEND(P)                                                                         \
  int32_t QELT_CALL Init##P(const char *slotName) {                                                \
    return fakeimpl::Connect("Init" #P, slotName);                                                 \
  }                                                                                                \
  int32_t QELT_CALL Exit##P(void) { FAKE_BODY(Exit##P); }                                          \
  int32_t QELT_CALL P##InstallUserPin(intptr_t a, intptr_t b, intptr_t c, intptr_t d) {            \
    FAKE_BODY(P##InstallUserPin, a, b, c, d);                                                      \
  }                                                                                                \
  int32_t QELT_CALL P##VerifyUserPin(const uint8_t *pin, uint32_t n) {                             \
    return fakeimpl::Verify(#P "VerifyUserPin", pin, n);                                           \
  }                                                                                                \
  int32_t QELT_CALL P##ChangeUserPin(const uint8_t *o, uint32_t m, const uint8_t *n, uint32_t k) { \
    return fakeimpl::Change(#P "ChangeUserPin", o, m, n, k);                                       \
  }                                                                                                \
  int32_t QELT_CALL P##SetCertNo(intptr_t a) { FAKE_BODY(P##SetCertNo, a); }                       \
  int32_t QELT_CALL P##GetCertNo(intptr_t a) { FAKE_BODY(P##GetCertNo, a); }                       \
  int32_t QELT_CALL P##ReadCert(intptr_t a, intptr_t b) { FAKE_BODY(P##ReadCert, a, b); }          \
  int32_t QELT_CALL P##WriteCert(intptr_t a) { FAKE_BODY(P##WriteCert, a); }                       \
  int32_t QELT_CALL P##GenRSAKey(intptr_t a, intptr_t b) { FAKE_BODY(P##GenRSAKey, a, b); }        \
  int32_t QELT_CALL P##SignDigest(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e) {    \
    FAKE_BODY(P##SignDigest, a, b, c, d, e);                                                       \
  }                                                                                                \
  int32_t QELT_CALL P##VerifyDigest(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e) {  \
    FAKE_BODY(P##VerifyDigest, a, b, c, d, e);                                                     \
  }                                                                                                \
  int32_t QELT_CALL P##RSAEncrypt(intptr_t a, intptr_t b, intptr_t c, intptr_t d) {                \
    FAKE_BODY(P##RSAEncrypt, a, b, c, d);                                                          \
  }                                                                                                \
  int32_t QELT_CALL P##RSADecrypt(intptr_t a, intptr_t b, intptr_t c, intptr_t d) {                \
    FAKE_BODY(P##RSADecrypt, a, b, c, d);                                                          \
  }                                                                                                \
  int32_t QELT_CALL P##GetPubKey(intptr_t a, intptr_t b) { FAKE_BODY(P##GetPubKey, a, b); }        \
  int32_t QELT_CALL P##GetDevState(intptr_t a, intptr_t b) {                                       \
    return fakeimpl::DevState(#P "GetDevState", a, b);                                             \
  }                                                                                                \
  int32_t QELT_CALL P##GetRandom(intptr_t a, intptr_t b) { FAKE_BODY(P##GetRandom, a, b); }        \
  int32_t QELT_CALL P##Sign(intptr_t a, intptr_t b, intptr_t c, intptr_t d) {                      \
    FAKE_BODY(P##Sign, a, b, c, d);                                                                \
  }

#endif
