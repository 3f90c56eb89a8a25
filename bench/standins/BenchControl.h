// Which key family the benchmark stand-ins report as plugged in.
#ifndef QELT_BENCHCONTROL_H
#define QELT_BENCHCONTROL_H

#include <stdint.h>

#if defined(_WIN32)
#ifdef QELT_BENCHCONTROL_IMPL
#define QELT_BENCHCONTROL_API __declspec(dllexport)
#else
#define QELT_BENCHCONTROL_API __declspec(dllimport)
#endif
#else
#define QELT_BENCHCONTROL_API __attribute__((visibility("default")))
#endif

extern "C" {
// A KEY_TYPE_ code; KEY_TYPE_NONE: no key at all.
QELT_BENCHCONTROL_API void BenchSetPresentFamily(int32_t keyType);
QELT_BENCHCONTROL_API int32_t BenchPresentFamily(void);
}

#endif
