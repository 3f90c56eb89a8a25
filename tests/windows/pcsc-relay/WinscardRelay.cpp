// A test-only winscard.dll: every call the reader driver makes goes over
// loopback TCP to winscard-relay-helper, which makes it with pcsc-lite. It
// stands in for Wine's own winscard.dll, a stub, when loaded with
// WINEDLLOVERRIDES=winscard=n,b; the port is in QELT_WINSCARD_RELAY_PORT.
// Never shipped.
#define WINSCARDAPI __declspec(dllexport)
// Both macros must be set before winscard.h is included, since its declarations use them; they
// make the definitions below exports of this DLL.
#define WINSCARDDATA __declspec(dllexport)
// winsock2.h must come before windows.h, which sorting would undo.
// clang-format off
#include <winsock2.h>
// clang-format on

#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include <winscard.h>

#include <mutex>
#include <string>
#include <vector>

#include "RelayWire.h"

extern "C" {
// SCARD_PCI_T0, SCARD_PCI_T1 and SCARD_PCI_RAW are the addresses of these three objects, so
// callers need them exported as data. SCardTransmit below reads dwProtocol back out of them.
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};
}

namespace {

// Guards g_socket and a whole exchange on it. SendAll, ReceiveAll and Connected take no lock
// themselves and count on Call holding it.
std::mutex g_mutex;
// One socket serves the whole process, which gives the process a single session, and so one set of
// handle numbers, in the helper.
SOCKET g_socket = INVALID_SOCKET;

bool SendAll(const std::vector<uint8_t> &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const int n = send(g_socket, reinterpret_cast<const char *>(bytes.data() + done),
                       static_cast<int>(bytes.size() - done), 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Loops because recv may return part of what was asked for; a closed connection and an error both
// give false.
bool ReceiveAll(void *data, size_t length) {
  char *p = static_cast<char *>(data);
  while (length > 0) {
    const int n = recv(g_socket, p, static_cast<int>(length), 0);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Connects on the first call, not when the DLL is loaded. If the port variable is missing or the
// connection is refused, g_socket stays unset and the next call tries again.
bool Connected() {
  if (g_socket != INVALID_SOCKET) return true;
  const char *port = getenv("QELT_WINSCARD_RELAY_PORT");
  if (port == nullptr) return false;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(atoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET ||
      connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    if (s != INVALID_SOCKET) closesocket(s);
    return false;
  }
  g_socket = s;
  return true;
}

// One call and its answer; nullopt-like false when the helper is gone, which
// the driver sees as a stopped service.
bool Call(const relay::Writer &request, relay::Reader *answer) {
  // Held from the request to the end of its answer. Answers carry no call number, so another
  // thread's request in between could take the wrong one. A call made during a long status wait
  // therefore waits too.
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!Connected() || !SendAll(request.Message())) return false;
  uint8_t head[4];
  if (!ReceiveAll(head, 4)) return false;
  // Little-endian: 00 01 00 00 is 256. The top byte is cast first because shifting it as a signed
  // int could overflow.
  const uint32_t length = head[0] | head[1] << 8 | head[2] << 16 | uint32_t(head[3]) << 24;
  if (length > relay::kMaxMessage) return false;
  std::vector<uint8_t> body(length);
  if (!ReceiveAll(body.data(), length)) return false;
  *answer = relay::Reader(std::move(body));
  return true;
}

// The result code is the first field of every answer; fill reads the rest. It runs for failed
// calls as well, so each fill decides what to do with rv. If no answer came, fill does not run and
// the caller's outputs stay untouched.
template <typename Fill>
LONG Run(const relay::Writer &request, Fill fill) {
  relay::Reader answer({});
  if (!Call(request, &answer)) return SCARD_E_NO_SERVICE;
  try {
    const LONG rv = static_cast<LONG>(answer.U32());
    fill(answer, rv);
    return rv;
  } catch (const std::exception &) {
    // An answer shorter than fill expects throws in the Reader. The exception becomes an error
    // code here, since the callers use a C interface.
    return SCARD_F_COMM_ERROR;
  }
}

// The value's size goes into length in each case, so a null out asks for the size alone. With
// autoAllocate, out is really the address of a pointer, which receives a new block.
void CopyOut(const std::string &value, void *out, DWORD *length, bool autoAllocate) {
  if (autoAllocate) {
    // The extra byte keeps the request above zero for an empty value. SCardFreeMemory returns the
    // block with free, so the two must stay a pair.
    void *copy = malloc(value.size() + 1);
    if (copy != nullptr) memcpy(copy, value.data(), value.size());
    *static_cast<void **>(out) = copy;
  } else if (out != nullptr && *length >= value.size()) {
    memcpy(out, value.data(), value.size());
  }
  *length = static_cast<DWORD>(value.size());
}

}  // namespace

extern "C" {

LONG WINAPI SCardEstablishContext(DWORD scope, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
  // If the helper could not establish a context it sends 0, and that is what context receives.
  return Run(relay::Writer().U32(relay::kEstablish).U32(scope),
             [&](relay::Reader &in, LONG) { *context = in.U32(); });
}

LONG WINAPI SCardReleaseContext(SCARDCONTEXT context) {
  // Handles given out by this DLL are the helper's 32-bit numbers, so narrowing them loses
  // nothing.
  return Run(relay::Writer().U32(relay::kRelease).U32(static_cast<uint32_t>(context)),
             [](relay::Reader &, LONG) {});
}

LONG WINAPI SCardFreeMemory(SCARDCONTEXT, LPCVOID memory) {
  free(const_cast<void *>(memory));
  return SCARD_S_SUCCESS;
}

LONG WINAPI SCardListReadersA(SCARDCONTEXT context, LPCSTR, LPSTR readers, LPDWORD length) {
  return Run(relay::Writer().U32(relay::kListReaders).U32(static_cast<uint32_t>(context)),
             [&](relay::Reader &in, LONG rv) {
               // The group argument is ignored: the helper asks for all readers.
               // SCARD_AUTOALLOCATE is compared before CopyOut replaces the length.
               const std::string names = in.Bytes();
               if (rv == SCARD_S_SUCCESS)
                 CopyOut(names, readers, length, *length == SCARD_AUTOALLOCATE);
             });
}

LONG WINAPI SCardGetStatusChangeA(SCARDCONTEXT context, DWORD timeout, LPSCARD_READERSTATEA states,
                                  DWORD count) {
  relay::Writer request;
  request.U32(relay::kGetStatusChange).U32(static_cast<uint32_t>(context)).U32(timeout).U32(count);
  for (DWORD i = 0; i < count; ++i) request.Text(states[i].szReader).U32(states[i].dwCurrentState);
  return Run(request, [&](relay::Reader &in, LONG) {
    const uint32_t answered = in.U32();
    // Bounded by both counts: states has count entries, and reading past answered would throw.
    for (DWORD i = 0; i < count && i < answered; ++i) {
      states[i].dwEventState = in.U32();
      const std::string atr = in.Bytes();
      // The ATR is cut to the room in rgbAtr, and cbAtr records the length actually copied.
      states[i].cbAtr = static_cast<DWORD>(std::min<size_t>(atr.size(), sizeof states[i].rgbAtr));
      memcpy(states[i].rgbAtr, atr.data(), states[i].cbAtr);
    }
  });
}

LONG WINAPI SCardConnectA(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols,
                          LPSCARDHANDLE card, LPDWORD active) {
  // The fields must keep the order in which the helper's kConnect case reads them.
  return Run(relay::Writer()
                 .U32(relay::kConnect)
                 .U32(static_cast<uint32_t>(context))
                 .Text(reader)
                 .U32(share)
                 .U32(protocols),
             [&](relay::Reader &in, LONG) {
               *card = in.U32();
               *active = in.U32();
             });
}

LONG WINAPI SCardReconnect(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD init,
                           LPDWORD active) {
  return Run(relay::Writer()
                 .U32(relay::kReconnect)
                 .U32(static_cast<uint32_t>(card))
                 .U32(share)
                 .U32(protocols)
                 .U32(init),
             [&](relay::Reader &in, LONG) {
               // Read even when the caller passes no place for it.
               const uint32_t protocol = in.U32();
               if (active != nullptr) *active = protocol;
             });
}

LONG WINAPI SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
  return Run(
      relay::Writer().U32(relay::kDisconnect).U32(static_cast<uint32_t>(card)).U32(disposition),
      [](relay::Reader &, LONG) {});
}

LONG WINAPI SCardStatusA(SCARDHANDLE card, LPSTR reader, LPDWORD readerLength, LPDWORD state,
                         LPDWORD protocol, LPBYTE atr, LPDWORD atrLength) {
  return Run(relay::Writer().U32(relay::kStatus).U32(static_cast<uint32_t>(card)),
             [&](relay::Reader &in, LONG rv) {
               // The fields are taken in wire order before rv is looked at; on failure the outputs
               // stay unchanged.
               std::string name = in.Bytes();
               const uint32_t cardState = in.U32();
               const uint32_t cardProtocol = in.U32();
               const std::string answer = in.Bytes();
               if (rv != SCARD_S_SUCCESS) return;
               // The name travels without its terminator, which is added here and counted: "ABC"
               // gives a length of 4.
               name.push_back('\0');
               if (readerLength != nullptr) CopyOut(name, reader, readerLength, false);
               if (state != nullptr) *state = cardState;
               if (protocol != nullptr) *protocol = cardProtocol;
               if (atrLength != nullptr) CopyOut(answer, atr, atrLength, false);
             });
}

LONG WINAPI SCardTransmit(SCARDHANDLE card, LPCSCARD_IO_REQUEST send, LPCBYTE command,
                          DWORD commandLength, LPSCARD_IO_REQUEST, LPBYTE response,
                          LPDWORD responseLength) {
  // Only the protocol of the send header travels. responseLength must hold the buffer's size on
  // entry, as it tells the helper how much to accept.
  return Run(relay::Writer()
                 .U32(relay::kTransmit)
                 .U32(static_cast<uint32_t>(card))
                 .U32(send != nullptr ? send->dwProtocol : SCARD_PROTOCOL_RAW)
                 .Bytes(command, commandLength)
                 .U32(*responseLength),
             [&](relay::Reader &in, LONG rv) {
               const std::string answer = in.Bytes();
               if (rv == SCARD_S_SUCCESS) CopyOut(answer, response, responseLength, false);
             });
}

}  // extern "C"
