// One outside library of the simulated set on Windows, without its code:
// each export calls the function of the same name in QELTSim.dll, which
// holds the simulator and OpenSSL once for the whole set. QELTSim.dll is
// loaded on the first call, by the full path of this library's own folder,
// so that no copy in the application's folder, the current directory or
// on PATH can stand in for it. Not from DllMain: the loader lock is held
// there.
//
// QELT_THIN_OPERATIONS names the rows of OutsideOperations.h to export;
// QELT_THIN_READER is set for the reader driver, whose status codes differ.
#include <stdint.h>
#include <windows.h>

#include "BackendCodes.h"
#include "OutsideOperations.h"
#include "QELTSCardCert.h"  // QELT_CALL

#define QELT_SHARED_NAME L"QELTSim.dll"

namespace {

HMODULE volatile g_shared;

HMODULE LoadShared() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&LoadShared), &self)) {
    return NULL;
  }
  // Long paths: the folder may be deeper than MAX_PATH.
  DWORD capacity = 32768;
  auto *path = static_cast<WCHAR *>(HeapAlloc(GetProcessHeap(), 0, capacity * sizeof(WCHAR)));
  if (path == nullptr) return nullptr;
  HMODULE shared = nullptr;
  DWORD length = GetModuleFileNameW(self, path, capacity);
  if (length > 0 && length < capacity) {
    DWORD folder = length;
    while (folder > 0 && path[folder - 1] != L'\\' && path[folder - 1] != L'/') --folder;
    const WCHAR name[] = QELT_SHARED_NAME;
    const DWORD nameLength = sizeof name / sizeof name[0];
    if (folder > 0 && folder + nameLength <= capacity) {
      for (DWORD i = 0; i < nameLength; ++i) path[folder + i] = name[i];
      // Any DLL of the release that it imports, from the same folder first.
      shared = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
  }
  HeapFree(GetProcessHeap(), 0, path);
  return shared;
}

FARPROC Resolve(const char *name, FARPROC volatile *cache) {
  FARPROC entry = *cache;
  if (entry != nullptr) return entry;
  DWORD saved = GetLastError();
  HMODULE shared = g_shared;
  if (shared == nullptr) {
    shared = LoadShared();
    if (shared == nullptr) return nullptr;
    auto *before = static_cast<HMODULE>(InterlockedCompareExchangePointer(
        reinterpret_cast<PVOID volatile *>(&g_shared), shared, nullptr));
    if (before != nullptr) {
      FreeLibrary(shared);  // another thread was first: one reference kept
      shared = before;
    }
  }
  entry = GetProcAddress(shared, name);
  if (entry != nullptr) *cache = entry;
  SetLastError(saved);
  return entry;
}

}  // namespace

// What the simulator reports when its own files cannot be used: "internal
// error" as the reader driver's status, and as a last-error code.
#ifdef QELT_THIN_READER
#define QELT_THIN_FAIL(result) return static_cast<result>(qelt::READER_INTERNAL_ERROR)
#else
#define QELT_THIN_FAIL(result)             \
  SetLastError(qelt::LAST_ERROR_INTERNAL); \
  return 0
#endif

#define QELT_THIN_ENTRY(library, name, result, parameters, arguments, count, kind, op)        \
  using name##_entry = result(QELT_CALL *) parameters;                                        \
  extern "C" __declspec(dllexport) result QELT_CALL name parameters {                         \
    static FARPROC volatile cache;                                                            \
    auto entry =                                                                              \
        reinterpret_cast<name##_entry>(reinterpret_cast<void (*)()>(Resolve(#name, &cache))); \
    if (entry == nullptr) {                                                                   \
      QELT_THIN_FAIL(result);                                                                 \
    }                                                                                         \
    return entry arguments;                                                                   \
  }

QELT_THIN_OPERATIONS(QELT_THIN_ENTRY)
