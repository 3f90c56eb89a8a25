// The shipped library with the simulated DLLs, as an application on Windows
// gets them: every routed export hands the backend's last-error code to the
// caller, exports that a family lacks set none, and the caller's module
// state is back after every call, failing ones included.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "Bay.h"
#include "ExportTable.h"
#include "wincompat.h"

namespace {

namespace fs = std::filesystem;

constexpr DWORD kUntouched = 0x20EEEE01;  // a code no backend sets
constexpr DWORD kKeyRemoved = 0x80100069;
constexpr DWORD kPinNotVerified = 0x6982;
constexpr DWORD kInvalidParameter = 87;

std::string ModulePath(const char *name) {
  HMODULE module = GetModuleHandleA(name);
  char path[MAX_PATH] = {0};
  if (module != nullptr) GetModuleFileNameA(module, path, sizeof path);
  return path;
}

struct Family {
  int32_t keyType;
  qsim::Family family;
};
std::ostream &operator<<(std::ostream &os, Family f) { return os << "key type " << f.keyType; }

class ShippedGuarantees : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    dir_ = fs::path(temp) / ("qelt-guarantees-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(GetParam().keyType));
    fs::remove_all(dir_);
    _putenv_s("QELT_SIM_HOME", dir_.string().c_str());
    qsim::Bay bay(dir_);
    bay.Unplug(1);
    bay.Plug(GetParam().family, 1);
    previous_ = AfxSetModuleState(&callerState_);
    ASSERT_EQ(QELT_InitSCard(), 1);
    ASSERT_EQ(QELT_GetKeyType(), GetParam().keyType);
  }
  void TearDown() override {
    QELT_ExitSCard();
    AfxSetModuleState(previous_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Calls one export with the last-error code set to kUntouched; checks the
  // caller's state after it and gives the code the caller then reads.
  template <typename Call>
  DWORD LastErrorOf(const char *name, Call call) {
    SetLastError(kUntouched);
    call();
    const DWORD code = GetLastError();
    EXPECT_EQ(AfxGetModuleState(), &callerState_) << name << " left the caller's state changed";
    return code;
  }

  fs::path dir_;
  int callerState_ = 0;
  void *previous_ = nullptr;
};

TEST(ShippedSet, TheSimulatedDllsAreTheOnesLoaded) {
  // The fakes have the same names: these must come from the shipped set.
  const std::string library = ModulePath("QELTSCardCert.dll");
  ASSERT_FALSE(library.empty());
  const std::string dir = library.substr(0, library.find_last_of('\\'));
  for (const char *name : {"SCardCert.dll", "ZCardCert.dll", "MCardCert.dll", "HCardCert.dll",
                           "MwUsbD.dll", "wincompat.dll"}) {
    const std::string path = ModulePath(name);
    EXPECT_EQ(path.substr(0, path.find_last_of('\\')), dir) << name << " came from " << path;
  }
  EXPECT_EQ(GetModuleHandleA("fakecontrol.dll"), nullptr);
}

TEST_P(ShippedGuarantees, EveryRoutedExportHandsOnTheBackendsCodeOfAPulledKey) {
  // Pulled after binding, and called with null arguments: S, Z and H look
  // for their key first and refuse with "removed"; MCardCert checks its
  // arguments before the card and refuses them.
  qsim::Bay(dir_).Unplug(1);
  const bool mcard = GetParam().keyType == KEY_TYPE_MCARD;
  for (const exports::Routed &r : exports::kRouted) {
    const bool offered = exports::BackendOf(r, GetParam().keyType) != nullptr;
    intptr_t slots[7] = {0, 0, 0, 0, 0, 0, 0};
    DWORD want = mcard ? kInvalidParameter : kKeyRemoved;
    if (std::string(r.name) == "QELT_SCardGetDevState") {
      // Reads the bay, not the key: a negative capacity is what it refuses.
      slots[0] = -1;
      want = kInvalidParameter;
    }
    const DWORD code = LastErrorOf(r.name, [&] { r.invoke(slots); });
    EXPECT_EQ(code, offered ? want : kUntouched) << r.name << (offered ? "" : " (not offered)");
  }
  if (GetParam().keyType != KEY_TYPE_MCARD) {
    // The PIN exports of S, Z and H are the backend's too.
    const uint8_t pin[] = {'1', '2', '3', '4', '5', '6'};
    EXPECT_EQ(LastErrorOf("QELT_SCardVerifyUserPin", [&] { QELT_SCardVerifyUserPin(pin, 6); }),
              kKeyRemoved);
    EXPECT_EQ(
        LastErrorOf("QELT_SCardChangeUserPin", [&] { QELT_SCardChangeUserPin(pin, 6, pin, 6); }),
        kKeyRemoved);
  }
}

TEST_P(ShippedGuarantees, ASignatureWithoutThePinGivesTheBackendsOwnCode) {
  uint8_t digest[32] = {1};
  uint8_t signature[512];
  uint32_t length = sizeof signature;
  int32_t result = -1;
  const DWORD code = LastErrorOf("QELT_SCardSignDigest", [&] {
    result = QELT_SCardSignDigest(2, reinterpret_cast<intptr_t>(digest), sizeof digest,
                                  reinterpret_cast<intptr_t>(signature),
                                  reinterpret_cast<intptr_t>(&length));
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(code, kPinNotVerified);
  // And the library's own early returns leave the caller's state too.
  LastErrorOf("QELT_SCardVerifyUserPin", [] { QELT_SCardVerifyUserPin(nullptr, 9); });
  LastErrorOf("QELT_GetContainerName", [] { QELT_GetContainerName(nullptr); });
}

INSTANTIATE_TEST_SUITE_P(Families, ShippedGuarantees,
                         ::testing::Values(Family{KEY_TYPE_MCARD, qsim::Family::M},
                                           Family{KEY_TYPE_SCARD, qsim::Family::S},
                                           Family{KEY_TYPE_ZCARD, qsim::Family::Z},
                                           Family{KEY_TYPE_HCARD, qsim::Family::H}),
                         [](const ::testing::TestParamInfo<Family> &p) {
                           return std::string(1, "NMSZH"[p.param.keyType]);
                         });

}  // namespace
