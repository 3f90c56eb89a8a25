#include "wincompat.h"

namespace {

// Opaque to everyone but its owner: only its address matters here.
struct DefaultModuleState {
  char tag[16] = "default";
};

DefaultModuleState g_defaultModuleState;

#if !defined(_WIN32)
// Every export of the library reads and writes the module state twice; the
// initial-exec model makes that a plain load instead of a call into the
// loader. The few bytes come from the static TLS reserve when the library is
// loaded late.
#define WINCOMPAT_TLS __attribute__((tls_model("initial-exec")))
WINCOMPAT_TLS thread_local uint32_t t_lastError = 0;
WINCOMPAT_TLS thread_local void *t_moduleState = nullptr;
#else
// A TLS slot would clear the last-error code on every TlsGetValue; the
// compiler's thread-local storage does not touch it.
thread_local void *t_moduleState = nullptr;
#endif

inline void *CurrentModuleState() {
  void *state = t_moduleState;
  return state != nullptr ? state : &g_defaultModuleState;
}

}  // namespace

extern "C" {

#if !defined(_WIN32)
WINCOMPAT_API uint32_t GetLastError(void) { return t_lastError; }
WINCOMPAT_API void SetLastError(uint32_t code) { t_lastError = code; }
#endif

WINCOMPAT_API void *WINCOMPAT_CALL AfxGetModuleState(void) { return CurrentModuleState(); }

WINCOMPAT_API void *WINCOMPAT_CALL AfxSetModuleState(void *state) {
  void *previous = CurrentModuleState();
  t_moduleState = state;
  return previous;
}

}  // extern "C"
