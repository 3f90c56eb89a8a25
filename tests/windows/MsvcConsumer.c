/* An application of the Microsoft toolchain's kind, linked with the release's
 * .lib files alone: no C runtime, no other import library. A whole session
 * on the bound key: PIN, key pair, signature, encryption, certificate, and
 * the family's own operations. The exit code says where it stopped: the
 * step's number, or 100 plus the key type when every step passed.
 * MSVC_CERTIFICATE names a file that defines `certificate`, a DER
 * certificate as a byte array. */
#include "QELTSCardCert.h"

#include MSVC_CERTIFICATE

/* wincompat.dll, declared as the binary interface gives it. */
__declspec(dllimport) void *__stdcall AfxGetModuleState(void);
__declspec(dllimport) void *__stdcall AfxSetModuleState(void *state);

static const uint8_t wrong_pin[] = {'0', '0', '0', '0', '0', '0'};
static const uint8_t user_pin[] = {'1', '2', '3', '4', '5', '6'};
static const uint8_t container[] = "QELT-M Container";
static uint8_t digest[32];
static uint8_t signature[512];
static uint8_t plain[] = "text for the key's own key pair";
static uint8_t cipher[512];
static uint8_t back[8192];
static int other_state;

static int same(const uint8_t *a, const uint8_t *b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) {
      return 0;
    }
  }
  return 1;
}

static int family_steps(int32_t type) {
  if (type == KEY_TYPE_MCARD) {
    uint8_t name[QELT_CONTAINER_NAME_LENGTH];
    if (QELT_GetContainerName(name) != 1 || !same(name, container, sizeof container)) {
      return 40;
    }
    return 0;
  }
  uint32_t number = 0;
  if (QELT_SCardGetCertNo((intptr_t)&number) != 1 || number != 2) {
    return 50;
  }
  uint32_t length = sizeof back;
  if (QELT_SCardGetPubKey((intptr_t)back, (intptr_t)&length) != 1 || length < 140 ||
      back[0] != 0x30) {
    return 51;
  }
  for (uint32_t i = 0; i < 32; ++i) {
    back[i] = 0;
  }
  if (QELT_SCardGetRandom((intptr_t)back, 32) != 1 || same(back, digest, 32)) {
    return 52;
  }
  return 0;
}

static int session(void) {
  if (QELT_InitSCard() != 1) {
    return 1;
  }
  int32_t type = QELT_GetKeyType();
  if (type != KEY_TYPE_MCARD && type != KEY_TYPE_SCARD) {
    return 2;
  }
  void *initial = AfxGetModuleState();
  if (initial == 0 || AfxSetModuleState(&other_state) != initial ||
      AfxGetModuleState() != &other_state || AfxSetModuleState(initial) != &other_state) {
    return 3;
  }

  uint8_t tries = 0;
  if (QELT_SCardVerifyUserPin(wrong_pin, sizeof wrong_pin) != 0 || QELT_GetPinTimes(&tries) != 1 ||
      tries != 2) {
    return 10;
  }
  if (QELT_SCardVerifyUserPin(user_pin, sizeof user_pin) != 1) {
    return 11;
  }

  if (QELT_SCardSetCertNo(2) != 1 || QELT_SCardGenRSAKey(1024, 0) != 1) {
    return 20;
  }
  for (uint32_t i = 0; i < sizeof digest; ++i) {
    digest[i] = (uint8_t)(i * 7 + 1);
  }
  uint32_t signature_length = sizeof signature;
  if (QELT_SCardSignDigest(2, (intptr_t)digest, sizeof digest, (intptr_t)signature,
                           (intptr_t)&signature_length) != 1 ||
      signature_length != 128) {
    return 21;
  }
  if (QELT_SCardVerifyDigest(2, (intptr_t)digest, sizeof digest, (intptr_t)signature,
                             signature_length) != 1) {
    return 22;
  }
  digest[0] ^= 1;
  if (QELT_SCardVerifyDigest(2, (intptr_t)digest, sizeof digest, (intptr_t)signature,
                             signature_length) != 0) {
    return 23;
  }
  uint32_t cipher_length = sizeof cipher;
  if (QELT_SCardRSAEncrypt((intptr_t)plain, sizeof plain, (intptr_t)cipher,
                           (intptr_t)&cipher_length) != 1 ||
      cipher_length != 128) {
    return 24;
  }
  uint32_t back_length = sizeof back;
  if (QELT_SCardRSADecrypt((intptr_t)cipher, cipher_length, (intptr_t)back,
                           (intptr_t)&back_length) != 1 ||
      back_length != sizeof plain || !same(back, plain, sizeof plain)) {
    return 25;
  }

  if (QELT_SCardWriteCert((intptr_t)certificate) != 1) {
    return 30;
  }
  back_length = sizeof back;
  if (QELT_SCardReadCert((intptr_t)back, (intptr_t)&back_length) != 1 ||
      back_length != sizeof certificate || !same(back, certificate, sizeof certificate)) {
    return 31;
  }

  int step = family_steps(type);
  if (step != 0) {
    return step;
  }
  if (QELT_ExitSCard() != 1) {
    return 60;
  }
  return 100 + type;
}

/* The process's entry point: no C runtime to call main. */
int __stdcall start(void *peb) {
  (void)peb;
  return session();
}
