/*
 * Keeps one key type, zero until set, shared without locking.
 */
#include "BenchControl.h"

namespace {
int32_t g_presentFamily = 0;
}

extern "C" {
void BenchSetPresentFamily(int32_t keyType) { g_presentFamily = keyType; }
int32_t BenchPresentFamily(void) { return g_presentFamily; }
}
