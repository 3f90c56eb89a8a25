// The key bay's readers: slot i + 1 of the driver holds the family-M key
// plugged into bay slot i + 1, and that key's stored state is its card.
//
// Results follow the PC/SC codes, so that callers judge both reader sets
// alike: the 16-bit statuses are the low bits of the code, mw_protocol and
// mw_close give the whole code, and a failed exchange leaves a response
// length of 0.
#ifndef MWUSBD_VIRTUALREADERS_H
#define MWUSBD_VIRTUALREADERS_H

#include <stdint.h>

namespace mwusbd {

constexpr uint32_t kReaderOk = 0;
constexpr uint32_t kReaderInternalError = 0x80100001;   // bay files unreadable or unwritable
constexpr uint32_t kReaderBadHandle = 0x80100003;       // unknown or closed reader handle
constexpr uint32_t kReaderBadParameter = 0x80100004;    // null address, slot out of range
constexpr uint32_t kReaderBufferTooSmall = 0x80100008;  // answer or ATR beyond the capacity
constexpr uint32_t kReaderNoCard = 0x8010000C;          // no family-M key in that slot
constexpr uint32_t kReaderUnpowered = 0x80100067;       // mw_protocol before mw_reset
constexpr uint32_t kReaderCardRemoved = 0x80100069;     // the key left the slot since mw_init

// Test-only: called after a command's changed card state has been saved
// and before its answer is handed back, so that a test can end the process
// at exactly that moment. Null (the default) calls nothing.
__attribute__((visibility("default"))) void SetAfterSaveHookForTesting(void (*hook)());

}  // namespace mwusbd

#endif
