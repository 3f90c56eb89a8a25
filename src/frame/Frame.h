// The library's frame: its module state and the guard every export opens.
#ifndef QELT_FRAME_H
#define QELT_FRAME_H

#include "afxframe.h"

namespace qelt {

AFX_MODULE_STATE *LibraryModuleState();

#if !defined(_WIN32)
// Set once the calling thread is noted for the thread clean-up (initial-exec:
// a plain load, one byte of the static TLS reserve).
extern __thread bool threadNoted __attribute__((tls_model("initial-exec")));
// The first call of a thread: kept out of every export's straight path.
[[gnu::cold, gnu::noinline]] void NoteNewThread() noexcept;
// Threads that called into the library get the thread clean-up when they end.
inline void NoteThreadUse() noexcept {
  if (__builtin_expect(!threadNoted, 0)) NoteNewThread();
}
#endif

// Opened first by every export: the library's module state is current for
// the whole call, backend calls included, and the caller's comes back on
// every return path.
class ExportGuard {
 public:
  ExportGuard() : state_(LibraryModuleState()) {
#if !defined(_WIN32)
    NoteThreadUse();
#endif
  }

 private:
  AFX_MAINTAIN_STATE2 state_;
};

}  // namespace qelt

#define QELT_MANAGE_STATE() ::qelt::ExportGuard qeltExportGuard_

// Definition of an export: C linkage, the public calling convention.
#define QELT_EXPORT extern "C" QELT_API int32_t QELT_CALL

#endif
