// Scripting and call log shared by the fakes of the five outside libraries.
#ifndef QELT_FAKECONTROL_H
#define QELT_FAKECONTROL_H

#include <stdint.h>

#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#if defined(_WIN32)
#ifdef FAKECONTROL_IMPL
#define FAKECONTROL_API __declspec(dllexport)
#else
#define FAKECONTROL_API __declspec(dllimport)
#endif
#else
#define FAKECONTROL_API __attribute__((visibility("default")))
#endif

namespace fake {

struct Call {
  std::string function;        // "SCardSignDigest", "HCardCert_Ordinal_11", "mw_protocol", ...
  std::vector<intptr_t> args;  // every slot exactly as received
  void *moduleState;           // the caller's current module state during the call
  std::string text;            // a slot name argument, when there is one
  std::vector<uint8_t> bytes;  // PIN bytes, or the command APDU of mw_protocol
  uint32_t lengthIn = 0;       // mw_protocol, mw_reset: *length on entry
  bool bufferZeroed = false;   // mw_protocol, mw_reset: output buffer all zero on entry
};

// What one scripted call does when it returns.
struct Outcome {
  int64_t result = 0;
  bool setsLastError = false;
  uint32_t lastError = 0;
};

// One scripted driver answer to mw_protocol.
struct Response {
  std::vector<uint8_t> bytes;  // written to the response buffer (capped at 512)
  bool reportLength = false;   // report `length` instead of bytes.size()
  uint32_t length = 0;
  bool writeNothing = false;  // leave buffer and length untouched
};

FAKECONTROL_API void Reset();
// Forgets the recorded calls, keeps every script.
FAKECONTROL_API void ClearCalls();
FAKECONTROL_API const std::vector<Call> &Calls();
// Calls of one function, in order.
FAKECONTROL_API std::vector<Call> CallsOf(const std::string &function);
FAKECONTROL_API size_t CountOf(const std::string &function);
// Names of all calls, in order.
FAKECONTROL_API std::vector<std::string> CallNames();

// The default outcome of a function, and one-shot outcomes taken first.
FAKECONTROL_API void SetDefault(const std::string &function, Outcome outcome);
FAKECONTROL_API void Queue(const std::string &function, Outcome outcome);
inline void Returns(const std::string &function, int64_t result) {
  SetDefault(function, Outcome{result, false, 0});
}

// Device-state bytes written by Mw_GetDevState, ZCardGetDevState and
// HCardCert_Ordinal_18 (10 characters, '1' marks a slot).
FAKECONTROL_API void SetDeviceState(const std::string &function, const std::string &state);
// Handle that mw_init writes.
FAKECONTROL_API void SetReaderHandle(uint32_t handle);
FAKECONTROL_API void QueueResponse(Response response);
FAKECONTROL_API void QueueResponse(std::initializer_list<uint8_t> bytes);

// Runs at the start of every fake call, before it is logged.
FAKECONTROL_API void SetOnCall(std::function<void(const std::string &function)> hook);

// True while a fake is doing its own bookkeeping: allocations then are the
// fakes', not the library's.
FAKECONTROL_API bool InFake();
FAKECONTROL_API void EnterBookkeeping();
FAKECONTROL_API void LeaveBookkeeping();
// Opened first in every fake function.
struct BookkeepingScope {
  BookkeepingScope() { EnterBookkeeping(); }
  ~BookkeepingScope() { LeaveBookkeeping(); }
  BookkeepingScope(const BookkeepingScope &) = delete;
  BookkeepingScope &operator=(const BookkeepingScope &) = delete;
};

// Used by the fakes themselves.
FAKECONTROL_API Outcome Enter(const char *function, std::initializer_list<intptr_t> args,
                              Call **logged);
FAKECONTROL_API void Leave(const Outcome &outcome);
FAKECONTROL_API std::string DeviceState(const std::string &function);
FAKECONTROL_API uint32_t ReaderHandle();
FAKECONTROL_API bool NextResponse(Response *response);

}  // namespace fake

#endif
