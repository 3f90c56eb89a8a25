// Bodies shared by the fakes: log the call, then return what was scripted.
#ifndef QELT_FAKEBACKENDS_H
#define QELT_FAKEBACKENDS_H

#include <string.h>

#include "BackendCodes.h"
#include "Backends.h"
#include "FakeControl.h"

// The braces forbid narrowing, so a caller casts pointers and unsigned 32-bit values to intptr_t
// before they get here.
#define FAKE_ARGS(...) \
  std::initializer_list<intptr_t> { __VA_ARGS__ }

// A plain operation: every argument logged as its slot value.
#define FAKE_BODY(name, ...)                                             \
  fake::BookkeepingScope bookkeeping_;                                   \
  fake::Outcome o = fake::Enter(#name, FAKE_ARGS(__VA_ARGS__), nullptr); \
  fake::Leave(o);                                                        \
  return static_cast<int32_t>(o.result)

namespace fakeimpl {

// Keeps only the address. What it points at is not copied, so a fake that wants the contents in
// the log has to copy them itself.
inline intptr_t P(const void *p) { return reinterpret_cast<intptr_t>(p); }

inline int32_t Connect(const char *function, const char *slotName) {
  fake::BookkeepingScope bookkeeping;
  // Enter points this at the record it has just appended. It stays usable only until the log grows
  // or is cleared, so it must not outlive the call.
  fake::Call *call = nullptr;
  fake::Outcome o = fake::Enter(function, {P(slotName)}, &call);
  // Copies the characters because the caller's buffer may be gone when a test reads the log. A
  // null name leaves the text empty, and the logged slot value of 0 tells the two apart.
  if (slotName != nullptr) call->text = slotName;
  fake::Leave(o);
  return static_cast<int32_t>(o.result);
}

inline int32_t Verify(const char *function, const uint8_t *pin, uint32_t length) {
  fake::BookkeepingScope bookkeeping;
  fake::Call *call = nullptr;
  fake::Outcome o = fake::Enter(function, {P(pin), static_cast<intptr_t>(length)}, &call);
  fake::Leave(o);
  return static_cast<int32_t>(o.result);
}

// Slots are logged as old PIN, old length, new PIN, new length, so a test reads the lengths at
// indexes 1 and 3.
inline int32_t Change(const char *function, const uint8_t *oldPin, uint32_t oldLength,
                      const uint8_t *newPin, uint32_t newLength) {
  fake::BookkeepingScope bookkeeping;
  fake::Outcome o = fake::Enter(
      function,
      {P(oldPin), static_cast<intptr_t>(oldLength), P(newPin), static_cast<intptr_t>(newLength)},
      nullptr);
  fake::Leave(o);
  return static_cast<int32_t>(o.result);
}

// Device-state queries write the scripted characters when they succeed.
inline int32_t DevState(const char *function, intptr_t capacity, intptr_t buffer) {
  // Both parameters come as raw slot values, capacity first, so a row of this kind must list its
  // arguments in that order.
  fake::BookkeepingScope bookkeeping;
  fake::Call *call = nullptr;
  fake::Outcome o = fake::Enter(function, {capacity, buffer}, &call);
  // Runs before the copy below, so the flag describes the buffer as the caller handed it over.
  if (buffer != 0 && capacity > 0) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(buffer);
    call->bufferZeroed = true;
    for (intptr_t i = 0; i < capacity && i < intptr_t{qelt::DEVICE_STATE_CAPACITY}; ++i)
      call->bufferZeroed &= p[i] == 0;
  }
  // Nonzero means success for these functions, unlike Mw_GetDevState, which succeeds with 0.
  if (o.result != 0 && buffer != 0 && capacity > 0) {
    const std::string state = fake::DeviceState(function);
    // Takes the shorter of the two: capacity 4 with a 10-character state copies 4 characters. No
    // terminator is added.
    const size_t n =
        static_cast<size_t>(capacity) < state.size() ? static_cast<size_t>(capacity) : state.size();
    memcpy(reinterpret_cast<char *>(buffer), state.data(), n);
  }
  // Comes last so that no earlier step, such as freeing the state string, can overwrite the
  // scripted last-error code.
  fake::Leave(o);
  return static_cast<int32_t>(o.result);
}

}  // namespace fakeimpl

// One fake per row of OutsideOperations.h; rows of kind OWN are written
// out in the library's Fake*.cpp.
#define FAKE_OPERATION(library, name, result, parameters, arguments, count, kind, op) \
  FAKE_##kind(name, result, parameters, arguments)

// The parameter list arrives in its own parentheses, which lets its commas pass through the macros
// as one argument.
#define FAKE_CONNECT(name, result, parameters, arguments) \
  result QELT_CALL name parameters { return fakeimpl::Connect(#name, QELT_UNPAREN arguments); }
#define FAKE_VERIFY(name, result, parameters, arguments) \
  result QELT_CALL name parameters { return fakeimpl::Verify(#name, QELT_UNPAREN arguments); }
#define FAKE_CHANGE(name, result, parameters, arguments) \
  result QELT_CALL name parameters { return fakeimpl::Change(#name, QELT_UNPAREN arguments); }
#define FAKE_DEVICE_STATE(name, result, parameters, arguments) \
  result QELT_CALL name parameters { return fakeimpl::DevState(#name, QELT_UNPAREN arguments); }
#define FAKE_PLAIN(name, result, parameters, arguments) \
  result QELT_CALL name parameters { FAKE_BODY(name, QELT_UNPAREN arguments); }
// The fake hands back the scripted number whatever it means, so this kind needs no body of its
// own.
#define FAKE_ZERO_SUCCESS FAKE_PLAIN
// Expands to nothing, so the table row does not clash with the handwritten definition.
#define FAKE_OWN(name, result, parameters, arguments)

#endif
