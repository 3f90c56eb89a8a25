// The USB reader driver behind which family-M keys sit.
#ifndef QELT_MWUSBD_H
#define QELT_MWUSBD_H

#include <stdint.h>

#include "Backends.h"

#ifdef __cplusplus
extern "C" {
#endif
QELT_MWUSBD_OPERATIONS(QELT_DECLARE_OPERATION)
#ifdef __cplusplus
}
#endif

#endif
