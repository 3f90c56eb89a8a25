// The family-M backend: every operation becomes command APDUs to the card,
// sent through the reader driver's mw_protocol as a vendor library would.
// Card status words become the last-error codes of docs/backends.md.
#include <openssl/crypto.h>
#include <string.h>

#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "Backends.h"
#include "MCardExtensions.h"
#include "MwUsbD.h"
#include "wincompat.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Last-error codes.
constexpr uint32_t kErrInvalidParameter = 87;
constexpr uint32_t kErrInsufficientBuffer = 122;
constexpr uint32_t kErrPinBlocked = 0x6983;
constexpr uint32_t kErrPinNotVerified = 0x6982;
constexpr uint32_t kErrNotFound = 0x6A82;
constexpr uint32_t kErrInvalidData = 0x6A80;
constexpr uint32_t kErrRemoved = 0x80100069;
constexpr uint32_t kErrNoKey = 0x8010000C;
constexpr uint32_t kErrInternal = 0x80100001;

// Driver results worth telling apart (PC/SC codes, see driver/VirtualReaders.h).
constexpr uint32_t kDriverInternalError = 0x80100001;
constexpr uint32_t kDriverBadHandle = 0x80100003;

// InitMCard refusals.
constexpr uint32_t kRefusedNoAnswer = 0;
constexpr uint32_t kRefusedError = 0x2001;
constexpr uint32_t kRefusedNotFamilyM = 0x2002;
constexpr uint32_t kRefusedBlank = 0x2003;

constexpr uint8_t kAid[] = {0xF0, 0x51, 0x53, 0x49, 0x4D, 0x4D, 0x01};
constexpr uint8_t kLifeCycleBlank = 0x01;
constexpr size_t kMaxCertificate = 8192;
constexpr size_t kChunk = 255;
// Header, Lc, 255 data bytes, Le.
constexpr size_t kLongestCommand = 4 + 1 + kChunk + 1;
constexpr uint32_t kResponseCapacity = 258;

// Open cards: card handle -> reader handle.
std::mutex g_mutex;
std::map<uint32_t, uint32_t> g_cards;
uint32_t g_nextHandle = 0x4D430000;

// Thrown inside an operation to end it with a last-error code.
struct Failure {
  uint32_t code;
};

struct Reply {
  Bytes data;
  uint16_t sw = 0;
};

uint32_t ErrorOfDriver(int32_t result) {
  switch (static_cast<uint32_t>(result)) {
    case kDriverInternalError:
      return kErrInternal;
    case kDriverBadHandle:
      return kErrNoKey;
    default:
      // Any other failed transfer: the card is no longer where it was.
      return kErrRemoved;
  }
}

uint32_t ErrorOfStatus(uint16_t sw) {
  if ((sw & 0xFFF0) == 0x63C0) return sw;
  switch (sw) {
    case kErrPinBlocked:
    case kErrPinNotVerified:
    case kErrNotFound:
    case kErrInvalidData:
      return sw;
    case 0x6700:
    case 0x6A84:
    case 0x6A86:
      return kErrInvalidParameter;
    case 0x6985:
      // The card lost the application's selection: it was reset under us.
      return kErrRemoved;
    default:
      return kErrInternal;
  }
}

// One command APDU; throws Failure when it does not even reach the card.
Reply Exchange(uint32_t reader, const Bytes &command) {
  uint8_t response[kResponseCapacity];
  uint32_t length = sizeof response;
  const int32_t result =
      mw_protocol(reader, static_cast<uint32_t>(command.size()), command.data(), &length, response);
  if (result != 0 || length < 2 || length > sizeof response) {
    OPENSSL_cleanse(response, sizeof response);
    throw Failure{result != 0 ? ErrorOfDriver(result) : kErrRemoved};
  }
  Reply reply;
  reply.sw = static_cast<uint16_t>(response[length - 2] << 8 | response[length - 1]);
  reply.data.assign(response, response + length - 2);
  OPENSSL_cleanse(response, sizeof response);
  return reply;
}

// Builds one short command APDU; wipes itself, as it may carry a PIN.
class Apdu {
 public:
  // Room for the longest short command up front: a vector that grows frees
  // its old buffer unwiped, and the data may be a PIN.
  Apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) {
    bytes_.reserve(kLongestCommand);
    bytes_ = {cla, ins, p1, p2};
  }
  ~Apdu() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  Apdu(const Apdu &) = delete;
  Apdu &operator=(const Apdu &) = delete;

  Apdu &Data(const uint8_t *data, size_t length) {
    bytes_.push_back(static_cast<uint8_t>(length));
    bytes_.insert(bytes_.end(), data, data + length);
    return *this;
  }
  Apdu &Le(size_t le) {
    bytes_.push_back(static_cast<uint8_t>(le == 256 ? 0 : le));
    return *this;
  }
  const Bytes &bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// A status other than 90 00 ends the operation with its last-error code.
Reply Expect(Reply reply) {
  if (reply.sw != 0x9000) throw Failure{ErrorOfStatus(reply.sw)};
  return reply;
}

Reply Send(uint32_t reader, const Apdu &apdu) { return Exchange(reader, apdu.bytes()); }

// Data longer than one APDU goes in a command chain (CLA bit 0x10 on every
// part but the last).
Reply SendChained(uint32_t reader, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t *data,
                  size_t length, bool expectData) {
  size_t at = 0;
  while (length - at > kChunk) {
    Apdu part(0x90, ins, p1, p2);
    part.Data(data + at, kChunk);
    Expect(Send(reader, part));
    at += kChunk;
  }
  Apdu last(0x80, ins, p1, p2);
  last.Data(data + at, length - at);
  if (expectData) last.Le(256);
  return Send(reader, last);
}

// A certificate (P1 03, READ 80 B0) or public key (P1 04, READ 80 B4) of the
// current slot, read in chunks after asking for its length.
Bytes ReadObject(uint32_t reader, uint8_t lengthTag, uint8_t readIns) {
  Apdu ask(0x80, 0xCA, lengthTag, 0x00);
  ask.Le(2);
  const Reply length = Expect(Send(reader, ask));
  if (length.data.size() != 2) throw Failure{kErrInternal};
  const size_t total = static_cast<size_t>(length.data[0] << 8 | length.data[1]);
  Bytes object;
  while (object.size() < total) {
    const size_t want = total - object.size() < 256 ? total - object.size() : 256;
    Apdu read(0x80, readIns, static_cast<uint8_t>(object.size() >> 8),
              static_cast<uint8_t>(object.size()));
    read.Le(want);
    const Reply chunk = Expect(Send(reader, read));
    if (chunk.data.size() != want) throw Failure{kErrInternal};
    object.insert(object.end(), chunk.data.begin(), chunk.data.end());
  }
  return object;
}

uint32_t ReaderOf(uint32_t cardHandle) {
  std::lock_guard<std::mutex> guard(g_mutex);
  auto it = g_cards.find(cardHandle);
  if (it == g_cards.end()) throw Failure{kErrNoKey};
  return it->second;
}

// Runs an operation at the C boundary: a Failure becomes result 0 and its
// last-error code, and nothing else escapes.
template <typename F>
int32_t Run(F &&operation) {
  try {
    return operation();
  } catch (const Failure &f) {
    SetLastError(f.code);
  } catch (const std::bad_alloc &) {
    SetLastError(kErrInternal);
  } catch (...) {
    SetLastError(kErrInternal);
  }
  return 0;
}

// The same for the two operations that return 0 for success and an error
// code otherwise.
template <typename F>
int32_t RunCode(F &&operation) {
  uint32_t code = 0;
  try {
    operation();
    return 0;
  } catch (const Failure &f) {
    code = f.code;
  } catch (...) {
    code = kErrInternal;
  }
  SetLastError(code);
  return static_cast<int32_t>(code);
}

void Require(bool condition) {
  if (!condition) throw Failure{kErrInvalidParameter};
}

template <typename T>
T *Pointer(intptr_t slot) {
  return reinterpret_cast<T *>(slot);
}

// Hands a result to the caller's buffer-and-length pair.
int32_t Output(const Bytes &result, intptr_t bufferSlot, intptr_t lengthSlot) {
  uint32_t *length = Pointer<uint32_t>(lengthSlot);
  uint8_t *buffer = Pointer<uint8_t>(bufferSlot);
  Require(length != nullptr);
  if (*length < result.size()) {
    *length = static_cast<uint32_t>(result.size());
    throw Failure{kErrInsufficientBuffer};
  }
  Require(buffer != nullptr || result.empty());
  if (!result.empty()) memcpy(buffer, result.data(), result.size());
  *length = static_cast<uint32_t>(result.size());
  return 1;
}

// The library's PIN encoding: each nibble above 9 reduced by 9.
Bytes EncodePin(const uint8_t *pin, size_t length) {
  Bytes out(pin, pin + length);
  for (uint8_t &b : out) {
    uint8_t hi = b >> 4, lo = b & 0x0F;
    if (hi > 9) hi = static_cast<uint8_t>(hi - 9);
    if (lo > 9) lo = static_cast<uint8_t>(lo - 9);
    b = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Secrets, wiped when they go. Fields are appended into room made up front
// (see Apdu).
struct WipedBytes {
  WipedBytes() { bytes.reserve(kLongestCommand); }
  explicit WipedBytes(Bytes value) : bytes(std::move(value)) {}
  Bytes bytes;
  ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

void AppendField(Bytes &data, const uint8_t *field, size_t length) {
  data.push_back(static_cast<uint8_t>(length));
  data.insert(data.end(), field, field + length);
}

const uint8_t *PinArgument(intptr_t pinSlot, intptr_t lengthSlot, intptr_t lo, intptr_t hi) {
  Require(lengthSlot >= lo && lengthSlot <= hi);
  const uint8_t *pin = Pointer<const uint8_t>(pinSlot);
  Require(pin != nullptr);
  return pin;
}

size_t DigestLength(intptr_t algorithm) {
  Require(algorithm == 1 || algorithm == 2);
  return algorithm == 1 ? 20 : 32;
}

}  // namespace

extern "C" {

uint32_t QELT_CALL InitMCard(uint32_t readerHandle) {
  try {
    Apdu select(0x00, 0xA4, 0x04, 0x00);
    select.Data(kAid, sizeof kAid);
    const Reply selected = Send(readerHandle, select);
    if (selected.sw != 0x9000) {
      if (selected.sw != 0x6A82) return kRefusedError;
      // No application: a blank card of this family knows its life cycle,
      // another card does not.
      Apdu lifeCycle(0x80, 0xCA, 0x02, 0x00);
      lifeCycle.Le(1);
      const Reply state = Send(readerHandle, lifeCycle);
      if (state.sw != 0x9000 || state.data.size() != 1) return kRefusedNotFamilyM;
      return state.data[0] == kLifeCycleBlank ? kRefusedBlank : kRefusedError;
    }
    std::lock_guard<std::mutex> guard(g_mutex);
    // Never a value that reads as a refusal, never one in use.
    do {
      ++g_nextHandle;
    } while (g_nextHandle == 0 || (g_nextHandle >= 0x2001 && g_nextHandle <= 0x2003) ||
             g_cards.count(g_nextHandle) != 0);
    g_cards[g_nextHandle] = readerHandle;
    return g_nextHandle;
  } catch (const Failure &f) {
    SetLastError(f.code);
  } catch (...) {
    SetLastError(kErrInternal);
  }
  return kRefusedNoAnswer;
}

int32_t QELT_CALL ExitMCard(uint32_t cardHandle) {
  return Run([&] {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_cards.erase(cardHandle) == 0) throw Failure{kErrNoKey};
    return 1;
  });
}

int32_t QELT_CALL MCardInstallUserPin(uint32_t cardHandle, intptr_t adminPin, intptr_t adminLength,
                                      intptr_t newPin, intptr_t newLength) {
  return Run([&] {
    const uint32_t reader = ReaderOf(cardHandle);
    const uint8_t *admin = PinArgument(adminPin, adminLength, 4, 16);
    const uint8_t *user = PinArgument(newPin, newLength, 2, 6);
    WipedBytes encoded{EncodePin(user, static_cast<size_t>(newLength))};
    WipedBytes data;
    AppendField(data.bytes, admin, static_cast<size_t>(adminLength));
    AppendField(data.bytes, encoded.bytes.data(), encoded.bytes.size());
    Apdu install(0x80, 0x2C, 0x00, 0x01);
    install.Data(data.bytes.data(), data.bytes.size());
    Expect(Send(reader, install));
    return 1;
  });
}

int32_t QELT_CALL MCardSetCertNo(uint32_t cardHandle, intptr_t number) {
  return Run([&] {
    const uint32_t reader = ReaderOf(cardHandle);
    Require(number >= 1 && number <= 8);
    Expect(Send(reader, Apdu(0x80, 0x22, 0x00, static_cast<uint8_t>(number))));
    return 1;
  });
}

int32_t QELT_CALL MCardReadCert(uint32_t cardHandle, intptr_t buffer, intptr_t length) {
  return Run([&] {
    const uint32_t reader = ReaderOf(cardHandle);
    Require(Pointer<uint32_t>(length) != nullptr);
    return Output(ReadObject(reader, 0x03, 0xB0), buffer, length);
  });
}

int32_t QELT_CALL MCardWriteCert(uint32_t cardHandle, intptr_t der) {
  return Run([&] {
    const uint32_t reader = ReaderOf(cardHandle);
    const uint8_t *cert = Pointer<const uint8_t>(der);
    Require(cert != nullptr);
    // The length comes from the certificate's own DER header.
    if (cert[0] != 0x30) throw Failure{kErrInvalidData};
    size_t header = 2, body = cert[1];
    if (cert[1] == 0x81) {
      header = 3;
      body = cert[2];
    } else if (cert[1] == 0x82) {
      header = 4;
      body = static_cast<size_t>(cert[2] << 8 | cert[3]);
    } else if (cert[1] >= 0x80) {
      throw Failure{kErrInvalidData};
    }
    Require(header + body <= kMaxCertificate);
    Expect(SendChained(reader, 0xD6, 0x00, 0x00, cert, header + body, false));
    return 1;
  });
}

int32_t QELT_CALL MCardGenRSAKey(uint32_t cardHandle, intptr_t bits, intptr_t publicExponent) {
  return Run([&] {
    const uint32_t reader = ReaderOf(cardHandle);
    Require(bits == 1024 || bits == 2048);
    Require(publicExponent == 0 ||
            (publicExponent >= 3 && publicExponent <= 0xFFFFFFFFLL && publicExponent % 2 == 1));
    const uint32_t e = static_cast<uint32_t>(publicExponent);
    const uint8_t data[6] = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits),
                             static_cast<uint8_t>(e >> 24),   static_cast<uint8_t>(e >> 16),
                             static_cast<uint8_t>(e >> 8),    static_cast<uint8_t>(e)};
    Apdu generate(0x80, 0x46, 0x00, 0x00);
    generate.Data(data, sizeof data);
    Expect(Send(reader, generate));
    return 1;
  });
}

int32_t QELT_CALL MCardSignDigest(uint32_t cardHandle, intptr_t hashAlgorithm, intptr_t digest,
                                  intptr_t digestLength, intptr_t signature,
                                  intptr_t signatureLength) {
  return Run([&] {
    const uint32_t reader = ReaderOf(cardHandle);
    const size_t expected = DigestLength(hashAlgorithm);
    const uint8_t *bytes = Pointer<const uint8_t>(digest);
    Require(bytes != nullptr && Pointer<uint32_t>(signatureLength) != nullptr);
    if (digestLength != static_cast<intptr_t>(expected)) throw Failure{kErrInvalidData};
    Apdu sign(0x80, 0x2A, 0x9E, static_cast<uint8_t>(hashAlgorithm));
    sign.Data(bytes, expected).Le(256);
    return Output(Expect(Send(reader, sign)).data, signature, signatureLength);
  });
}

int32_t QELT_CALL MCardVerifyDigest(uint32_t cardHandle, intptr_t hashAlgorithm, intptr_t digest,
                                    intptr_t digestLength, intptr_t signature,
                                    intptr_t signatureLength) {
  return Run([&] {
    const uint32_t reader = ReaderOf(cardHandle);
    const size_t expected = DigestLength(hashAlgorithm);
    const uint8_t *bytes = Pointer<const uint8_t>(digest);
    const uint8_t *sig = Pointer<const uint8_t>(signature);
    Require(bytes != nullptr && sig != nullptr);
    Require(signatureLength >= 1 && signatureLength <= 512);
    if (digestLength != static_cast<intptr_t>(expected)) throw Failure{kErrInvalidData};
    Bytes data{static_cast<uint8_t>(hashAlgorithm)};
    data.insert(data.end(), bytes, bytes + expected);
    data.insert(data.end(), sig, sig + signatureLength);
    Expect(SendChained(reader, 0x2A, 0x00, 0xA8, data.data(), data.size(), false));
    return 1;
  });
}

int32_t QELT_CALL MCardRSAEncrypt(uint32_t cardHandle, intptr_t input, intptr_t inputLength,
                                  intptr_t output, intptr_t outputLength) {
  return Run([&] {
    const uint32_t reader = ReaderOf(cardHandle);
    const uint8_t *in = Pointer<const uint8_t>(input);
    Require(in != nullptr && inputLength >= 1 && inputLength <= 245);
    Require(Pointer<uint32_t>(outputLength) != nullptr);
    const Reply reply =
        Expect(SendChained(reader, 0x2A, 0x86, 0x80, in, static_cast<size_t>(inputLength), true));
    return Output(reply.data, output, outputLength);
  });
}

int32_t QELT_CALL MCardRSADecrypt(uint32_t cardHandle, intptr_t input, intptr_t inputLength,
                                  intptr_t output, intptr_t outputLength) {
  return Run([&] {
    const uint32_t reader = ReaderOf(cardHandle);
    const uint8_t *in = Pointer<const uint8_t>(input);
    Require(in != nullptr && inputLength >= 1 && inputLength <= 512);
    Require(Pointer<uint32_t>(outputLength) != nullptr);
    WipedBytes plain{
        Expect(SendChained(reader, 0x2A, 0x80, 0x86, in, static_cast<size_t>(inputLength), true))
            .data};
    return Output(plain.bytes, output, outputLength);
  });
}

int32_t QELT_CALL MCardSign(uint32_t cardHandle, intptr_t digestInfo, intptr_t length,
                            intptr_t signature, intptr_t signatureLength) {
  return Run([&] {
    const uint32_t reader = ReaderOf(cardHandle);
    const uint8_t *info = Pointer<const uint8_t>(digestInfo);
    Require(info != nullptr && length >= 1 && length <= 245);
    Require(Pointer<uint32_t>(signatureLength) != nullptr);
    Apdu sign(0x80, 0x2A, 0x9E, 0x9A);
    sign.Data(info, static_cast<size_t>(length)).Le(256);
    return Output(Expect(Send(reader, sign)).data, signature, signatureLength);
  });
}

int32_t QELT_CALL MCardBlankEKey(uint32_t cardHandle, intptr_t adminPin, intptr_t adminLength) {
  return RunCode([&] {
    const uint32_t reader = ReaderOf(cardHandle);
    const uint8_t *admin = PinArgument(adminPin, adminLength, 4, 16);
    Apdu blank(0x80, 0xE4, 0x00, 0x00);
    blank.Data(admin, static_cast<size_t>(adminLength));
    Expect(Send(reader, blank));
  });
}

int32_t QELT_CALL MCardFormatEKey(uint32_t cardHandle, intptr_t adminPin, intptr_t adminLength,
                                  intptr_t newUserPin, intptr_t newUserLength,
                                  intptr_t containerName, intptr_t containerNameLength,
                                  intptr_t userPinTries) {
  return RunCode([&] {
    const uint32_t reader = ReaderOf(cardHandle);
    const uint8_t *admin = PinArgument(adminPin, adminLength, 4, 16);
    const uint8_t *user = PinArgument(newUserPin, newUserLength, 2, 6);
    Require(containerNameLength >= 0 && containerNameLength <= 37);
    const uint8_t *name = Pointer<const uint8_t>(containerName);
    Require(name != nullptr || containerNameLength == 0);
    Require(userPinTries >= 0 && userPinTries <= 15);
    const uint8_t tries = userPinTries == 0 ? 3 : static_cast<uint8_t>(userPinTries);
    WipedBytes encoded{EncodePin(user, static_cast<size_t>(newUserLength))};
    WipedBytes data;
    AppendField(data.bytes, admin, static_cast<size_t>(adminLength));
    AppendField(data.bytes, encoded.bytes.data(), encoded.bytes.size());
    AppendField(data.bytes, name, static_cast<size_t>(containerNameLength));
    data.bytes.push_back(tries);
    Apdu format(0x80, 0xE6, 0x00, 0x00);
    format.Data(data.bytes.data(), data.bytes.size());
    Expect(Send(reader, format));
  });
}

int32_t QELT_CALL MCardGetPubKey(uint32_t cardHandle, intptr_t buffer, intptr_t length) {
  return Run([&] {
    const uint32_t reader = ReaderOf(cardHandle);
    Require(Pointer<uint32_t>(length) != nullptr);
    return Output(ReadObject(reader, 0x04, 0xB4), buffer, length);
  });
}

}  // extern "C"
