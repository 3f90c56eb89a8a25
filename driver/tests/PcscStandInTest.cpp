// The driver's PC/SC reader set against a stand-in of pcsc-lite's functions,
// linked in their place: more readers than slots, every slot index, and
// reader states pcsc-lite reports beyond plain present and empty.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <winscard.h>

#include <string>
#include <vector>

#include "PcscReaders.h"
#include "ReaderBackend.h"

namespace standin {

// A reader is empty and has no ATR unless a test says otherwise.
struct Reader {
  std::string name;
  DWORD state = SCARD_STATE_EMPTY;
  std::vector<BYTE> atr;
};

// Plain globals: the stand-ins below reach them from C.
std::vector<Reader> readers;
// Noted before the lookup, so refused attempts are recorded too. An empty vector therefore proves
// that no connection was tried.
std::vector<std::string> connected;  // every reader SCardConnect was asked for
DWORD mostStatesAsked = 0;           // the largest count SCardGetStatusChange was given

// Returns a pointer into the readers vector, valid until that vector next changes, or null when
// the name is null or unknown.
const Reader *Find(const char *name) {
  for (const Reader &r : readers) {
    if (name != nullptr && r.name == name) return &r;
  }
  return nullptr;
}

// These globals outlive a test, so each test has to start from here; NineReaders calls it before
// filling the list.
void Reset() {
  readers.clear();
  connected.clear();
  mostStatesAsked = 0;
}

}  // namespace standin

extern "C" {

// winscard.h declares these three as external data, so a replacement for the library has to define
// them as well as the functions.
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
  *context = 1;
  return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT) { return SCARD_S_SUCCESS; }

// Only the form the driver uses: the library allocates the list.
LONG SCardListReaders(SCARDCONTEXT, LPCSTR, LPSTR readers, LPDWORD length) {
  // The parameter named readers hides the global one, hence the qualified names. An empty set is
  // reported as an error, not as an empty list.
  if (standin::readers.empty()) return SCARD_E_NO_READERS_AVAILABLE;
  if (*length != SCARD_AUTOALLOCATE) return SCARD_E_INVALID_PARAMETER;
  std::string list;
  for (const standin::Reader &r : standin::readers) list += r.name + '\0';
  // The extra null ends the list. Nine names such as "Reader 5" take 9 bytes each with their
  // nulls, so the length is 81 + 1 = 82.
  list += '\0';
  // The caller owns this block and must give it back through SCardFreeMemory, which calls the
  // matching free.
  char *copy = static_cast<char *>(malloc(list.size()));
  memcpy(copy, list.data(), list.size());
  *reinterpret_cast<char **>(readers) = copy;
  *length = static_cast<DWORD>(list.size());
  return SCARD_S_SUCCESS;
}

LONG SCardFreeMemory(SCARDCONTEXT, LPCVOID memory) {
  free(const_cast<void *>(memory));
  return SCARD_S_SUCCESS;
}

LONG SCardGetStatusChange(SCARDCONTEXT, DWORD, SCARD_READERSTATE *states, DWORD count) {
  // Recorded before any name is looked up, so a call that fails still counts.
  if (count > standin::mostStatesAsked) standin::mostStatesAsked = count;
  for (DWORD i = 0; i < count; ++i) {
    const standin::Reader *r = standin::Find(states[i].szReader);
    // One unknown name fails the whole call, though entries before it have already been filled in.
    if (r == nullptr) return SCARD_E_UNKNOWN_READER;
    // The changed bit is added to every answer, so code that compares the state for equality
    // instead of testing a bit would fail these tests.
    states[i].dwEventState = r->state | SCARD_STATE_CHANGED;
    states[i].cbAtr = static_cast<DWORD>(r->atr.size());
    // The ATR is copied whatever the state says, even for a reader without a card. It has to fit
    // rgbAtr, as the two bytes from NineReaders do.
    if (!r->atr.empty()) memcpy(states[i].rgbAtr, r->atr.data(), r->atr.size());
  }
  return SCARD_S_SUCCESS;
}

// The handle is the reader's position in the list plus 100, so it is never 0. "Reader 0" stands
// third in the list and gets 102.
LONG SCardConnect(SCARDCONTEXT, LPCSTR reader, DWORD, DWORD, LPSCARDHANDLE card, LPDWORD protocol) {
  standin::connected.emplace_back(reader != nullptr ? reader : "");
  const standin::Reader *r = standin::Find(reader);
  if (r == nullptr) return SCARD_E_UNKNOWN_READER;
  if ((r->state & SCARD_STATE_PRESENT) == 0) return SCARD_E_NO_SMARTCARD;
  *card = static_cast<SCARDHANDLE>(r - standin::readers.data()) + 100;
  *protocol = SCARD_PROTOCOL_T1;
  return SCARD_S_SUCCESS;
}

LONG SCardReconnect(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD protocol) {
  *protocol = SCARD_PROTOCOL_T1;
  return SCARD_S_SUCCESS;
}

LONG SCardDisconnect(SCARDHANDLE, DWORD) { return SCARD_S_SUCCESS; }

// Reports success with an ATR length of 0 and leaves the other outputs untouched.
LONG SCardStatus(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD atrLength) {
  *atrLength = 0;
  return SCARD_S_SUCCESS;
}

LONG SCardTransmit(SCARDHANDLE, const SCARD_IO_REQUEST *, LPCBYTE, DWORD, SCARD_IO_REQUEST *,
                   LPBYTE, LPDWORD) {
  // No command ever gets an answer here, so these tests can cover opening, closing and states, but
  // no exchange.
  return SCARD_E_NOT_TRANSACTED;
}

const char *pcsc_stringify_error(const LONG) { return "stand-in error"; }

}  // extern "C"

namespace mwusbd {
namespace {

constexpr DWORD kPresent = SCARD_STATE_PRESENT;
// pcsc-lite counts a reader's events in the upper 16 bits of its state.
constexpr DWORD kEvents = 0x00070000;
// Init returns 16 bits, so the expected status is the low half of the PC/SC code: 0x80100004
// becomes 0x0004.
constexpr uint16_t kBadParameter = SCARD_E_INVALID_PARAMETER & 0xFFFF;

// Nine readers, named so that their order in the list is not slot order.
void NineReaders(DWORD firstState = kPresent) {
  standin::Reset();
  // Once sorted by name, "Reader i" stands at slot index i, which lets the tests derive the
  // expected name from the index. Only Reader 0 takes firstState.
  for (int i : {5, 8, 0, 3, 7, 1, 6, 2, 4}) {
    standin::Reader r;
    r.name = "Reader " + std::to_string(i);
    r.state = i == 0 ? firstState : kPresent;
    r.atr = {0x3B, static_cast<BYTE>(i)};
    standin::readers.push_back(r);
  }
}

TEST(PcscStandIn, EachSlotIndexOpensItsReaderAndEightIsOutOfRange) {
  NineReaders();
  const std::unique_ptr<ReaderBackend> readers = MakePcscReaders();
  for (int32_t index : {0, 1, 6, 7}) {
    // Cleared for each index so that the comparison below proves exactly one connection, to the
    // right reader and with no others tried on the way.
    standin::connected.clear();
    uint32_t handle = 0;
    EXPECT_EQ(readers->Init(index, 1, &handle), 0) << index;
    EXPECT_NE(handle, 0u) << index;
    EXPECT_EQ(standin::connected, std::vector<std::string>{"Reader " + std::to_string(index)});
    EXPECT_EQ(readers->Close(handle), 0) << index;
  }
  // Index 8 is the telling case: a ninth reader with a card exists, yet it must be refused before
  // SCardConnect is reached.
  for (int32_t index : {8, 9, -1}) {
    standin::connected.clear();
    uint32_t handle = 77;
    EXPECT_EQ(readers->Init(index, 1, &handle), kBadParameter) << index;
    EXPECT_TRUE(standin::connected.empty()) << "the ninth reader has no slot: " << index;
  }
}

TEST(PcscStandIn, TheDeviceStateAndTheListingGiveTheNinthReaderNoSlot) {
  NineReaders();
  const std::unique_ptr<ReaderBackend> readers = MakePcscReaders();
  // Four bytes more than the driver may write. They must still hold 'x' afterwards: eight slots,
  // two positions that stay '0', then the untouched tail.
  char state[qelt::DEVICE_STATE_CAPACITY + 4];
  memset(state, 'x', sizeof state);
  EXPECT_EQ(readers->GetDevState(state), 0);
  EXPECT_EQ(std::string(state, sizeof state), "1111111100xxxx");
  // Checked before ListPcscReaders runs, because its own queries could raise the same maximum.
  EXPECT_LE(standin::mostStatesAsked, static_cast<DWORD>(kPcscSlots));

  const PcscListing listing = ListPcscReaders();
  ASSERT_TRUE(listing.ok) << listing.error;
  ASSERT_EQ(listing.readers.size(), 9u);
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(listing.readers[i].name, "Reader " + std::to_string(i));
    // The listing counts slots from 1 and uses 0 for none: i = 7 gives slot 8, i = 8 gives 0.
    EXPECT_EQ(listing.readers[i].slot, i < 8 ? static_cast<int>(i) + 1 : 0) << i;
    EXPECT_TRUE(listing.readers[i].cardPresent) << i;
  }
}

// Only the present bit says a card is there, whatever else is set.
struct StateCase {
  const char *name;
  DWORD state;
  bool present;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const StateCase &c, std::ostream *os) { *os << c.name; }

class PcscReaderState : public ::testing::TestWithParam<StateCase> {};

TEST_P(PcscReaderState, OnlyThePresentBitShowsACard) {
  const StateCase &c = GetParam();
  NineReaders(c.state);
  const std::unique_ptr<ReaderBackend> readers = MakePcscReaders();
  char state[qelt::DEVICE_STATE_CAPACITY];
  EXPECT_EQ(readers->GetDevState(state), 0);
  EXPECT_EQ(state[0], c.present ? '1' : '0') << std::hex << c.state;
  // The other seven readers keep their cards, so an odd state in one slot must not disturb its
  // neighbours: seven '1' and the two trailing '0'.
  EXPECT_EQ(std::string(state + 1, sizeof state - 1), "111111100");

  const PcscListing listing = ListPcscReaders();
  ASSERT_TRUE(listing.ok) << listing.error;
  ASSERT_FALSE(listing.readers.empty());
  EXPECT_EQ(listing.readers[0].cardPresent, c.present);
  EXPECT_EQ(listing.readers[0].atr.empty(), !c.present) << listing.readers[0].atr;
}

// Each state that shows a card has the present bit, alone or with others; the rest lack it,
// including 0 and bits with no card meaning. The last argument turns each case's name into the
// test's suffix, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    States, PcscReaderState,
    ::testing::Values(StateCase{"Present", kPresent, true},
                      StateCase{"PresentInUse", kPresent | SCARD_STATE_INUSE, true},
                      StateCase{"PresentExclusive", kPresent | SCARD_STATE_EXCLUSIVE, true},
                      StateCase{"PresentWithEventCount", kPresent | kEvents, true},
                      StateCase{"Empty", SCARD_STATE_EMPTY, false},
                      StateCase{"EmptyWithEventCount", SCARD_STATE_EMPTY | kEvents, false},
                      StateCase{"Unknown", SCARD_STATE_UNKNOWN, false},
                      StateCase{"Unavailable", SCARD_STATE_UNAVAILABLE, false},
                      StateCase{"Ignored", SCARD_STATE_IGNORE, false},
                      StateCase{"NoBitsAtAll", 0, false},
                      StateCase{"UnknownBitsOnly", 0x0000F800, false}),
    [](const ::testing::TestParamInfo<StateCase> &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace mwusbd
