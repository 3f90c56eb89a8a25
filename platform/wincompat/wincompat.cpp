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

inline void *ThreadModuleState() { return t_moduleState; }
inline void SetThreadModuleState(void *state) { t_moduleState = state; }
#else
// The thread's module state sits in a TLS slot of its own, read and written
// in the thread's environment block itself. TlsGetValue would clear the
// last-error code on every read, and the compiler's thread-local storage is
// emulated: GetLastError, TlsGetValue and SetLastError on every access,
// most of a guarded export's cost. The first 64 slots are in the block, the
// others in an array it points to, made on the first TlsSetValue of any
// slot from 64 on (null until then: no value yet).
constexpr DWORD kTebTlsSlots = 0xE10;      // TEB.TlsSlots[64]
constexpr DWORD kTebTlsExpansion = 0xF94;  // TEB.TlsExpansionSlots
constexpr DWORD kTebSlotCount = 64;
DWORD g_slot = TLS_OUT_OF_INDEXES;

// One move through the thread's FS segment, which is its environment block.
inline void *ReadTeb(DWORD offset) {
  void *value;
  asm volatile("movl %%fs:(%1), %0" : "=r"(value) : "r"(offset));
  return value;
}
inline void WriteTeb(DWORD offset, void *value) {
  asm volatile("movl %1, %%fs:(%0)" : : "r"(offset), "r"(value) : "memory");
}

inline void *ThreadModuleState() {
  if (g_slot < kTebSlotCount) {
    return ReadTeb(kTebTlsSlots + g_slot * sizeof(void *));
  }
  void **expansion = static_cast<void **>(ReadTeb(kTebTlsExpansion));
  return expansion != nullptr ? expansion[g_slot - kTebSlotCount] : nullptr;
}

inline void SetThreadModuleState(void *state) {
  if (g_slot < kTebSlotCount) {
    WriteTeb(kTebTlsSlots + g_slot * sizeof(void *), state);
    return;
  }
  // TlsSetValue may make the array; the caller's last-error code stays.
  const DWORD error = GetLastError();
  TlsSetValue(g_slot, state);
  SetLastError(error);
}
#endif

inline void *CurrentModuleState() {
  void *state = ThreadModuleState();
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
  SetThreadModuleState(state);
  return previous;
}

#if defined(_WIN32)
// The slot lives as long as the DLL; without one there is no per-thread
// module state, and the load is refused.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_slot = TlsAlloc();
    return g_slot != TLS_OUT_OF_INDEXES;
  }
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) TlsFree(g_slot);
  return TRUE;
}
#endif

}  // extern "C"
