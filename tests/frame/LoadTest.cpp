// Loading builds the application object and calls nothing outside; unloading
// releases nothing, even with a key bound.
#include <gtest/gtest.h>

#include <string>

#include "FakeControl.h"
#include "wincompat.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#ifndef QELT_LIBRARY_PATH
#error "QELT_LIBRARY_PATH names the library under test"
#endif

namespace {

using Fn = int32_t (*)();

class Library {
 public:
  Library() {
#if defined(_WIN32)
    handle_ = LoadLibraryA(QELT_LIBRARY_PATH);
#else
    handle_ = dlopen(QELT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
#endif
  }
  ~Library() { Close(); }
  bool loaded() const { return handle_ != nullptr; }
  Fn Get(const char *name) const {
#if defined(_WIN32)
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(handle_, name)));
#else
    return reinterpret_cast<Fn>(dlsym(handle_, name));
#endif
  }
  void Close() {
    if (handle_ == nullptr) return;
#if defined(_WIN32)
    FreeLibrary(handle_);
#else
    dlclose(handle_);
#endif
    handle_ = nullptr;
  }
  static bool StillLoaded() {
#if defined(_WIN32)
    return GetModuleHandleA(QELT_LIBRARY_PATH) != nullptr;
#else
    void *h = dlopen(QELT_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);
    return h != nullptr;
#endif
  }

 private:
#if defined(_WIN32)
  HMODULE handle_;
#else
  void *handle_;
#endif
};

TEST(LoadTest, LoadCallsNothingUnloadReleasesNothing) {
  fake::Reset();
  int callerState = 0;
  void *previous = AfxSetModuleState(&callerState);
  SetLastError(0x5EED);
  {
    Library lib;
    ASSERT_TRUE(lib.loaded());
    EXPECT_TRUE(fake::Calls().empty()) << fake::Calls().front().function;
    EXPECT_EQ(AfxGetModuleState(), &callerState);
#if !defined(_WIN32)
    // On Windows the loader and the C runtime's start-up own the code
    // during LoadLibrary (both set it on success).
    EXPECT_EQ(GetLastError(), 0x5EEDu);
#endif
    ASSERT_NE(lib.Get("QELT_GetKeyType"), nullptr);
    EXPECT_EQ(lib.Get("QELT_GetKeyType")(), 0);
    EXPECT_EQ(lib.Get("QELT_ExitSCard")(), 0);
    EXPECT_TRUE(fake::Calls().empty());

    // Bind a key and unload without releasing it.
    fake::Returns("Mw_GetDevState", 0);
    fake::SetDeviceState("Mw_GetDevState", "1000000000");
    fake::Returns("InitMCard", 0x4D01);
    ASSERT_EQ(lib.Get("QELT_InitSCard")(), 1);
    fake::ClearCalls();
    lib.Close();
  }
  EXPECT_TRUE(fake::Calls().empty()) << fake::Calls().front().function;
  EXPECT_FALSE(Library::StillLoaded());
  EXPECT_EQ(AfxGetModuleState(), &callerState);

  // A new load starts unbound.
  Library again;
  ASSERT_TRUE(again.loaded());
  EXPECT_EQ(again.Get("QELT_GetKeyType")(), 0);
  EXPECT_TRUE(fake::Calls().empty());
  AfxSetModuleState(previous);
}

}  // namespace
