// The native end of the test-only winscard.dll: serves its calls, one
// connection per Windows process, with pcsc-lite against the machine's pcscd.
//   winscard-relay-helper PORTFILE
// Listens on a free loopback port, writes its number to PORTFILE, and serves
// until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>
#include <winscard.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "RelayWire.h"

namespace {

// A stream socket may hand over fewer bytes than asked for, so this loops until length is met. End
// of stream and a read error both give false. A length of 0 succeeds without reading, which is how
// an empty message body passes.
bool ReadAll(int fd, void *data, size_t length) {
  uint8_t *p = static_cast<uint8_t *>(data);
  while (length > 0) {
    const ssize_t n = read(fd, p, length);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// A write may take only part of the buffer; done marks where the next one resumes.
bool WriteAll(int fd, const std::vector<uint8_t> &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One Windows process: its contexts and connections by wire number. What it
// leaves open is released when it goes.
class Session {
 public:
  // Cards go before the contexts they were opened under, while their handles are still valid, so
  // each can be closed with SCARD_LEAVE_CARD, which does not reset it.
  ~Session() {
    for (auto &card : cards_) SCardDisconnect(card.second, SCARD_LEAVE_CARD);
    for (auto &context : contexts_) SCardReleaseContext(context.second);
  }

  // Reads the call number, then the call's fields in the order the DLL wrote them, and answers
  // with the result code first, which the DLL's Run expects. An unknown call or a message that
  // ends too early throws, and that ends the connection.
  relay::Writer Serve(relay::Reader &in) {
    relay::Writer out;
    switch (in.U32()) {
      case relay::kEstablish: {
        SCARDCONTEXT context = 0;
        const LONG rv = SCardEstablishContext(in.U32(), nullptr, nullptr, &context);
        // On failure the number sent is 0, which Keep does not hand out early on: its first number
        // is 0x101.
        out.U32(static_cast<uint32_t>(rv))
            .U32(rv == SCARD_S_SUCCESS ? Keep(contexts_, context) : 0);
        break;
      }
      case relay::kRelease: {
        const uint32_t id = in.U32();
        LONG rv = SCARD_E_INVALID_HANDLE;
        if (auto found = contexts_.find(id); found != contexts_.end()) {
          rv = SCardReleaseContext(found->second);
          // The entry goes whatever the result was, so the destructor will not release the same
          // context a second time.
          contexts_.erase(found);
        }
        out.U32(static_cast<uint32_t>(rv));
        break;
      }
      case relay::kListReaders: {
        const SCARDCONTEXT context = Context(in.U32());
        DWORD length = 0;
        // The first call has no buffer and only learns the length; the second fills a string of
        // that size.
        LONG rv = SCardListReaders(context, nullptr, nullptr, &length);
        std::string names(length, '\0');
        if (rv == SCARD_S_SUCCESS) rv = SCardListReaders(context, nullptr, names.data(), &length);
        // The second call sets length again, so the string is cut to what was really written, or
        // emptied on failure. The names are separated by null characters, which survive because
        // the wire carries a length.
        names.resize(rv == SCARD_S_SUCCESS ? length : 0);
        out.U32(static_cast<uint32_t>(rv)).Text(names);
        break;
      }
      case relay::kGetStatusChange: {
        const SCARDCONTEXT context = Context(in.U32());
        const DWORD timeout = in.U32();
        const uint32_t count = in.U32();
        // The count comes from the wire and sizes both vectors below, so it is checked before
        // anything is allocated: 64 passes, 65 throws.
        if (count > 64) throw std::runtime_error("relay: too many readers");
        std::vector<std::string> names(count);
        std::vector<SCARD_READERSTATE> states(count);
        for (uint32_t i = 0; i < count; ++i) {
          names[i] = in.Bytes();
          states[i] = SCARD_READERSTATE{};
          // This points into names, which got its full size up front. Growing it inside the loop
          // could move the strings and leave earlier pointers dangling.
          states[i].szReader = names[i].c_str();
          states[i].dwCurrentState = in.U32();
        }
        // This may block for the whole timeout, but only the thread of this connection waits.
        const LONG rv = SCardGetStatusChange(context, timeout, states.data(), count);
        // The count and one entry per reader follow even when the call failed, so the layout does
        // not depend on the result.
        out.U32(static_cast<uint32_t>(rv)).U32(count);
        for (const SCARD_READERSTATE &state : states) {
          out.U32(static_cast<uint32_t>(state.dwEventState));
          out.Bytes(state.rgbAtr, std::min<DWORD>(state.cbAtr, relay::kAtrBytes));
        }
        break;
      }
      case relay::kConnect: {
        const SCARDCONTEXT context = Context(in.U32());
        const std::string name = in.Bytes();
        const DWORD share = in.U32();
        const DWORD protocols = in.U32();
        SCARDHANDLE card = 0;
        DWORD active = 0;
        const LONG rv = SCardConnect(context, name.c_str(), share, protocols, &card, &active);
        out.U32(static_cast<uint32_t>(rv))
            .U32(rv == SCARD_S_SUCCESS ? Keep(cards_, card) : 0)
            .U32(static_cast<uint32_t>(active));
        break;
      }
      case relay::kReconnect: {
        const SCARDHANDLE card = Card(in.U32());
        const DWORD share = in.U32();
        const DWORD protocols = in.U32();
        const DWORD init = in.U32();
        DWORD active = 0;
        // The handle survives a reconnect, so the caller's number stays good and only the newly
        // active protocol goes back.
        const LONG rv = SCardReconnect(card, share, protocols, init, &active);
        out.U32(static_cast<uint32_t>(rv)).U32(static_cast<uint32_t>(active));
        break;
      }
      case relay::kDisconnect: {
        const uint32_t id = in.U32();
        const DWORD disposition = in.U32();
        LONG rv = SCARD_E_INVALID_HANDLE;
        if (auto found = cards_.find(id); found != cards_.end()) {
          rv = SCardDisconnect(found->second, disposition);
          // As with a released context, the number is forgotten even if pcsc-lite reported an
          // error.
          cards_.erase(found);
        }
        out.U32(static_cast<uint32_t>(rv));
        break;
      }
      case relay::kStatus: {
        const SCARDHANDLE card = Card(in.U32());
        char reader[MAX_READERNAME + 1];
        DWORD readerLength = sizeof reader;
        DWORD state = 0, protocol = 0;
        BYTE atr[MAX_ATR_SIZE];
        DWORD atrLength = sizeof atr;
        const LONG rv =
            SCardStatus(card, reader, &readerLength, &state, &protocol, atr, &atrLength);
        const bool ok = rv == SCARD_S_SUCCESS;
        // After a failure the reader and ATR buffers may hold nothing meaningful, so both go out
        // empty. The state and protocol started at 0 and can be sent as they are.
        out.U32(static_cast<uint32_t>(rv))
            .Text(ok ? std::string(reader) : std::string())
            .U32(static_cast<uint32_t>(state))
            .U32(static_cast<uint32_t>(protocol))
            .Bytes(atr, ok ? atrLength : 0);
        break;
      }
      case relay::kTransmit: {
        const SCARDHANDLE card = Card(in.U32());
        const DWORD protocol = in.U32();
        const std::string command = in.Bytes();
        // The caller's buffer size is capped, so the wire cannot ask for an arbitrarily large
        // allocation.
        const uint32_t capacity = std::min<uint32_t>(in.U32(), MAX_BUFFER_SIZE_EXTENDED);
        std::vector<BYTE> response(capacity);
        DWORD received = capacity;
        // Whatever is neither T=0 nor T=1 is sent as raw. The Windows and pcsc-lite headers give
        // SCARD_PROTOCOL_RAW different values, so it is not compared here.
        const SCARD_IO_REQUEST *pci = protocol == SCARD_PROTOCOL_T0   ? SCARD_PCI_T0
                                      : protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1
                                                                      : SCARD_PCI_RAW;
        const LONG rv =
            SCardTransmit(card, pci, reinterpret_cast<const BYTE *>(command.data()),
                          static_cast<DWORD>(command.size()), nullptr, response.data(), &received);
        // When the buffer was too small, received may hold the size needed rather than the size
        // filled, so it is used only on success.
        out.U32(static_cast<uint32_t>(rv))
            .Bytes(response.data(), rv == SCARD_S_SUCCESS ? received : 0);
        break;
      }
      default:
        throw std::runtime_error("relay: unknown call");
    }
    return out;
  }

 private:
  // Both tables draw on one counter, so a card and a context do not share a number: an establish
  // gets 0x101, the connect after it 0x102, and 0x102 passed as a context is unknown. Numbers are
  // not reused after a release.
  template <typename T>
  uint32_t Keep(std::map<uint32_t, T> &table, T value) {
    table[++last_] = value;
    return last_;
  }
  // Unknown numbers become values pcsc-lite refuses as invalid handles.
  SCARDCONTEXT Context(uint32_t id) {
    auto found = contexts_.find(id);
    return found == contexts_.end() ? static_cast<SCARDCONTEXT>(-1) : found->second;
  }
  SCARDHANDLE Card(uint32_t id) {
    auto found = cards_.find(id);
    return found == cards_.end() ? static_cast<SCARDHANDLE>(-1) : found->second;
  }

  uint32_t last_ = 0x100;
  std::map<uint32_t, SCARDCONTEXT> contexts_;
  std::map<uint32_t, SCARDHANDLE> cards_;
};

// Runs on its own thread for each connection. The session lives on this stack, so however the loop
// ends, its handles are released. Exceptions must stop here: one leaving the thread would
// terminate the helper for every client.
void Serve(int fd) {
  Session session;
  try {
    for (;;) {
      uint8_t head[4];
      if (!ReadAll(fd, head, 4)) break;
      const uint32_t length = uint32_t{head[0]} | uint32_t{head[1]} << 8 | uint32_t{head[2]} << 16 |
                              uint32_t{head[3]} << 24;
      // Checked before the body is allocated; a length of exactly kMaxMessage still passes.
      if (length > relay::kMaxMessage) break;
      std::vector<uint8_t> body(length);
      if (!ReadAll(fd, body.data(), length)) break;
      relay::Reader in(std::move(body));
      if (!WriteAll(fd, session.Serve(in).Message())) break;
    }
  } catch (const std::exception &e) {
    fprintf(stderr, "winscard-relay-helper: %s\n", e.what());
  }
  close(fd);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: winscard-relay-helper PORTFILE\n");
    return 2;
  }
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one, and getsockname then writes the chosen number back
  // into address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    perror("winscard-relay-helper: listen");
    return 1;
  }
  // The number is written under a temporary name and renamed only once the file is closed, so
  // whoever waits for PORTFILE finds it complete. The socket is already listening by then, so a
  // client can connect at once.
  const std::string temp = std::string(argv[1]) + ".tmp";
  FILE *file = fopen(temp.c_str(), "w");
  if (file == nullptr || fprintf(file, "%u\n", ntohs(address.sin_port)) < 0 || fclose(file) != 0 ||
      rename(temp.c_str(), argv[1]) != 0) {
    perror("winscard-relay-helper: port file");
    return 1;
  }
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(Serve, fd).detach();
  }
}
