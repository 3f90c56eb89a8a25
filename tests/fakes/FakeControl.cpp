/*
 * Keeps the one script and call log that tests and fakes share. A test resets it, scripts outcomes
 * and runs the code under test; a fake then passes through Enter, which runs the hook, logs the
 * call and picks an outcome, and ends with Leave, which sets the last-error code. The state has no
 * lock, so calls from different threads must not overlap. A separate counter tells whether
 * bookkeeping is in progress.
 */
#include "FakeControl.h"

#include <map>

#include "wincompat.h"

namespace fake {
namespace {

struct State {
  std::vector<Call> calls;
  std::map<std::string, Outcome> defaults;
  std::map<std::string, std::deque<Outcome>> queued;
  std::map<std::string, std::string> deviceStates;
  std::deque<Response> responses;
  uint32_t readerHandle = 0x51;
  std::function<void(const std::string &)> onCall;
};

// Built on first use, so a call made during static initialisation finds it ready.
State &S() {
  static State *state = new State;  // outlives every static destructor
  return *state;
}

// A depth rather than a flag, because scopes nest: a fake's own scope makes it 1, Enter raises it
// to 2, and it must fall back to 1, not to "outside", when Enter returns.
int g_inFake = 0;

struct Bookkeeping {
  Bookkeeping() { ++g_inFake; }
  ~Bookkeeping() { --g_inFake; }
};

}  // namespace

void Reset() {
  Bookkeeping b;
  State &s = S();
  s.calls.clear();
  // Up to 256 calls are logged without moving the records, so references into the log survive
  // further calls until then.
  s.calls.reserve(256);
  s.defaults.clear();
  s.queued.clear();
  s.deviceStates.clear();
  s.responses.clear();
  s.readerHandle = 0x51;
  s.onCall = nullptr;
}

void ClearCalls() { S().calls.clear(); }

// Returns the live log, not a copy. Clearing it, or growing it past its capacity, invalidates
// references to its records.
const std::vector<Call> &Calls() { return S().calls; }

std::vector<Call> CallsOf(const std::string &function) {
  Bookkeeping b;
  std::vector<Call> out;
  for (const Call &c : S().calls) {
    if (c.function == function) out.push_back(c);
  }
  return out;
}

size_t CountOf(const std::string &function) {
  size_t n = 0;
  for (const Call &c : S().calls) n += c.function == function;
  return n;
}

std::vector<std::string> CallNames() {
  Bookkeeping b;
  std::vector<std::string> out;
  for (const Call &c : S().calls) out.push_back(c.function);
  return out;
}

void SetDefault(const std::string &function, Outcome outcome) {
  Bookkeeping b;
  S().defaults[function] = outcome;
}

void Queue(const std::string &function, Outcome outcome) {
  Bookkeeping b;
  S().queued[function].push_back(outcome);
}

void SetDeviceState(const std::string &function, const std::string &state) {
  Bookkeeping b;
  S().deviceStates[function] = state;
}

void SetReaderHandle(uint32_t handle) { S().readerHandle = handle; }

void QueueResponse(Response response) {
  Bookkeeping b;
  S().responses.push_back(std::move(response));
}

// Leaves reportLength false, so the reported length is the number of bytes given: two bytes report
// 2.
void QueueResponse(std::initializer_list<uint8_t> bytes) {
  Response r;
  r.bytes = bytes;
  QueueResponse(std::move(r));
}

void SetOnCall(std::function<void(const std::string &)> hook) {
  Bookkeeping b;
  S().onCall = std::move(hook);
}

bool InFake() { return g_inFake != 0; }
void EnterBookkeeping() { ++g_inFake; }
void LeaveBookkeeping() { --g_inFake; }

Outcome Enter(const char *function, std::initializer_list<intptr_t> args, Call **logged) {
  // The recording must not show: a module-state stand-in on TLS slots clears
  // the last-error code, which the caller may still be carrying.
  const uint32_t lastError = GetLastError();
  void *moduleState = AfxGetModuleState();
  SetLastError(lastError);
  State &s = S();
  // The hook runs before the outcome is looked up, so an outcome it queues can apply to this very
  // call. The module state was read earlier, so a swap made by the hook does not show in the
  // record.
  if (s.onCall) s.onCall(function);
  Bookkeeping b;
  Call call;
  call.function = function;
  call.args = args;
  call.moduleState = moduleState;
  s.calls.push_back(std::move(call));
  if (logged != nullptr) *logged = &s.calls.back();

  auto q = s.queued.find(function);
  // A used-up queue stays in the map as an empty deque, hence the second test. With 5 queued and a
  // default of 1, the calls return 5, 1, 1.
  if (q != s.queued.end() && !q->second.empty()) {
    Outcome o = q->second.front();
    q->second.pop_front();
    return o;
  }
  auto d = s.defaults.find(function);
  // An unscripted function returns 0 and leaves the last-error code alone.
  return d != s.defaults.end() ? d->second : Outcome{};
}

void Leave(const Outcome &outcome) {
  if (outcome.setsLastError) SetLastError(outcome.lastError);
}

std::string DeviceState(const std::string &function) {
  Bookkeeping b;
  auto it = S().deviceStates.find(function);
  // Without a script, none of the ten slots is marked.
  return it != S().deviceStates.end() ? it->second : std::string(10, '0');
}

uint32_t ReaderHandle() { return S().readerHandle; }

bool NextResponse(Response *response) {
  Bookkeeping b;
  State &s = S();
  // On false the caller's response is untouched, and the fake supplies its own answer.
  if (s.responses.empty()) return false;
  *response = std::move(s.responses.front());
  s.responses.pop_front();
  return true;
}

}  // namespace fake
