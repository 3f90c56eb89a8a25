// The library's frame: its module state and the guard every export opens.
#ifndef QELT_FRAME_H
#define QELT_FRAME_H

#include "afxframe.h"

namespace qelt {

AFX_MODULE_STATE *LibraryModuleState();

#if !defined(_WIN32)
void NoteThreadUse();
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
