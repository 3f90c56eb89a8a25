#include "wincompat.h"

namespace {

// Opaque to everyone but its owner: only its address matters here.
struct DefaultModuleState {
  char tag[16] = "default";
};

DefaultModuleState g_defaultModuleState;

#if !defined(_WIN32)
thread_local uint32_t t_lastError = 0;
thread_local void *t_moduleState = nullptr;
#else
// A TLS slot would clear the last-error code on every TlsGetValue; the
// compiler's thread-local storage does not touch it.
thread_local void *t_moduleState = nullptr;
#endif

}  // namespace

extern "C" {

#if !defined(_WIN32)
WINCOMPAT_API uint32_t GetLastError(void) { return t_lastError; }
WINCOMPAT_API void SetLastError(uint32_t code) { t_lastError = code; }
#endif

WINCOMPAT_API void *AfxGetModuleState(void) {
  void *state = t_moduleState;
  return state != nullptr ? state : &g_defaultModuleState;
}

WINCOMPAT_API void *AfxSetModuleState(void *state) {
  void *previous = AfxGetModuleState();
  t_moduleState = state;
  return previous;
}

}  // extern "C"
