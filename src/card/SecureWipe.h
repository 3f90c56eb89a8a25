#ifndef QELT_SECUREWIPE_H
#define QELT_SECUREWIPE_H

#include <stddef.h>

namespace qelt {

// Zeroes memory that held a secret, in a way the optimiser cannot drop.
void SecureWipe(void *data, size_t length);

}  // namespace qelt

#endif
