// A wincompat.dll written from the binary interface alone, as an outside kit
// would write it: stdcall, undecorated names, and the module state in a TLS
// slot, whose every read clears the thread's last-error code.
#include <windows.h>

namespace {

DWORD g_slot = TLS_OUT_OF_INDEXES;
char g_defaultState;

}  // namespace

extern "C" {

__declspec(dllexport) void *__stdcall AfxGetModuleState(void) {
  void *state = TlsGetValue(g_slot);
  return state != nullptr ? state : &g_defaultState;
}

__declspec(dllexport) void *__stdcall AfxSetModuleState(void *state) {
  void *previous = AfxGetModuleState();
  TlsSetValue(g_slot, state);
  return previous;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_slot = TlsAlloc();
    return g_slot != TLS_OUT_OF_INDEXES;
  }
  if (reason == DLL_PROCESS_DETACH && g_slot != TLS_OUT_OF_INDEXES) TlsFree(g_slot);
  return TRUE;
}

}  // extern "C"
