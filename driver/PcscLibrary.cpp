// pcsc-lite, loaded on the first PC/SC call instead of at every start: a
// process in virtual mode never maps it. Each function below stands for the
// library's own of the same name and forwards to it; when the library
// cannot be loaded, each answers SCARD_E_NO_SERVICE and the error text
// names the library and the loader's reason.
#include <dlfcn.h>
#include <winscard.h>

#include <mutex>
#include <string>

namespace {

// The name carries the library's major version, so the loader looks for the run-time file itself
// and does not need the unversioned link that comes with development packages.
constexpr const char *kLibrary = "libpcsclite.so.1";

// Holds one of two states once loading has finished: handle set and every pointer bound, or handle
// null and failure filled in. The forwarding functions test handle alone and rely on this.
struct Library {
  void *handle = nullptr;
  std::string failure;
  // The pointer types are taken from the header's declarations, so a forwarding call that does not
  // fit the prototype fails to compile.
  decltype(&::SCardEstablishContext) establishContext = nullptr;
  decltype(&::SCardReleaseContext) releaseContext = nullptr;
  decltype(&::SCardConnect) connect = nullptr;
  decltype(&::SCardReconnect) reconnect = nullptr;
  decltype(&::SCardDisconnect) disconnect = nullptr;
  decltype(&::SCardStatus) status = nullptr;
  decltype(&::SCardGetStatusChange) getStatusChange = nullptr;
  decltype(&::SCardTransmit) transmit = nullptr;
  decltype(&::SCardListReaders) listReaders = nullptr;
  decltype(&::SCardFreeMemory) freeMemory = nullptr;
  decltype(&::pcsc_stringify_error) stringifyError = nullptr;
};

// F is deduced from the field, so the symbol's address takes whatever type the field has. Nothing
// checks that name and field belong together; each pair has to be matched by hand.
template <typename F>
bool Bind(void *handle, const char *name, F &out) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  return out != nullptr;
}

// Loaded once; never unloaded, as a linked library would not be.
const Library &Pcsc() {
  static Library library;
  static std::once_flag once;
  // Concurrent first callers wait here until the load has ended, and afterwards library is only
  // read, so no further lock is needed. A failed load also counts as done: it is not tried again
  // in this process.
  std::call_once(once, [] {
    // Searched in the library itself only, never in this program, where
    // the names below would find these stand-ins again.
    void *handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // Read at once, because a later dl call can replace the message, and copied into failure for
      // the same reason.
      const char *why = dlerror();
      library.failure = std::string(kLibrary) + " cannot be loaded: " + (why ? why : "unknown");
      return;
    }
    // The chain stops at the first missing name, leaving the fields after it null.
    const bool complete = Bind(handle, "SCardEstablishContext", library.establishContext) &&
                          Bind(handle, "SCardReleaseContext", library.releaseContext) &&
                          Bind(handle, "SCardConnect", library.connect) &&
                          Bind(handle, "SCardReconnect", library.reconnect) &&
                          Bind(handle, "SCardDisconnect", library.disconnect) &&
                          Bind(handle, "SCardStatus", library.status) &&
                          Bind(handle, "SCardGetStatusChange", library.getStatusChange) &&
                          Bind(handle, "SCardTransmit", library.transmit) &&
                          Bind(handle, "SCardListReaders", library.listReaders) &&
                          Bind(handle, "SCardFreeMemory", library.freeMemory) &&
                          Bind(handle, "pcsc_stringify_error", library.stringifyError);
    if (!complete) {
      dlclose(handle);
      // Drops pointers into the library just closed: if SCardTransmit were missing, the seven
      // bound before it would still be set. The reason is written afterwards because this
      // assignment clears failure too.
      library = Library{};
      library.failure = std::string(kLibrary) + " lacks a PC/SC function";
      return;
    }
    // Set last, once all eleven functions are bound, since a non-null handle is what lets calls
    // through.
    library.handle = handle;
  });
  return library;
}

}  // namespace

// The protocol control blocks, as the library defines them.
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
// The header's SCARD_PCI_T1 is the address of this object, so it must exist in this program even
// when the library is never loaded.
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

extern "C" {

LONG SCardEstablishContext(DWORD scope, LPCVOID reserved1, LPCVOID reserved2,
                           LPSCARDCONTEXT context) {
  const Library &pcsc = Pcsc();
  // The caller's context is left unwritten here. WithContext returns this error without a second
  // attempt, and the driver reports its low 16 bits, 0x001D.
  if (pcsc.handle == nullptr) return SCARD_E_NO_SERVICE;
  return pcsc.establishContext(scope, reserved1, reserved2, context);
}

LONG SCardReleaseContext(SCARDCONTEXT context) {
  const Library &pcsc = Pcsc();
  if (pcsc.handle == nullptr) return SCARD_E_NO_SERVICE;
  return pcsc.releaseContext(context);
}

LONG SCardConnect(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD protocols,
                  LPSCARDHANDLE card, LPDWORD activeProtocol) {
  const Library &pcsc = Pcsc();
  if (pcsc.handle == nullptr) return SCARD_E_NO_SERVICE;
  return pcsc.connect(context, reader, shareMode, protocols, card, activeProtocol);
}

LONG SCardReconnect(SCARDHANDLE card, DWORD shareMode, DWORD protocols, DWORD initialization,
                    LPDWORD activeProtocol) {
  const Library &pcsc = Pcsc();
  if (pcsc.handle == nullptr) return SCARD_E_NO_SERVICE;
  return pcsc.reconnect(card, shareMode, protocols, initialization, activeProtocol);
}

LONG SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
  const Library &pcsc = Pcsc();
  if (pcsc.handle == nullptr) return SCARD_E_NO_SERVICE;
  return pcsc.disconnect(card, disposition);
}

LONG SCardStatus(SCARDHANDLE card, LPSTR readerName, LPDWORD readerLength, LPDWORD state,
                 LPDWORD protocol, LPBYTE atr, LPDWORD atrLength) {
  const Library &pcsc = Pcsc();
  if (pcsc.handle == nullptr) return SCARD_E_NO_SERVICE;
  return pcsc.status(card, readerName, readerLength, state, protocol, atr, atrLength);
}

LONG SCardGetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE *states,
                          DWORD count) {
  const Library &pcsc = Pcsc();
  if (pcsc.handle == nullptr) return SCARD_E_NO_SERVICE;
  return pcsc.getStatusChange(context, timeout, states, count);
}

LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, LPCBYTE send,
                   DWORD sendLength, SCARD_IO_REQUEST *receivePci, LPBYTE receive,
                   LPDWORD receiveLength) {
  // On refusal receiveLength keeps the capacity passed in, so callers must look at the result
  // before trusting it.
  const Library &pcsc = Pcsc();
  if (pcsc.handle == nullptr) return SCARD_E_NO_SERVICE;
  return pcsc.transmit(card, sendPci, send, sendLength, receivePci, receive, receiveLength);
}

LONG SCardListReaders(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length) {
  const Library &pcsc = Pcsc();
  if (pcsc.handle == nullptr) return SCARD_E_NO_SERVICE;
  return pcsc.listReaders(context, groups, readers, length);
}

// Frees lists the library allocated itself under SCARD_AUTOALLOCATE, so it has to reach the same
// library that SCardListReaders did.
LONG SCardFreeMemory(SCARDCONTEXT context, LPCVOID memory) {
  const Library &pcsc = Pcsc();
  if (pcsc.handle == nullptr) return SCARD_E_NO_SERVICE;
  return pcsc.freeMemory(context, memory);
}

const char *pcsc_stringify_error(const LONG code) {
  const Library &pcsc = Pcsc();
  // Without the library the code is ignored and any value gives the load failure. The text belongs
  // to the static Library, so the caller must not free it.
  if (pcsc.handle == nullptr) return pcsc.failure.c_str();
  return pcsc.stringifyError(code);
}

}  // extern "C"
