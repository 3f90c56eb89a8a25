// The key bay's readers: slot i + 1 of the driver holds the family-M key
// plugged into bay slot i + 1, and that key's stored state is its card.
//
// Results are the READER_ codes of BackendCodes.h; a failed exchange leaves
// a response length of 0.
#ifndef MWUSBD_VIRTUALREADERS_H
#define MWUSBD_VIRTUALREADERS_H

#include <stdint.h>

#include "BackendCodes.h"

namespace mwusbd {

// Test-only: called after a command's changed card state has been saved
// and before its answer is handed back, so that a test can end the process
// at exactly that moment. Null (the default) calls nothing.
__attribute__((visibility("default"))) void SetAfterSaveHookForTesting(void (*hook)());

}  // namespace mwusbd

#endif
