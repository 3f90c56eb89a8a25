// PIN secrecy on the family-M verify and change paths: every heap copy holds
// only zero bytes when it is freed and is freed before the driver sees the
// command; while the driver has it, the command is the only copy in the
// call's stack; nothing else the library does allocates; and no PIN bytes
// stay behind in the call's stack once it returns.
//
// The heap is watched by interposing malloc and free in this executable and
// the stack by wrapping mw_protocol, both possible only with the glibc
// loader and only without a sanitizer's own allocator.
#include <stdlib.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "CardFixture.h"
#include "ExportTable.h"

#if !defined(_WIN32) && !defined(QELT_SANITIZE) && defined(__GLIBC__)
#define QELT_WATCH_HEAP 1
#endif

#if QELT_WATCH_HEAP
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include "Backends.h"
#include "MwUsbD.h"

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *p, size_t size);
extern "C" void __libc_free(void *p);

namespace watch {

struct Block {
  void *p;
  size_t size;
};

constexpr int kMaxBlocks = 16;

// Plain globals: the allocator hooks run before any constructor, and the
// tests run on one thread.
bool armed = false;
int inOutside = 0;  // inside a wrapped outside call: the fakes' own work
int allocations = 0;
int failAt = 0;  // fail the n-th counted allocation; 0: never
Block live[kMaxBlocks];
int liveCount = 0;
size_t sizes[kMaxBlocks];
int sizeCount = 0;
int freedDirty = 0;    // blocks freed with a nonzero byte in them
int liveAtDriver = 0;  // most blocks still live when the driver was called
int driverCalls = 0;
const volatile uint8_t *deepest = nullptr;   // the driver's frame: the call's deepest point
const volatile uint8_t *command = nullptr;   // the command buffer the driver was given
const volatile uint8_t *stackTop = nullptr;  // the caller's frame
// The stack below the caller as it was when the first PIN copy was freed:
// the encoding is done by then, and only the command may still hold the PIN.
uint8_t snapshot[32768];
constexpr size_t kBelowFrame = 512;
uintptr_t snapshotBase = 0;
size_t snapshotSize = 0;
// The same stack while the driver has the command.
uint8_t atDriver[32768];
uintptr_t atDriverBase = 0;
size_t atDriverSize = 0;

bool Watching() { return armed && inOutside == 0 && !fake::InFake(); }

void Arm(int failOn = 0) {
  allocations = 0;
  failAt = failOn;
  liveCount = 0;
  sizeCount = 0;
  freedDirty = 0;
  liveAtDriver = 0;
  driverCalls = 0;
  deepest = nullptr;
  command = nullptr;
  snapshotSize = 0;
  atDriverSize = 0;
  armed = true;
}

void Disarm() { armed = false; }

// Counts an allocation about to be made; false when it is to fail.
bool Note(size_t size) {
  if (!Watching()) return true;
  ++allocations;
  if (failAt != 0 && allocations == failAt) return false;
  if (sizeCount < kMaxBlocks) sizes[sizeCount++] = size;
  return true;
}

// True when p was a watched block.
bool NoteFree(void *p) {
  if (p == nullptr) return false;
  for (int i = 0; i < liveCount; ++i) {
    if (live[i].p != p) continue;
    const uint8_t *bytes = static_cast<const uint8_t *>(p);
    for (size_t k = 0; k < live[i].size; ++k) {
      if (bytes[k] != 0) {
        ++freedDirty;
        break;
      }
    }
    live[i] = live[--liveCount];
    return true;
  }
  return false;
}

__attribute__((always_inline)) inline void CopyStack(const volatile uint8_t *bottom, uint8_t *to,
                                                     size_t capacity, uintptr_t &base,
                                                     size_t &copied) {
  if (copied != 0 || stackTop == nullptr || bottom >= stackTop) return;
  size_t size = static_cast<size_t>(stackTop - bottom);
  if (size > capacity) size = capacity;
  for (size_t i = 0; i < size; ++i) to[i] = bottom[i];
  base = reinterpret_cast<uintptr_t>(bottom);
  copied = size;
}

__attribute__((always_inline)) inline void TakeSnapshot(const volatile uint8_t *bottom) {
  CopyStack(bottom, snapshot, sizeof snapshot, snapshotBase, snapshotSize);
}

// The fakes next in line, looked up before any test runs so that the
// lookups' own allocations are not seen.
template <typename F>
F Next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
using Protocol = int32_t (*)(uint32_t, uint32_t, const uint8_t *, uint32_t *, uint8_t *);
const Protocol realProtocol = Next<Protocol>("mw_protocol");
using DevState = int32_t (*)(intptr_t, intptr_t);
const DevState realSDevState = Next<DevState>("SCardGetDevState");
const DevState realZDevState = Next<DevState>("ZCardGetDevState");
const DevState realHDevState = Next<DevState>("HCardCert_Ordinal_18");

// The fakes of the device-state queries and of the driver do part of their
// bookkeeping outside their own guard; their allocations are not the library's.
struct Outside {
  Outside() { ++inOutside; }
  ~Outside() { --inOutside; }
};

}  // namespace watch

extern "C" {

void *malloc(size_t size) {
  if (!watch::Note(size)) return nullptr;
  void *p = __libc_malloc(size);
  if (watch::Watching() && p != nullptr && watch::liveCount < watch::kMaxBlocks) {
    watch::live[watch::liveCount++] = {p, size};
  }
  return p;
}

void *calloc(size_t count, size_t size) {
  if (!watch::Note(count * size)) return nullptr;
  return __libc_calloc(count, size);
}

void *realloc(void *p, size_t size) {
  if (!watch::Note(size)) return nullptr;
  if (watch::Watching()) watch::NoteFree(p);
  return __libc_realloc(p, size);
}

void free(void *p) {
  if (watch::armed && watch::NoteFree(p)) {
    // From below this frame: the encoding's frame was where free's is now.
    watch::TakeSnapshot(static_cast<const volatile uint8_t *>(__builtin_frame_address(0)) -
                        watch::kBelowFrame);
  }
  __libc_free(p);
}

// Takes the library's calls to the driver on their way to the fake.
int32_t QELT_CALL mw_protocol(uint32_t readerHandle, uint32_t commandLength, const uint8_t *command,
                              uint32_t *responseLength, uint8_t *response) {
  if (watch::armed) {
    ++watch::driverCalls;
    if (watch::liveCount > watch::liveAtDriver) watch::liveAtDriver = watch::liveCount;
    watch::deepest = static_cast<const volatile uint8_t *>(__builtin_frame_address(0));
    watch::command = command;
    watch::CopyStack(watch::deepest, watch::atDriver, sizeof watch::atDriver, watch::atDriverBase,
                     watch::atDriverSize);
  }
  watch::Outside outside;
  return watch::realProtocol(readerHandle, commandLength, command, responseLength, response);
}

int32_t QELT_CALL SCardGetDevState(intptr_t capacity, intptr_t buffer) {
  watch::Outside outside;
  return watch::realSDevState(capacity, buffer);
}
int32_t QELT_CALL ZCardGetDevState(intptr_t capacity, intptr_t buffer) {
  watch::Outside outside;
  return watch::realZDevState(capacity, buffer);
}
int32_t QELT_CALL HCardCert_Ordinal_18(intptr_t capacity, intptr_t buffer) {
  watch::Outside outside;
  return watch::realHDevState(capacity, buffer);
}

}  // extern "C"

#endif  // QELT_WATCH_HEAP

namespace {

using card::Bytes;

#if QELT_WATCH_HEAP
#define SKIP_UNLESS_WATCHED() (void)0
#else
#define SKIP_UNLESS_WATCHED() GTEST_SKIP() << "needs malloc interposition (glibc, no sanitizer)"
#endif

// In static storage, so that the only copies on the stack are the library's.
const uint8_t kPin[] = {'J', '7', 'z', '4', 'M', '9'};
const uint8_t kNewPin[] = {'8', 'k', '2', 'Z', '5', 'o'};

#if QELT_WATCH_HEAP
constexpr size_t kCommandCapacity = 20;
const uint8_t kEncodedPin[] = {'A', '7', 'q', '4', 'D', '9'};
const uint8_t kEncodedNewPin[] = {'8', 'b', '2', 'Q', '5', 'f'};

struct Leftovers {
  int32_t result = -1;
  bool pinLeftInStack = false;        // after the call returned
  bool pinLeftAfterEncoding = false;  // when the first copy was freed
  bool pinBesideCommand = false;      // while the driver had the command
};

// The stack guard's value, which every protected frame holds.
__attribute__((always_inline)) inline uint64_t StackGuard() {
#if defined(__x86_64__)
  uint64_t value;
  __asm__ volatile("movq %%fs:0x28, %0" : "=r"(value));
  return value;
#else
  return 0;
#endif
}

// The process's mappings, read before the call without allocating: a word
// that points into one is an address.
struct Mapping {
  uintptr_t begin, end;
};
Mapping mappings[512];
int mappingCount = 0;
char mapsText[1 << 16];

void ReadMappings() {
  mappingCount = 0;
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t length = 0;
  ssize_t got;
  while (length < sizeof mapsText - 1 &&
         (got = ::read(fd, mapsText + length, sizeof mapsText - 1 - length)) > 0)
    length += static_cast<size_t>(got);
  ::close(fd);
  mapsText[length] = '\0';
  auto hex = [](const char *&at) {
    uintptr_t value = 0;
    for (;; ++at) {
      const char c = *at;
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return value;
      value = value << 4 | static_cast<uintptr_t>(digit);
    }
  };
  for (const char *line = mapsText; *line != '\0' && mappingCount < 512;) {
    const char *at = line;
    const uintptr_t begin = hex(at);
    if (*at == '-') {
      ++at;
      // The heap may grow during the call.
      mappings[mappingCount++] = {begin, hex(at) + (uintptr_t{1} << 20)};
    }
    while (*line != '\0' && *line != '\n') ++line;
    if (*line == '\n') ++line;
  }
}

// Eight aligned bytes that chance fills with any pair of bytes: the stack
// guard, and addresses (returns, saved frames, pointers), which the loader
// places at random. A 2-byte PIN matches inside one about once in a few
// hundred calls; a PIN the library left behind is not such a word.
__attribute__((always_inline)) inline bool RandomWord(const volatile uint8_t *at) {
  uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = word << 8 | at[i];
  const uint64_t guard = StackGuard();
  if (guard != 0 && word == guard) return true;
  for (int i = 0; i < mappingCount; ++i)
    if (word >= mappings[i].begin && word < mappings[i].end) return true;
  return false;
}

// Whether the match [p, p + length) lies in such a word; origin is where
// begin was in the stack, for a copy of it.
__attribute__((always_inline)) inline bool InRandomWord(const volatile uint8_t *begin,
                                                        const volatile uint8_t *end,
                                                        uintptr_t origin, const volatile uint8_t *p,
                                                        uint32_t length) {
  const uintptr_t first = origin + static_cast<uintptr_t>(p - begin);
  for (uintptr_t word = first & ~uintptr_t{7}; word < first + length; word += 8) {
    const volatile uint8_t *at = begin + (word - origin);
    if (word >= origin && at + 8 <= end && RandomWord(at)) return true;
  }
  return false;
}

// Whether [begin, end) holds the PIN of m bytes or the new PIN of n bytes,
// plain or encoded, outside [skipBegin, skipEnd), other than by chance in a
// random word. Inlined: searching the stack below the caller must not reuse
// it.
__attribute__((always_inline)) inline bool HoldsPin(const volatile uint8_t *begin,
                                                    const volatile uint8_t *end, uintptr_t origin,
                                                    const volatile uint8_t *skipBegin,
                                                    const volatile uint8_t *skipEnd, uint32_t m,
                                                    uint32_t n) {
  const uint8_t *needles[4] = {kPin, kNewPin, kEncodedPin, kEncodedNewPin};
  const uint32_t lengths[4] = {m, n, m, n};
  for (const volatile uint8_t *p = begin; p < end; ++p) {
    if (p >= skipBegin && p < skipEnd) continue;
    for (int k = 0; k < 4; ++k) {
      if (lengths[k] < 2) continue;
      uint32_t i = 0;
      while (i < lengths[k] && p + i < end && p[i] == needles[k][i]) ++i;
      if (i == lengths[k] && !InRandomWord(begin, end, origin, p, lengths[k])) return true;
    }
  }
  return false;
}

// Below the caller, more than the snapshot and the call's frames reach.
constexpr size_t kPaintedStack = sizeof watch::snapshot + 8192;
constexpr uint8_t kPaint = 0xA5;  // in no PIN here, plain or encoded

// Fills the stack below the caller with one byte, so that what earlier code
// left there cannot match a short PIN by chance: after the call, PIN bytes
// in that range were written by the call. Not inlined: its frame is the
// range the call's frames will use.
__attribute__((noinline)) void PaintStackBelow() {
  volatile uint8_t area[kPaintedStack];
  for (size_t i = 0; i < sizeof area; ++i) area[i] = kPaint;
}

// Runs one call and then, before any other call can reuse the stack below
// this frame, looks through what the library's frames left there. Not
// inlined: its frame bounds the search from above.
__attribute__((noinline)) Leftovers CallAndSearchStack(int32_t (*call)(uint32_t, uint32_t),
                                                       uint32_t m, uint32_t n) {
  Leftovers out;
  const volatile uint8_t *top = static_cast<const volatile uint8_t *>(__builtin_frame_address(0));
  ReadMappings();
  watch::stackTop = top;
  PaintStackBelow();
  out.result = call(m, n);
  const volatile uint8_t *bottom = watch::deepest;
  if (bottom != nullptr && bottom < top) {
    out.pinLeftInStack =
        HoldsPin(bottom, top, reinterpret_cast<uintptr_t>(bottom), nullptr, nullptr, m, n);
  }
  watch::stackTop = nullptr;
  // The command buffer holds the command then, and rightly so: the binary
  // interface has it in a fixed buffer of the calling operation.
  const uintptr_t commandAt = reinterpret_cast<uintptr_t>(watch::command);
  auto beside = [&](const uint8_t *shot, uintptr_t base, size_t size) {
    const bool commandInShot = commandAt >= base && commandAt - base < size;
    const volatile uint8_t *skip = commandInShot ? shot + (commandAt - base) : nullptr;
    return HoldsPin(shot, shot + size, base, skip,
                    skip != nullptr ? skip + kCommandCapacity : nullptr, m, n);
  };
  out.pinLeftAfterEncoding = beside(watch::snapshot, watch::snapshotBase, watch::snapshotSize);
  out.pinBesideCommand = beside(watch::atDriver, watch::atDriverBase, watch::atDriverSize);
  return out;
}
#endif  // QELT_WATCH_HEAP

int32_t Verify(uint32_t m, uint32_t /*unused*/) { return QELT_SCardVerifyUserPin(kPin, m); }
int32_t Change(uint32_t m, uint32_t n) { return QELT_SCardChangeUserPin(kPin, m, kNewPin, n); }

struct PinPath {
  const char *name;
  int32_t (*call)(uint32_t, uint32_t);
  uint32_t m, n;
  std::vector<size_t> copies;  // sizes of the heap copies
};
std::ostream &operator<<(std::ostream &os, const PinPath &p) { return os << p.name; }

const PinPath kPaths[] = {
    {"Verify2", Verify, 2, 0, {2}},
    {"Verify6", Verify, 6, 0, {6}},
    {"Change6And6", Change, 6, 6, {6, 6}},
    {"Change2And5", Change, 2, 5, {2, 5}},
};

struct DriverAnswer {
  const char *name;
  fake::Response response;
  int32_t result;
};
std::ostream &operator<<(std::ostream &os, const DriverAnswer &a) { return os << a.name; }

fake::Response Plain(Bytes bytes) {
  fake::Response r;
  r.bytes = std::move(bytes);
  return r;
}

// Ordinary answers, and hostile ones whose length leaves no status word.
const DriverAnswer kAnswers[] = {
    {"Accepted", Plain({0x90, 0x00}), 1},
    {"Refused", Plain({0x63, 0xC2}), 0},
    {"Length0", card::Reported({0x90, 0x00}, 0), 0},
    {"Length1", card::Reported({0x90, 0x00}, 1), 0},
    {"Length513", card::Reported(Bytes(512, 0x90), 513), 0},
    {"LengthAllOnes", card::Reported({0x90, 0x00}, 0xFFFFFFFFu), 0},
    {"WritesNothing", card::WritesNothing(), 0},
};

TEST(HeapWatchTest, WrapsTheFakes) {
  SKIP_UNLESS_WATCHED();
#if QELT_WATCH_HEAP
  EXPECT_NE(watch::realProtocol, nullptr);
  EXPECT_NE(watch::realSDevState, nullptr);
  EXPECT_NE(watch::realZDevState, nullptr);
  EXPECT_NE(watch::realHDevState, nullptr);
#endif
}

class PinSecrecyTest : public card::CardTest,
                       public ::testing::WithParamInterface<std::tuple<PinPath, DriverAnswer>> {};

TEST_P(PinSecrecyTest, CopiesAreWipedAndFreedBeforeTheDriverAndNothingStays) {
  SKIP_UNLESS_WATCHED();
#if QELT_WATCH_HEAP
  const PinPath &path = std::get<0>(GetParam());
  BindM();
  fake::QueueResponse(std::get<1>(GetParam()).response);

  watch::Arm();
  const Leftovers left = CallAndSearchStack(path.call, path.m, path.n);
  watch::Disarm();

  EXPECT_EQ(left.result, std::get<1>(GetParam()).result);
  ASSERT_EQ(watch::driverCalls, 1);
  EXPECT_EQ(std::vector<size_t>(watch::sizes, watch::sizes + watch::sizeCount), path.copies)
      << "one heap copy of each PIN, of its length, and nothing else";
  EXPECT_EQ(watch::freedDirty, 0) << "a PIN copy was freed with PIN bytes in it";
  EXPECT_EQ(watch::liveAtDriver, 0) << "a PIN copy was still allocated when the command went out";
  EXPECT_EQ(watch::liveCount, 0) << "a PIN copy was never freed";
  EXPECT_GT(watch::snapshotSize, 0u);
  EXPECT_FALSE(left.pinLeftAfterEncoding) << "PIN bytes left in the stack by the encoding";
  EXPECT_GT(watch::atDriverSize, 0u);
  EXPECT_FALSE(left.pinBesideCommand) << "a PIN copy beside the command while the driver had it";
  EXPECT_FALSE(left.pinLeftInStack) << "PIN bytes left in the call's stack";
#endif
}

INSTANTIATE_TEST_SUITE_P(Card, PinSecrecyTest,
                         ::testing::Combine(::testing::ValuesIn(kPaths),
                                            ::testing::ValuesIn(kAnswers)),
                         [](const auto &tpi) {
                           return std::string(std::get<0>(tpi.param).name) + "_" +
                                  std::get<1>(tpi.param).name;
                         });

// A copy that cannot be made: nothing sent, and a copy already made is wiped
// and freed.
struct OutOfMemoryCase {
  const char *name;
  int32_t (*call)(uint32_t, uint32_t);
  int failingAllocation;
};
std::ostream &operator<<(std::ostream &os, const OutOfMemoryCase &c) { return os << c.name; }

const OutOfMemoryCase kOutOfMemory[] = {
    {"VerifyCopy", Verify, 1},
    {"ChangeCurrentCopy", Change, 1},
    {"ChangeNewCopy", Change, 2},
};

class PinOutOfMemoryTest : public card::CardTest,
                           public ::testing::WithParamInterface<OutOfMemoryCase> {};

TEST_P(PinOutOfMemoryTest, SendsNothingAndWipesTheCopyAlreadyMade) {
  SKIP_UNLESS_WATCHED();
#if QELT_WATCH_HEAP
  BindM();
  SetLastError(0);
  watch::Arm(GetParam().failingAllocation);
  const int32_t result = GetParam().call(4, 4);
  watch::Disarm();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(GetLastError(), QELT_ERROR_OUTOFMEMORY);
  EXPECT_EQ(watch::allocations, GetParam().failingAllocation);
  EXPECT_EQ(watch::liveCount, 0);
  EXPECT_EQ(watch::freedDirty, 0);
  EXPECT_EQ(fake::CountOf("mw_protocol"), 0u);
  EXPECT_EQ(card::PinTimes(), card::kNoCount);
#endif
}

INSTANTIATE_TEST_SUITE_P(Card, PinOutOfMemoryTest, ::testing::ValuesIn(kOutOfMemory),
                         [](const auto &tpi) { return std::string(tpi.param.name); });

class NoAllocationTest : public card::CardTest, public ::testing::WithParamInterface<int32_t> {
 protected:
  // Calls everything but the family-M verify and change, armed.
  static void CallEveryOtherPath() {
    for (const exports::Routed &r : exports::kRouted) r.invoke(exports::kSlots);
    uint8_t tries;
    QELT_GetPinTimes(&tries);
    QELT_GetPinTimes(nullptr);
    uint8_t name[37];
    QELT_GetContainerName(name);
    QELT_GetContainerName(nullptr);
    QELT_SCardInstallUserPin(1, 2, 3, 4);
    QELT_GetKeyType();
  }
};

TEST_P(NoAllocationTest, DetectionRoutingRetryCountAndContainerReadAllocateNothing) {
  SKIP_UNLESS_WATCHED();
#if QELT_WATCH_HEAP
  const int32_t keyType = GetParam();
  if (keyType == KEY_TYPE_MCARD) {
    BindM();
  } else {
    Bind(keyType);
  }
  fake::Returns("MCardInstallUserPin", 0);  // install then makes the retry read
  // The first round: a container read that fails at its second exchange and
  // a refused retry read; the second round gets 90 00 throughout.
  card::Answer({0x90, 0x00});
  card::Answer({0x6A, 0x82});
  card::Answer({0x6D, 0x00});
  fake::ClearCalls();

  watch::Arm();
  const int32_t bound = QELT_InitSCard();
  CallEveryOtherPath();
  CallEveryOtherPath();
  if (keyType != KEY_TYPE_MCARD) {
    // Families S, Z and H get the caller's PIN itself, never a copy.
    QELT_SCardVerifyUserPin(kPin, 4);
    QELT_SCardChangeUserPin(kPin, 4, kNewPin, 4);
  }
  QELT_ExitSCard();
  watch::Disarm();

  EXPECT_EQ(bound, 1);
  EXPECT_GT(fake::Calls().size(), 10u);
  EXPECT_EQ(watch::allocations, 0);
#endif
}

INSTANTIATE_TEST_SUITE_P(Card, NoAllocationTest,
                         ::testing::Values(KEY_TYPE_MCARD, KEY_TYPE_SCARD, KEY_TYPE_ZCARD,
                                           KEY_TYPE_HCARD),
                         [](const auto &tpi) { return "KeyType" + std::to_string(tpi.param); });

class RefusedPinCopyTest : public card::CardTest {};

TEST_F(RefusedPinCopyTest, RefusedVerifyAndChangeMakeNoCopy) {
  SKIP_UNLESS_WATCHED();
#if QELT_WATCH_HEAP
  BindM();
  watch::Arm();
  QELT_SCardVerifyUserPin(kPin, 7);
  QELT_SCardVerifyUserPin(nullptr, 4);
  QELT_SCardChangeUserPin(kPin, 1, kNewPin, 4);
  QELT_SCardChangeUserPin(kPin, 4, nullptr, 4);
  QELT_SCardChangeUserPin(nullptr, 4, kNewPin, 4);
  watch::Disarm();
  EXPECT_EQ(watch::allocations, 0);
  EXPECT_EQ(fake::CountOf("mw_protocol"), 0u);
#endif
}

}  // namespace
