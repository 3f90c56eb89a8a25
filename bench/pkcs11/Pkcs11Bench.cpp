// Two figures in one run, in alternating order, as ratios:
//  1. a SHA-256 signature through the module (C_SignInit, C_Sign) against
//     the same signature through the library's export (SHA-256, then
//     QELT_SCardSignDigest), on one simulated key;
//  2. the module's C_GetSessionInfo against what p11-kit's proxy adds to
//     the same call over SoftHSM2 (proxy over SoftHSM2 minus SoftHSM2).
// Usage: pkcs11_bench MODULE PROXY SOFTHSM2 [ROUNDS]; run.sh sets up the
// simulated key and the SoftHSM2 token.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "QELTSCardCert.h"

namespace {

using Clock = std::chrono::steady_clock;

CK_FUNCTION_LIST_PTR Load(const char *path) {
  void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    exit(1);
  }
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR list = nullptr;
  if (get == nullptr || get(&list) != CKR_OK) exit(1);
  return list;
}

void Check(CK_RV rv, const char *what) {
  if (rv != CKR_OK) {
    fprintf(stderr, "%s: 0x%lx\n", what, rv);
    exit(1);
  }
}

// Nanoseconds per call of body, over n calls.
double Time(int n, const std::function<void()> &body) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) body();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A session on the first slot whose token has the label (any when empty).
CK_SESSION_HANDLE OpenOn(CK_FUNCTION_LIST_PTR p11, const char *label) {
  CK_ULONG count = 16;
  CK_SLOT_ID slots[16];
  Check(p11->C_GetSlotList(CK_TRUE, slots, &count), "C_GetSlotList");
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_TOKEN_INFO info;
    if (p11->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
    if (label[0] != '\0' && strncmp(reinterpret_cast<char *>(info.label), label, strlen(label)))
      continue;
    CK_SESSION_HANDLE h = 0;
    Check(p11->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &h), "C_OpenSession");
    return h;
  }
  fprintf(stderr, "no token %s\n", label);
  exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s MODULE PROXY SOFTHSM2 [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 4 ? atoi(argv[4]) : 20;
  CK_FUNCTION_LIST_PTR module = Load(argv[1]);
  Check(module->C_Initialize(nullptr), "C_Initialize");
  const CK_SESSION_HANDLE session = OpenOn(module, "");
  CK_UTF8CHAR pin[] = "123456";
  Check(module->C_Login(session, CKU_USER, pin, 6), "C_Login");
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_BYTE id = 1;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, &id, 1}};
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG found = 0;
  Check(module->C_FindObjectsInit(session, tmpl, 2), "C_FindObjectsInit");
  Check(module->C_FindObjects(session, &key, 1, &found), "C_FindObjects");
  module->C_FindObjectsFinal(session);
  if (found != 1) {
    fprintf(stderr, "no key pair in certificate number 1\n");
    return 1;
  }

  std::string message = "a message to sign, the same each time";
  std::vector<uint8_t> signature(512);
  auto viaModule = [&] {
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_ULONG length = signature.size();
    Check(module->C_SignInit(session, &m, key), "C_SignInit");
    Check(module->C_Sign(session, reinterpret_cast<CK_BYTE_PTR>(message.data()), message.size(),
                         signature.data(), &length),
          "C_Sign");
  };
  // The same connection the module made; the library's caller selects the
  // number once and hashes as the module does.
  QELT_SCardSetCertNo(1);
  auto viaExport = [&] {
    unsigned char digest[32];
    EVP_Digest(message.data(), message.size(), digest, nullptr, EVP_sha256(), nullptr);
    uint32_t length = static_cast<uint32_t>(signature.size());
    if (QELT_SCardSignDigest(2, reinterpret_cast<intptr_t>(digest), 32,
                             reinterpret_cast<intptr_t>(signature.data()),
                             reinterpret_cast<intptr_t>(&length)) == 0) {
      fprintf(stderr, "QELT_SCardSignDigest failed\n");
      exit(1);
    }
  };
  // The module selects the certificate number before every operation; a
  // caller of the export that does the same.
  auto viaExportSelecting = [&] {
    QELT_SCardSetCertNo(1);
    viaExport();
  };
  std::vector<double> ratios, selectingRatios, moduleNs, exportNs, selectingNs;
  for (int r = 0; r < rounds; ++r) {
    double a, b, c;
    if (r % 2 == 0) {
      a = Time(10, viaModule);
      b = Time(10, viaExport);
      c = Time(10, viaExportSelecting);
    } else {
      c = Time(10, viaExportSelecting);
      b = Time(10, viaExport);
      a = Time(10, viaModule);
    }
    moduleNs.push_back(a);
    exportNs.push_back(b);
    selectingNs.push_back(c);
    ratios.push_back(a / b);
    selectingRatios.push_back(a / c);
  }
  printf(
      "signature (SHA-256, RSA 2048), median of %d alternating rounds:\n"
      "  module %.0f us, export %.0f us: ratio %.3f\n"
      "  export with the certificate number selected each time %.0f us: ratio %.3f\n",
      rounds, Median(moduleNs) / 1000, Median(exportNs) / 1000, Median(ratios),
      Median(selectingNs) / 1000, Median(selectingRatios));
  printf(
      "FIGURE|C_Sign through the module against SHA-256 and QELT_SCardSignDigest|%.3f|at most "
      "1.05|%s\n",
      Median(ratios), Median(ratios) <= 1.05 ? "yes" : "no");
  printf(
      "FIGURE|the same against the export with the certificate number selected each time|%.3f|"
      "-|-\n",
      Median(selectingRatios));

  // The cheap call.
  CK_FUNCTION_LIST_PTR proxy = Load(argv[2]);
  CK_FUNCTION_LIST_PTR softhsm = Load(argv[3]);
  Check(proxy->C_Initialize(nullptr), "proxy C_Initialize");
  // The proxy has loaded the same SoftHSM2 in this process.
  const CK_RV softInit = softhsm->C_Initialize(nullptr);
  if (softInit != CKR_CRYPTOKI_ALREADY_INITIALIZED) Check(softInit, "softhsm C_Initialize");
  const CK_SESSION_HANDLE viaProxy = OpenOn(proxy, "bench");
  const CK_SESSION_HANDLE direct = OpenOn(softhsm, "bench");
  CK_SESSION_INFO info;
  const int n = 200000;
  std::vector<double> own, added;
  for (int r = 0; r < rounds; ++r) {
    double m, p, s;
    if (r % 2 == 0) {
      m = Time(n, [&] { module->C_GetSessionInfo(session, &info); });
      p = Time(n, [&] { proxy->C_GetSessionInfo(viaProxy, &info); });
      s = Time(n, [&] { softhsm->C_GetSessionInfo(direct, &info); });
    } else {
      s = Time(n, [&] { softhsm->C_GetSessionInfo(direct, &info); });
      p = Time(n, [&] { proxy->C_GetSessionInfo(viaProxy, &info); });
      m = Time(n, [&] { module->C_GetSessionInfo(session, &info); });
    }
    own.push_back(m);
    added.push_back(p - s);
  }
  printf(
      "C_GetSessionInfo: module %.1f ns, p11-kit proxy adds %.1f ns over SoftHSM2, "
      "ratio %.2f\n",
      Median(own), Median(added), Median(own) / Median(added));
  printf(
      "FIGURE|the module's C_GetSessionInfo against what p11-kit's proxy adds over SoftHSM2|%.2f "
      "(%.1f ns against %.1f ns)|-|-\n",
      Median(own) / Median(added), Median(own), Median(added));
  proxy->C_Finalize(nullptr);
  module->C_Finalize(nullptr);
  return 0;
}
