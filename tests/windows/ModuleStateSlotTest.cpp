// wincompat.dll's per-thread module state, loaded at run time so that the
// TLS slot it takes can be one of the 64 in the thread's environment block
// or one of the expansion array beyond them: in both, each thread has its
// own state, a thread that never set one gets the default, and neither
// function touches the thread's last-error code.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>
#include <vector>

namespace {

using GetState = void *(__stdcall *)(void);
using SetState = void *(__stdcall *)(void *);

struct Case {
  const char *where;
  bool fillTheBlock;  // every slot below 64 taken before the DLL loads
};

class ModuleStateSlotTest : public testing::TestWithParam<Case> {};

TEST_P(ModuleStateSlotTest, PerThreadDefaultAndLastErrorUntouched) {
  std::vector<DWORD> taken;
  if (GetParam().fillTheBlock) {
    for (DWORD slot = TlsAlloc(); slot != TLS_OUT_OF_INDEXES; slot = TlsAlloc()) {
      taken.push_back(slot);
      if (slot >= 63) break;
    }
    ASSERT_FALSE(taken.empty());
    ASSERT_GE(taken.back(), 63u) << "the slots below 64 could not all be taken";
  }
  ASSERT_EQ(GetModuleHandleW(L"wincompat.dll"), nullptr) << "loaded before: its slot is old";
  HMODULE dll = LoadLibraryW(L"wincompat.dll");
  ASSERT_NE(dll, nullptr);
  // Through void (*)(void), the one type every function type converts to.
  using AnyFunction = void (*)(void);
  auto get = reinterpret_cast<GetState>(
      reinterpret_cast<AnyFunction>(GetProcAddress(dll, "AfxGetModuleState")));
  auto set = reinterpret_cast<SetState>(
      reinterpret_cast<AnyFunction>(GetProcAddress(dll, "AfxSetModuleState")));
  ASSERT_NE(get, nullptr);
  ASSERT_NE(set, nullptr);
  if (GetParam().fillTheBlock) {
    // The DLL's slot is above the block: the next free one is further on.
    const DWORD next = TlsAlloc();
    EXPECT_GT(next, 64u);
    TlsFree(next);
  }

  int mine = 0;
  int theirs = 0;
  void *const fallback = get();
  ASSERT_NE(fallback, nullptr);
  SetLastError(0x1234);
  EXPECT_EQ(set(&mine), fallback);
  EXPECT_EQ(get(), &mine);
  EXPECT_EQ(GetLastError(), 0x1234u);

  void *seen = nullptr;
  void *swapped = nullptr;
  void *after = nullptr;
  DWORD error = 0;
  std::thread worker([&] {
    SetLastError(0x4321);
    seen = get();
    swapped = set(&theirs);
    after = get();
    error = GetLastError();
  });
  worker.join();
  EXPECT_EQ(seen, fallback) << "a new thread sees the default";
  EXPECT_EQ(swapped, fallback);
  EXPECT_EQ(after, &theirs);
  EXPECT_EQ(error, 0x4321u);
  EXPECT_EQ(get(), &mine) << "another thread's state is not this one's";

  SetLastError(0x5678);
  EXPECT_EQ(set(nullptr), &mine);
  EXPECT_EQ(get(), fallback);
  EXPECT_EQ(GetLastError(), 0x5678u);

  FreeLibrary(dll);
  for (DWORD slot : taken) TlsFree(slot);
}

INSTANTIATE_TEST_SUITE_P(Slots, ModuleStateSlotTest,
                         testing::Values(Case{"Block", false}, Case{"Expansion", true}),
                         [](const testing::TestParamInfo<Case> &param) {
                           return std::string(param.param.where);
                         });

}  // namespace
