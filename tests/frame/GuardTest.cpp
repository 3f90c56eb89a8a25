// The module-state guard on every export, on every path, and the backends'
// last-error code reaching the caller.
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ExportTable.h"
#include "FakeFixture.h"

namespace {

// A type of its own instead of a bare int32_t, so that the stream operator below can name the key
// type in test output.
struct Family {
  int32_t keyType;
};
std::ostream &operator<<(std::ostream &os, Family f) { return os << "key type " << f.keyType; }

class GuardTest : public FakeFixture, public ::testing::WithParamInterface<Family> {
 protected:
  void SetUp() override {
    FakeFixture::SetUp();
    // With KEY_TYPE_NONE nothing is bound, so the same tests also cover the exports' unbound
    // paths.
    if (GetParam().keyType != KEY_TYPE_NONE) Bind(GetParam().keyType);
  }

  // Calls every export once, in an order that ends with a release and a new
  // detection; checks the caller's state after each.
  std::set<void *> CallEveryExport() {
    std::set<void *> seen;
    auto check = [&](const char *name) {
      EXPECT_EQ(AfxGetModuleState(), &callerState_) << name << " left the caller's state changed";
      // Gathers the module states before the log is cleared. Clearing after each export keeps the
      // records to that export's calls, while the set carries the states on.
      for (const fake::Call &call : fake::Calls()) seen.insert(call.moduleState);
      fake::ClearCalls();
    };
    for (const exports::Routed &r : exports::kRouted) {
      r.invoke(exports::kSlots);
      check(r.name);
    }
    for (const exports::Own &own : exports::kOwn) {
      own.invoke();
      check(own.name);
    }
    return seen;
  }
};

TEST_P(GuardTest, LibraryStateIsCurrentInsideEveryBackendCallAndCallersStateAfter) {
  const std::set<void *> seen = CallEveryExport();
  // Detection is reached even when unbound, so the set holds one state here too, not none.
  if (GetParam().keyType == KEY_TYPE_NONE) {
    // Unbound, only detection calls out.
    EXPECT_EQ(seen.size(), 1u);
  }
  // An ASSERT, because begin() of an empty set must not be dereferenced below.
  ASSERT_EQ(seen.size(), 1u) << "backends saw more than one module state";
  EXPECT_NE(*seen.begin(), &callerState_);
  EXPECT_NE(*seen.begin(), nullptr);
}

TEST_P(GuardTest, EarlyReturnPathsRestoreTheCallersState) {
  // Return values are ignored in this test; what counts is that calls with odd lengths or null
  // pointers leave the caller's state current.
  const uint8_t pin[] = {'1', '2', '3', '4', '5', '6', '7'};
  QELT_SCardVerifyUserPin(pin, 7);
  QELT_SCardVerifyUserPin(nullptr, 4);
  QELT_SCardChangeUserPin(pin, 1, pin, 4);
  QELT_SCardChangeUserPin(pin, 4, pin, 9);
  QELT_GetPinTimes(nullptr);
  QELT_GetContainerName(nullptr);
  EXPECT_EQ(AfxGetModuleState(), &callerState_);
}

TEST_P(GuardTest, EachThreadGetsItsOwnStateBack) {
  std::set<void *> inside;
  void *after = nullptr;
  // Only its address matters: it serves as a module state that differs from the main thread's.
  int otherCallerState = 0;
  std::thread worker([&] {
    AfxSetModuleState(&otherCallerState);
    for (const exports::Routed &r : exports::kRouted) r.invoke(exports::kSlots);
    after = AfxGetModuleState();
    // Drops the pointer to the test's local variable before the thread ends.
    AfxSetModuleState(nullptr);
  });
  worker.join();
  EXPECT_EQ(after, &otherCallerState);
  EXPECT_EQ(AfxGetModuleState(), &callerState_);
  // Read after the join, so the worker is no longer adding to the log.
  for (const fake::Call &call : fake::Calls()) inside.insert(call.moduleState);
  // The check on backend calls is limited to bound key types; for the unbound case only the
  // restored states above count.
  if (GetParam().keyType != KEY_TYPE_NONE) {
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_NE(*inside.begin(), &otherCallerState);
  }
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, GuardTest,
                         ::testing::Values(Family{KEY_TYPE_NONE}, Family{KEY_TYPE_MCARD},
                                           Family{KEY_TYPE_SCARD}, Family{KEY_TYPE_ZCARD},
                                           Family{KEY_TYPE_HCARD}),
                         [](const ::testing::TestParamInfo<Family> &p) {
                           // The key type indexes the string, so the letters must follow the
                           // numeric order of the KEY_TYPE values. Each type needs a different
                           // letter, since googletest requires unique test names.
                           return std::string(1, "NMSZH"[p.param.keyType]);
                         });

class LastErrorTest : public FakeFixture {};

TEST_F(LastErrorTest, PinAndReleaseCodesOfTheBackendsReachTheCaller) {
  // Pairs an export with the backend function expected to serve it for that key type. The same
  // export can end in different backends: QELT_ExitSCard reaches ExitSCard for one type and
  // mw_close for another.
  struct Case {
    int32_t keyType;
    const char *backend;
    int32_t (*call)();
  };
  const Case cases[] = {
      {KEY_TYPE_SCARD, "SCardVerifyUserPin",
       [] { return QELT_SCardVerifyUserPin(exports::kPin, 4); }},
      {KEY_TYPE_ZCARD, "ZCardChangeUserPin",
       [] { return QELT_SCardChangeUserPin(exports::kPin, 4, exports::kPin, 4); }},
      {KEY_TYPE_HCARD, "HCardCert_Ordinal_3", [] { return QELT_SCardInstallUserPin(1, 2, 3, 4); }},
      {KEY_TYPE_MCARD, "MCardInstallUserPin", [] { return QELT_SCardInstallUserPin(1, 2, 3, 4); }},
      {KEY_TYPE_SCARD, "ExitSCard", [] { return QELT_ExitSCard(); }},
      {KEY_TYPE_MCARD, "mw_close", [] { return QELT_ExitSCard(); }},
  };
  uint32_t code = 0xA0000001u;
  for (const Case &c : cases) {
    Bind(c.keyType);
    // Each case gets a fresh code, the first being 0xA0000002, so a code left from the previous
    // case cannot satisfy the check.
    ++code;
    fake::SetDefault(c.backend, fake::Outcome{0, true, code});
    // Cleared after binding, so the expected value can only come from the call that follows.
    SetLastError(0);
    c.call();
    EXPECT_EQ(GetLastError(), code) << c.backend;
  }
}

}  // namespace
