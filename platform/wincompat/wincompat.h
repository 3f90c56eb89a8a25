// What the library needs of the Windows kernel and of the shared application
// framework library, on machines that lack them. One shared library, so that
// the library, every backend and the calling program share one copy.
#ifndef WINCOMPAT_H
#define WINCOMPAT_H

#include <stdint.h>

#if defined(_WIN32)
#include <windows.h>
#ifdef WINCOMPAT_IMPL
#define WINCOMPAT_API __declspec(dllexport)
#else
#define WINCOMPAT_API __declspec(dllimport)
#endif
#else
#define WINCOMPAT_API __attribute__((visibility("default")))
#endif

// The calling convention of every function between the library and the
// libraries around it: the callee clears its arguments on 32-bit Windows.
#if defined(_WIN32) && !defined(_WIN64)
#define WINCOMPAT_CALL __stdcall
#else
#define WINCOMPAT_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if !defined(_WIN32)
// The calling thread's last-error code; 0 when a thread starts.
WINCOMPAT_API uint32_t GetLastError(void);
WINCOMPAT_API void SetLastError(uint32_t code);
#endif

// The calling thread's current module state: never null. A thread that has
// never set one gets the process-wide default.
WINCOMPAT_API void *WINCOMPAT_CALL AfxGetModuleState(void);
// Makes `state` current for the calling thread (null: the default again) and
// returns the previous one. Leaves the thread's last-error code alone.
WINCOMPAT_API void *WINCOMPAT_CALL AfxSetModuleState(void *state);

#ifdef __cplusplus
}
#endif

#endif
