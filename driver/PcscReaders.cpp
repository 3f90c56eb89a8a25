// The driver's slots served by the machine's PC/SC readers (pcsc-lite).
//
// Statuses are the low 16 bits of the PC/SC code (all PC/SC errors are
// 0x801000xx, so none of them maps to 0); mw_protocol and mw_close give the
// whole PC/SC code. A failed exchange always leaves a response length of 0.
//
// One source for pcsc-lite and Windows' winscard.dll, which offer the same
// API; the differences (headers, the ANSI names, a few constants, the error
// text, and the fork rule, which Windows has no use for) are at the top.
#include "PcscReaders.h"

#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#include <winscard.h>
#else
#include <unistd.h>
#include <winscard.h>
#include <wintypes.h>
#endif

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "ApduTrace.h"
#include "ReaderBackend.h"

namespace mwusbd {

std::vector<std::string> PcscSlotOrder(const char *multiString, size_t length) {
  std::vector<std::string> names;
  if (multiString == nullptr) return names;
  size_t at = 0;
  while (at < length) {
    const void *end = memchr(multiString + at, '\0', length - at);
    // An unterminated tail is not a name.
    if (end == nullptr) break;
    // memchr found the end at or after `at`: the difference is not negative.
    const size_t nameLength =
        static_cast<size_t>(static_cast<const char *>(end) - (multiString + at));
    if (nameLength == 0) break;
    names.emplace_back(multiString + at, nameLength);
    at += nameLength + 1;
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

namespace {

#ifdef _WIN32
// Reader names are UTF-8 bytes on Linux; the ANSI functions give the same
// bytes for the ASCII names of readers.
#define QELT_SCardListReaders SCardListReadersA
#define QELT_SCardConnect SCardConnectA
#define QELT_SCardStatus SCardStatusA
#define QELT_SCardGetStatusChange SCardGetStatusChangeA
using ReaderState = SCARD_READERSTATEA;
constexpr DWORD kMaxReaderName = 256;
constexpr DWORD kMaxAtrSize = 36;
constexpr DWORD kMaxResponse = 65538;  // an extended APDU's 65536 bytes and status

std::string PcscErrorText(LONG rv) {
  char text[48];
  snprintf(text, sizeof text, "PC/SC error 0x%08lX", static_cast<unsigned long>(rv));
  return text;
}

// Windows has no fork: a context never passes to another process.
using Owner = int;
Owner CurrentOwner() { return 1; }
#else
#define QELT_SCardListReaders SCardListReaders
#define QELT_SCardConnect SCardConnect
#define QELT_SCardStatus SCardStatus
#define QELT_SCardGetStatusChange SCardGetStatusChange
using ReaderState = SCARD_READERSTATE;
constexpr DWORD kMaxReaderName = MAX_READERNAME;
constexpr DWORD kMaxAtrSize = MAX_ATR_SIZE;
constexpr DWORD kMaxResponse = MAX_BUFFER_SIZE_EXTENDED;

std::string PcscErrorText(LONG rv) { return pcsc_stringify_error(rv); }

using Owner = pid_t;
Owner CurrentOwner() { return getpid(); }
#endif

constexpr const char *kTraceOrigin = "pcsc";

uint16_t StatusOf(LONG rv) { return static_cast<uint16_t>(static_cast<uint32_t>(rv) & 0xFFFF); }

int32_t ResultOf(LONG rv) { return static_cast<int32_t>(static_cast<uint32_t>(rv)); }

// Errors after which the context is worth establishing afresh: the daemon
// went away or was restarted under us.
bool ContextLost(LONG rv) {
  return rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED ||
         rv == SCARD_E_INVALID_HANDLE || rv == SCARD_F_COMM_ERROR;
}

// The reader names in slot order; an empty list when there are none.
LONG ListSlots(SCARDCONTEXT context, std::vector<std::string> *names) {
  names->clear();
  LPSTR list = nullptr;
  DWORD length = SCARD_AUTOALLOCATE;
  LONG rv = QELT_SCardListReaders(context, nullptr, reinterpret_cast<LPSTR>(&list), &length);
  if (rv == SCARD_E_NO_READERS_AVAILABLE) return SCARD_S_SUCCESS;
  if (rv != SCARD_S_SUCCESS) return rv;
  *names = PcscSlotOrder(list, length);
  SCardFreeMemory(context, list);
  return SCARD_S_SUCCESS;
}

const SCARD_IO_REQUEST *PciFor(DWORD protocol) {
  switch (protocol) {
    case SCARD_PROTOCOL_T0:
      return SCARD_PCI_T0;
    case SCARD_PROTOCOL_T1:
      return SCARD_PCI_T1;
    default:
      return SCARD_PCI_RAW;
  }
}

class PcscReaders;

// The driver keeps its reader set for the life of the process; its
// connections and context are still given back to pcsc-lite when this
// library is unloaded, before pcsc-lite itself is.
struct LiveReaders {
  std::mutex mutex;
  std::set<PcscReaders *> all;
  ~LiveReaders();
};
LiveReaders g_live;

class PcscReaders final : public ReaderBackend {
 public:
  PcscReaders() : trace_(ApduTraceRequested()) {
    std::lock_guard<std::mutex> lock(g_live.mutex);
    g_live.all.insert(this);
  }

  ~PcscReaders() override {
    {
      std::lock_guard<std::mutex> lock(g_live.mutex);
      g_live.all.erase(this);
    }
    ReleaseAll();
  }

  // Closes every connection and the context; a later call starts afresh.
  void ReleaseAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    ForgetInherited();
    for (auto &entry : open_) SCardDisconnect(entry.second.card, SCARD_LEAVE_CARD);
    open_.clear();
    DropContext();
  }

  uint16_t GetDevState(char *deviceState) override {
    if (deviceState == nullptr) return StatusOf(SCARD_E_INVALID_PARAMETER);
    memset(deviceState, '0', qelt::DEVICE_STATE_CAPACITY);
    std::lock_guard<std::mutex> lock(mutex_);
    ForgetInherited();
    std::vector<std::string> names;
    LONG rv = WithContext([&] { return ListSlots(context_, &names); });
    if (rv != SCARD_S_SUCCESS) return StatusOf(rv);
    const size_t count = std::min<size_t>(names.size(), kPcscSlots);
    if (count == 0) return 0;
    ReaderState states[kPcscSlots];
    memset(states, 0, sizeof states);
    for (size_t i = 0; i < count; ++i) {
      states[i].szReader = names[i].c_str();
      states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    // Zero timeout: against an unaware state the current state comes back
    // at once.
    rv = QELT_SCardGetStatusChange(context_, 0, states, static_cast<DWORD>(count));
    if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT) return StatusOf(rv);
    for (size_t i = 0; i < count; ++i) {
      if ((states[i].dwEventState & SCARD_STATE_PRESENT) != 0) deviceState[i] = '1';
    }
    return 0;
  }

  uint16_t Init(int32_t slotIndex, int32_t /*mode*/, uint32_t *readerHandle) override {
    if (readerHandle == nullptr || slotIndex < 0 || slotIndex >= kPcscSlots) {
      return StatusOf(SCARD_E_INVALID_PARAMETER);
    }
    *readerHandle = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    ForgetInherited();
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    std::string name;
    LONG rv = WithContext([&] {
      std::vector<std::string> names;
      LONG listed = ListSlots(context_, &names);
      if (listed != SCARD_S_SUCCESS) return listed;
      if (static_cast<size_t>(slotIndex) >= names.size()) return LONG(SCARD_E_UNKNOWN_READER);
      name = names[static_cast<size_t>(slotIndex)];
      return QELT_SCardConnect(context_, name.c_str(), SCARD_SHARE_SHARED,
                               SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
    });
    if (rv != SCARD_S_SUCCESS) return StatusOf(rv);
    const uint32_t handle = NextHandle();
    open_[handle] = Open{card, protocol, name};
    *readerHandle = handle;
    return 0;
  }

  uint16_t Reset(uint32_t readerHandle, uint8_t *atr, uint32_t *atrLength) override {
    if (atr == nullptr || atrLength == nullptr) return StatusOf(SCARD_E_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(mutex_);
    ForgetInherited();
    Open *open = Find(readerHandle);
    if (open == nullptr) return StatusOf(SCARD_E_INVALID_HANDLE);
    DWORD protocol = 0;
    LONG rv = SCardReconnect(open->card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                             SCARD_RESET_CARD, &protocol);
    if (rv != SCARD_S_SUCCESS) return StatusOf(rv);
    open->protocol = protocol;
    char reader[kMaxReaderName + 1];
    DWORD readerLength = sizeof reader;
    DWORD state = 0;
    BYTE answer[kMaxAtrSize];
    DWORD answerLength = sizeof answer;
    rv = QELT_SCardStatus(open->card, reader, &readerLength, &state, &protocol, answer,
                          &answerLength);
    if (rv != SCARD_S_SUCCESS) return StatusOf(rv);
    if (answerLength > *atrLength) return StatusOf(SCARD_E_INSUFFICIENT_BUFFER);
    memcpy(atr, answer, answerLength);
    // No larger than *atrLength, checked above.
    *atrLength = static_cast<uint32_t>(answerLength);
    return 0;
  }

  int32_t Protocol(uint32_t readerHandle, uint32_t commandLength, const uint8_t *command,
                   uint32_t *responseLength, uint8_t *response) override {
    if (responseLength == nullptr) return ResultOf(SCARD_E_INVALID_PARAMETER);
    const uint32_t capacity = *responseLength;
    *responseLength = 0;
    if (command == nullptr || commandLength == 0 || response == nullptr) {
      return ResultOf(SCARD_E_INVALID_PARAMETER);
    }
    if (trace_) TraceApduCommand(kTraceOrigin, command, commandLength);
    LONG rv;
    DWORD received = std::min<uint32_t>(capacity, kMaxResponse);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ForgetInherited();
      Open *open = Find(readerHandle);
      if (open == nullptr) {
        rv = SCARD_E_INVALID_HANDLE;
      } else {
        rv = SCardTransmit(open->card, PciFor(open->protocol), command, commandLength, nullptr,
                           response, &received);
        if (rv == SCARD_W_RESET_CARD) {
          // Another application reset the card: this command is lost with
          // the card's security state, but the connection is acknowledged
          // so that the next one goes through.
          DWORD protocol = 0;
          if (SCardReconnect(open->card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                             SCARD_LEAVE_CARD, &protocol) == SCARD_S_SUCCESS) {
            open->protocol = protocol;
          }
        }
      }
    }
    if (rv != SCARD_S_SUCCESS) {
      if (trace_) WriteTraceLine(kTraceOrigin, '<', "failed: " + PcscErrorText(rv));
      return ResultOf(rv);
    }
    // SCardTransmit writes no more than the room it was given.
    *responseLength = static_cast<uint32_t>(received);
    if (trace_) TraceApduResponse(kTraceOrigin, command, commandLength, response, received);
    return 0;
  }

  int32_t Close(uint32_t readerHandle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ForgetInherited();
    auto found = open_.find(readerHandle);
    if (found == open_.end()) return ResultOf(SCARD_E_INVALID_HANDLE);
    const SCARDHANDLE card = found->second.card;
    open_.erase(found);
    return ResultOf(SCardDisconnect(card, SCARD_LEAVE_CARD));
  }

 private:
  struct Open {
    SCARDHANDLE card;
    DWORD protocol;
    std::string reader;
  };

  // Runs step with a context, and once more with a fresh one when the old
  // context turns out to belong to a daemon that is gone.
  template <typename Step>
  LONG WithContext(Step step) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!haveContext_) {
        LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_);
        if (rv != SCARD_S_SUCCESS) return rv;
        haveContext_ = true;
        owner_ = CurrentOwner();
      }
      LONG rv = step();
      if (!ContextLost(rv) || attempt == 1) return rv;
      DropContext();
    }
    return SCARD_F_INTERNAL_ERROR;
  }

  // A forked child shares the parent's socket to pcscd: disconnecting or
  // releasing through it would end the parent's connections. The child
  // forgets them and, if it uses the readers itself, opens its own context.
  void ForgetInherited() {
    if (owner_ == 0 || owner_ == CurrentOwner()) return;
    open_.clear();
    haveContext_ = false;
    context_ = 0;
    owner_ = 0;
  }

  void DropContext() {
    if (haveContext_) SCardReleaseContext(context_);
    haveContext_ = false;
    context_ = 0;
  }

  Open *Find(uint32_t handle) {
    auto found = open_.find(handle);
    return found == open_.end() ? nullptr : &found->second;
  }

  // Never 0, and never one given out before in this process (short of 2^32
  // opens), so a stale handle cannot reach a newer reader.
  uint32_t NextHandle() {
    do {
      ++lastHandle_;
    } while (lastHandle_ == 0 || open_.count(lastHandle_) != 0);
    return lastHandle_;
  }

  const bool trace_;
  std::mutex mutex_;
  SCARDCONTEXT context_ = 0;
  bool haveContext_ = false;
  Owner owner_ = 0;  // the process that established the last context, or 0
  uint32_t lastHandle_ = 0;
  std::map<uint32_t, Open> open_;
};

LiveReaders::~LiveReaders() {
  std::lock_guard<std::mutex> lock(mutex);
  for (PcscReaders *readers : all) readers->ReleaseAll();
}

std::string Hex(const BYTE *bytes, DWORD length) {
  return FormatApdu(bytes, length, false, kMaxAtrSize);
}

}  // namespace

std::unique_ptr<ReaderBackend> MakePcscReaders() { return std::make_unique<PcscReaders>(); }

PcscListing ListPcscReaders() {
  PcscListing listing;
  SCARDCONTEXT context = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
  if (rv != SCARD_S_SUCCESS) {
    listing.error = "no PC/SC service: " + PcscErrorText(rv);
    return listing;
  }
  std::vector<std::string> names;
  rv = ListSlots(context, &names);
  if (rv == SCARD_S_SUCCESS && !names.empty()) {
    std::vector<ReaderState> states(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      memset(&states[i], 0, sizeof states[i]);
      states[i].szReader = names[i].c_str();
      states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    rv = QELT_SCardGetStatusChange(context, 0, states.data(), static_cast<DWORD>(states.size()));
    if (rv == SCARD_E_TIMEOUT) rv = SCARD_S_SUCCESS;
    for (size_t i = 0; rv == SCARD_S_SUCCESS && i < names.size(); ++i) {
      PcscReaderInfo info;
      info.slot = i < static_cast<size_t>(kPcscSlots) ? static_cast<int>(i) + 1 : 0;
      info.name = names[i];
      info.cardPresent = (states[i].dwEventState & SCARD_STATE_PRESENT) != 0;
      if (info.cardPresent) {
        info.atr = Hex(states[i].rgbAtr, std::min<DWORD>(states[i].cbAtr, kMaxAtrSize));
      }
      listing.readers.push_back(std::move(info));
    }
  }
  if (rv != SCARD_S_SUCCESS) {
    listing.readers.clear();
    listing.error = "listing the readers failed: " + PcscErrorText(rv);
  } else {
    listing.ok = true;
  }
  SCardReleaseContext(context);
  return listing;
}

}  // namespace mwusbd
