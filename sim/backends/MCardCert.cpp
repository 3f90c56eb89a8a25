// The family-M backend: every operation becomes command APDUs to the card,
// sent through the reader driver's mw_protocol as a vendor library would.
// Card status words become the last-error codes of docs/backends.md.
#include <string.h>

#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "BackendCodes.h"
#include "Backends.h"
#include "MCardExtensions.h"
#include "MwUsbD.h"
#include "SecureWipe.h"
#include "wincompat.h"

using namespace qelt;  // the backend codes

namespace {

using Bytes = std::vector<uint8_t>;

// Checked in MCardWriteCert against header plus body before anything is sent; exactly 8192 still
// passes.
constexpr size_t kMaxCertificate = 8192;
// The most data one command may carry, since Apdu::Data writes its length into a single byte.
constexpr size_t kChunk = 255;
// Header, Lc, 255 data bytes, Le.
constexpr size_t kLongestCommand = 4 + 1 + kChunk + 1;
// 256 data bytes, the most that Le can ask for, plus the two status bytes.
constexpr uint32_t kResponseCapacity = 258;

// Open cards: card handle -> reader handle.
std::mutex g_mutex;
// g_mutex guards this map and g_nextHandle. It is held for the table work only, not while a card
// is answering, so a slow card does not block the others.
std::map<uint32_t, uint32_t> g_cards;
uint32_t g_nextHandle = 0x4D430000;

// Thrown inside an operation to end it with a last-error code.
struct Failure {
  // Goes to SetLastError as it is, so it must already be a last-error code, not a raw driver
  // result.
  uint32_t code;
};

struct Reply {
  Bytes data;
  uint16_t sw = 0;
};

// Exchange calls this for nonzero results only; a transfer that succeeded with an unusable length
// is handled there.
uint32_t ErrorOfDriver(int32_t result) {
  switch (static_cast<uint32_t>(result)) {
    case READER_INTERNAL_ERROR:
      return LAST_ERROR_INTERNAL;
    case READER_BAD_HANDLE:
      return LAST_ERROR_NO_KEY;
    default:
      // Any other failed transfer: the card is no longer where it was.
      return LAST_ERROR_KEY_REMOVED;
  }
}

uint32_t ErrorOfStatus(uint16_t sw) {
  // Wrong-PIN statuses, and the four listed first below, reach the caller with the card's own
  // value; the other statuses are folded into general codes.
  if (IsWrongPinCode(sw)) return sw;
  switch (sw) {
    case LAST_ERROR_PIN_BLOCKED:
    case LAST_ERROR_PIN_NOT_VERIFIED:
    case LAST_ERROR_NOT_FOUND:
    case LAST_ERROR_INVALID_DATA:
      return sw;
    case SW_WRONG_LENGTH:
    case SW_NO_MEMORY:
    case SW_WRONG_P1P2:
      return LAST_ERROR_INVALID_PARAMETER;
    case SW_CONDITIONS_NOT_SATISFIED:
      // The card lost the application's selection: it was reset under us.
      return LAST_ERROR_KEY_REMOVED;
    default:
      return LAST_ERROR_INTERNAL;
  }
}

// One command APDU; throws Failure when it does not even reach the card.
Reply Exchange(uint32_t reader, const Bytes &command) {
  uint8_t response[kResponseCapacity];
  // Goes in as the room available and comes back as the number of bytes received.
  uint32_t length = sizeof response;
  const int32_t result =
      mw_protocol(reader, static_cast<uint32_t>(command.size()), command.data(), &length, response);
  // The length is checked before it serves as an index: below 2 there is no status word to read,
  // above the capacity the reads would leave the buffer. Either one counts as a removed card even
  // if the driver reported success.
  if (result != 0 || length < 2 || length > sizeof response) {
    qelt::SecureWipe(response, sizeof response);
    throw Failure{result != 0 ? ErrorOfDriver(result) : LAST_ERROR_KEY_REMOVED};
  }
  Reply reply;
  // The status word is the last two bytes, high byte first: 90 00 at the end gives 0x9000. What
  // precedes it is data, so a 258-byte answer leaves 256 bytes and a bare status leaves none.
  reply.sw = static_cast<uint16_t>(response[length - 2] << 8 | response[length - 1]);
  reply.data.assign(response, response + length - 2);
  // The answer may be decrypted text, so the stack copy is wiped. The copy in the reply is the
  // receiver's to wipe, as MCardRSADecrypt does.
  qelt::SecureWipe(response, sizeof response);
  return reply;
}

// Builds one short command APDU; wipes itself, as it may carry a PIN.
class Apdu {
 public:
  // Room for the longest short command up front: a vector that grows frees
  // its old buffer unwiped, and the data may be a PIN.
  Apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) {
    // Must come before the header is assigned, so that the header and all later appends land in
    // this one buffer.
    bytes_.reserve(kLongestCommand);
    bytes_ = {cla, ins, p1, p2};
  }
  ~Apdu() { qelt::SecureWipe(bytes_.data(), bytes_.size()); }
  // A copy would put the PIN into a second buffer, without the reserved room.
  Apdu(const Apdu &) = delete;
  Apdu &operator=(const Apdu &) = delete;

  // Appends Lc and the data. Call it at most once, before Le, with no more than kChunk bytes: a
  // larger length would be cut to its low byte.
  Apdu &Data(const uint8_t *data, size_t length) {
    bytes_.push_back(static_cast<uint8_t>(length));
    bytes_.insert(bytes_.end(), data, data + length);
    return *this;
  }
  Apdu &Le(size_t le) {
    // One byte cannot hold 256, and the short form writes it as 00: Le(256) appends 00, Le(2)
    // appends 02.
    bytes_.push_back(static_cast<uint8_t>(le == 256 ? 0 : le));
    return *this;
  }
  const Bytes &bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// A status other than 90 00 ends the operation with its last-error code.
Reply Expect(Reply reply) {
  if (reply.sw != SW_OK) throw Failure{ErrorOfStatus(reply.sw)};
  return reply;
}

// Returns whatever status the card gave. Callers wrap it in Expect, except where a status other
// than 90 00 decides the next step, as in InitMCard.
Reply Send(uint32_t reader, const Apdu &apdu) { return Exchange(reader, apdu.bytes()); }

// Data longer than one APDU goes in a command chain (CLA_CHAINING on every
// part but the last).
Reply SendChained(uint32_t reader, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t *data,
                  size_t length, bool expectData) {
  size_t at = 0;
  // Strictly greater, so exactly 255 bytes still go as one plain command. 600 bytes go as 255 and
  // 255 chained, then 90 in the last.
  while (length - at > kChunk) {
    Apdu part(CLA_PROPRIETARY_CHAINED, ins, p1, p2);
    part.Data(data + at, kChunk);
    // A refused part ends the chain at once; the parts after it are not sent.
    Expect(Send(reader, part));
    at += kChunk;
  }
  Apdu last(CLA_PROPRIETARY, ins, p1, p2);
  last.Data(data + at, length - at);
  if (expectData) last.Le(256);
  // The status of the last part is left unchecked here, so callers pass this reply through Expect.
  return Send(reader, last);
}

// A certificate (P1 03, READ 80 B0) or public key (P1 04, READ 80 B4) of the
// current slot, read in chunks after asking for its length.
Bytes ReadObject(uint32_t reader, uint8_t lengthTag, uint8_t readIns) {
  Apdu ask(CLA_PROPRIETARY, INS_GET_DATA, lengthTag, 0x00);
  ask.Le(2);
  const Reply length = Expect(Send(reader, ask));
  // The length is two bytes, high byte first: 03 12 means 786. The object can thus be at most
  // 65535 bytes, and each offset below fits into P1 and P2.
  if (length.data.size() != 2) throw Failure{LAST_ERROR_INTERNAL};
  const size_t total = static_cast<size_t>(length.data[0] << 8 | length.data[1]);
  Bytes object;
  while (object.size() < total) {
    // 786 bytes are read as 256, 256, 256 and 18, at offsets 0000, 0100, 0200 and 0300. A length
    // of 0 sends no read and returns an empty object.
    const size_t want = total - object.size() < 256 ? total - object.size() : 256;
    Apdu read(CLA_PROPRIETARY, readIns, static_cast<uint8_t>(object.size() >> 8),
              static_cast<uint8_t>(object.size()));
    read.Le(want);
    const Reply chunk = Expect(Send(reader, read));
    // A chunk of another size would shift every later offset. As want is at least 1, this check
    // also guarantees that each round makes progress.
    if (chunk.data.size() != want) throw Failure{LAST_ERROR_INTERNAL};
    object.insert(object.end(), chunk.data.begin(), chunk.data.end());
  }
  return object;
}

uint32_t ReaderOf(uint32_t cardHandle) {
  // The lock ends with this function, before the caller talks to the card. Another thread may
  // therefore close the handle while an operation that already has its reader goes on.
  std::lock_guard<std::mutex> guard(g_mutex);
  auto it = g_cards.find(cardHandle);
  if (it == g_cards.end()) throw Failure{LAST_ERROR_NO_KEY};
  return it->second;
}

// Runs an operation at the C boundary: a Failure becomes result 0 and its
// last-error code, and nothing else escapes.
template <typename F>
int32_t Run(F &&operation) {
  // An exception must not cross the C interface. On success the operation's own result is
  // returned, and this wrapper leaves the last-error code alone.
  try {
    return operation();
  } catch (const Failure &f) {
    SetLastError(f.code);
  } catch (const std::bad_alloc &) {
    SetLastError(LAST_ERROR_INTERNAL);
  } catch (...) {
    SetLastError(LAST_ERROR_INTERNAL);
  }
  return 0;
}

// The same for the two operations that return 0 for success and an error
// code otherwise.
template <typename F>
int32_t RunCode(F &&operation) {
  // The caller gets the same code twice, as the return value and as the last-error code. A result
  // of 0 therefore means the opposite of 0 from Run.
  uint32_t code = 0;
  try {
    operation();
    return 0;
  } catch (const Failure &f) {
    code = f.code;
  } catch (...) {
    code = LAST_ERROR_INTERNAL;
  }
  SetLastError(code);
  return static_cast<int32_t>(code);
}

// For faults in the caller's arguments. Operations check what they can before the first command,
// so that a bad argument leaves the card untouched.
void Require(bool condition) {
  if (!condition) throw Failure{LAST_ERROR_INVALID_PARAMETER};
}

template <typename T>
T *Pointer(intptr_t slot) {
  // The exported functions take pointers and numbers alike as intptr_t. A zero slot becomes a null
  // pointer, which the caller of this helper must check before use.
  return reinterpret_cast<T *>(slot);
}

// Hands a result to the caller's buffer-and-length pair.
int32_t Output(const Bytes &result, intptr_t bufferSlot, intptr_t lengthSlot) {
  // On entry *length is the buffer's capacity, on return the size of the result.
  uint32_t *length = Pointer<uint32_t>(lengthSlot);
  uint8_t *buffer = Pointer<uint8_t>(bufferSlot);
  Require(length != nullptr);
  // A 256-byte signature offered 128 bytes sets *length to 256 and fails without touching the
  // buffer. As this comes before the null check on the buffer, a null buffer with *length 0 asks
  // for the size. The card has already done the work by then and does it again on the retry.
  if (*length < result.size()) {
    *length = static_cast<uint32_t>(result.size());
    throw Failure{LAST_ERROR_INSUFFICIENT_BUFFER};
  }
  Require(buffer != nullptr || result.empty());
  if (!result.empty()) memcpy(buffer, result.data(), result.size());
  *length = static_cast<uint32_t>(result.size());
  return 1;
}

// The library's PIN encoding: each nibble above 9 reduced by 9.
Bytes EncodePin(const uint8_t *pin, size_t length) {
  // Works on a copy of the same length; the caller's PIN is not changed. Digits stay as they are
  // ('7' is 37), while 'J' (4A) becomes 41, its low nibble A going from 10 to 1.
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
  // For secrets put together with AppendField.
  WipedBytes() { bytes.reserve(kLongestCommand); }
  // Takes over the buffer of a finished vector instead of copying it, so no second copy is left
  // unwiped.
  explicit WipedBytes(Bytes value) : bytes(std::move(value)) {}
  Bytes bytes;
  ~WipedBytes() { qelt::SecureWipe(bytes.data(), bytes.size()); }
};

// A length byte, then the field; an empty field is a single 00. The largest set built here, in
// MCardFormatEKey, is 17 + 7 + 38 + 1 = 63 bytes, well inside the reserved room.
void AppendField(Bytes &data, const uint8_t *field, size_t length) {
  data.push_back(static_cast<uint8_t>(length));
  data.insert(data.end(), field, field + length);
}

const uint8_t *PinArgument(intptr_t pinSlot, intptr_t lengthSlot, intptr_t lo, intptr_t hi) {
  // Both bounds are inclusive. Checking the signed value first also rules out negative lengths, so
  // the later casts to size_t are exact.
  Require(lengthSlot >= lo && lengthSlot <= hi);
  const uint8_t *pin = Pointer<const uint8_t>(pinSlot);
  Require(pin != nullptr);
  return pin;
}

size_t DigestLength(intptr_t algorithm) {
  // The algorithm number also goes to the card, as P2 when signing and as the first data byte when
  // verifying, so only these two values may pass.
  Require(algorithm == 1 || algorithm == 2);
  return algorithm == 1 ? 20 : 32;
}

}  // namespace

extern "C" {

// Does not use Run, because failure here is one of several refusal values, not 0. A refusal based
// on the card's status sets no last-error code; only the exception paths do.
uint32_t QELT_CALL InitMCard(uint32_t readerHandle) {
  try {
    Apdu select(CLA_ISO, INS_SELECT, SELECT_BY_NAME, 0x00);
    select.Data(MCARD_AID, sizeof MCARD_AID);
    // Send without Expect: "not found" is an answer to act on here, not an error.
    const Reply selected = Send(readerHandle, select);
    if (selected.sw != SW_OK) {
      if (selected.sw != SW_NOT_FOUND) return MCARD_REFUSED_ERROR;
      // No application: a blank card of this family knows its life cycle,
      // another card does not.
      Apdu lifeCycle(CLA_PROPRIETARY, INS_GET_DATA, DATA_LIFE_CYCLE, 0x00);
      lifeCycle.Le(1);
      const Reply state = Send(readerHandle, lifeCycle);
      if (state.sw != SW_OK || state.data.size() != 1) return MCARD_REFUSED_NOT_FAMILY_M;
      return state.data[0] == LIFE_CYCLE_BLANK ? MCARD_REFUSED_BLANK : MCARD_REFUSED_ERROR;
    }
    // Taken only after the card has answered. The handle is entered as the last step, so a refused
    // card leaves nothing in the table.
    std::lock_guard<std::mutex> guard(g_mutex);
    // Never a value that reads as a refusal, never one in use.
    do {
      // Incremented before use, so the first handle tried is 0x4D430001. The counter is unsigned
      // and may wrap, which is why each candidate is checked against the open handles.
      ++g_nextHandle;
    } while (IsMCardRefusal(g_nextHandle) || g_cards.count(g_nextHandle) != 0);
    g_cards[g_nextHandle] = readerHandle;
    return g_nextHandle;
  } catch (const Failure &f) {
    SetLastError(f.code);
  } catch (...) {
    SetLastError(LAST_ERROR_INTERNAL);
  }
  // Reached only from the two handlers above, with the last-error code set.
  return MCARD_REFUSED_NO_ANSWER;
}

int32_t QELT_CALL ExitMCard(uint32_t cardHandle) {
  return Run([&] {
    std::lock_guard<std::mutex> guard(g_mutex);
    // Only forgets the handle: no command goes to the card, and the reader handle stays open for
    // its owner. A second call with the same handle fails here.
    if (g_cards.erase(cardHandle) == 0) throw Failure{LAST_ERROR_NO_KEY};
    return 1;
  });
}

int32_t QELT_CALL MCardInstallUserPin(uint32_t cardHandle, intptr_t adminPin, intptr_t adminLength,
                                      intptr_t newPin, intptr_t newLength) {
  return Run([&] {
    const uint32_t reader = ReaderOf(cardHandle);
    const uint8_t *admin = PinArgument(adminPin, adminLength, 4, 16);
    const uint8_t *user = PinArgument(newPin, newLength, 2, 6);
    // Only the user PIN is encoded; the administrator PIN goes to the card as given.
    WipedBytes encoded{EncodePin(user, static_cast<size_t>(newLength))};
    WipedBytes data;
    // The card tells the two PINs apart by order and length bytes alone: an 8-byte administrator
    // PIN and a 6-byte user PIN give 08, 8 bytes, 06, 6 bytes.
    AppendField(data.bytes, admin, static_cast<size_t>(adminLength));
    AppendField(data.bytes, encoded.bytes.data(), encoded.bytes.size());
    Apdu install(CLA_PROPRIETARY, INS_INSTALL_PIN, 0x00, PIN_REFERENCE_USER);
    install.Data(data.bytes.data(), data.bytes.size());
    Expect(Send(reader, install));
    return 1;
  });
}

int32_t QELT_CALL MCardSetCertNo(uint32_t cardHandle, intptr_t number) {
  return Run([&] {
    const uint32_t reader = ReaderOf(cardHandle);
    Require(number >= 1 && number <= 8);
    // The number travels in P2, with neither data nor Le. The choice is kept on the card, not
    // here: the other operations send no slot number and work on whatever slot is current.
    Expect(
        Send(reader, Apdu(CLA_PROPRIETARY, INS_SET_CERT_NO, 0x00, static_cast<uint8_t>(number))));
    return 1;
  });
}

int32_t QELT_CALL MCardReadCert(uint32_t cardHandle, intptr_t buffer, intptr_t length) {
  return Run([&] {
    const uint32_t reader = ReaderOf(cardHandle);
    // Checked before the read, which may take many commands; Output would notice a null length
    // only after them.
    Require(Pointer<uint32_t>(length) != nullptr);
    return Output(ReadObject(reader, DATA_CERT_LENGTH, INS_READ_CERT), buffer, length);
  });
}

int32_t QELT_CALL MCardWriteCert(uint32_t cardHandle, intptr_t der) {
  return Run([&] {
    const uint32_t reader = ReaderOf(cardHandle);
    const uint8_t *cert = Pointer<const uint8_t>(der);
    // No length is passed in, so the caller's buffer must really hold as many bytes as its header
    // claims.
    Require(cert != nullptr);
    // The length comes from the certificate's own DER header.
    if (cert[0] != 0x30) throw Failure{LAST_ERROR_INVALID_DATA};
    // Below 80 the second byte is the length itself; 81 and 82 say that one or two length bytes
    // follow. 30 82 03 10 gives header 4 and body 784, so 788 bytes are sent as 255, 255, 255 and
    // 23.
    size_t header = 2, body = cert[1];
    if (cert[1] == 0x81) {
      header = 3;
      body = cert[2];
    } else if (cert[1] == 0x82) {
      header = 4;
      body = static_cast<size_t>(cert[2] << 8 | cert[3]);
    } else if (cert[1] >= 0x80) {
      // Refuses 80, the indefinite length that DER forbids, and 83 and above, whose lengths need
      // three or more bytes.
      throw Failure{LAST_ERROR_INVALID_DATA};
    }
    Require(header + body <= kMaxCertificate);
    Expect(SendChained(reader, INS_WRITE_CERT, 0x00, 0x00, cert, header + body, false));
    return 1;
  });
}

int32_t QELT_CALL MCardGenRSAKey(uint32_t cardHandle, intptr_t bits, intptr_t publicExponent) {
  return Run([&] {
    const uint32_t reader = ReaderOf(cardHandle);
    Require(bits == 1024 || bits == 2048);
    // 0 is passed on to the card as four zero bytes; otherwise the exponent must be odd, at least
    // 3 and fit in 32 bits. The shift is done on 64 bits because shifting a 32-bit intptr_t by 32
    // is undefined.
    Require(publicExponent == 0 ||
            (publicExponent >= 3 && (static_cast<uint64_t>(publicExponent) >> 32) == 0 &&
             publicExponent % 2 == 1));
    const uint32_t e = static_cast<uint32_t>(publicExponent);
    // Both numbers go high byte first: 2048 bits with exponent 65537 give 08 00 00 01 00 01.
    const uint8_t data[6] = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits),
                             static_cast<uint8_t>(e >> 24),   static_cast<uint8_t>(e >> 16),
                             static_cast<uint8_t>(e >> 8),    static_cast<uint8_t>(e)};
    Apdu generate(CLA_PROPRIETARY, INS_GENERATE_KEY, 0x00, 0x00);
    generate.Data(data, sizeof data);
    // The answer's data is not handed on; the caller fetches the public key with MCardGetPubKey.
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
    // A digest of the wrong size is reported as invalid data, an unknown algorithm as an invalid
    // parameter.
    if (digestLength != static_cast<intptr_t>(expected)) throw Failure{LAST_ERROR_INVALID_DATA};
    Apdu sign(CLA_PROPRIETARY, INS_PSO, PSO_SIGN_P1, static_cast<uint8_t>(hashAlgorithm));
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
    // Here signatureLength is the length itself, not a pointer to it as in MCardSignDigest.
    Require(signatureLength >= 1 && signatureLength <= 512);
    if (digestLength != static_cast<intptr_t>(expected)) throw Failure{LAST_ERROR_INVALID_DATA};
    // Algorithm, digest and signature go as one message without length bytes, as the algorithm
    // fixes where the digest ends. With a 32-byte digest and a 256-byte signature that is 289
    // bytes, sent as 255 and 34.
    Bytes data{static_cast<uint8_t>(hashAlgorithm)};
    data.insert(data.end(), bytes, bytes + expected);
    data.insert(data.end(), sig, sig + signatureLength);
    // The verdict is the status word alone: a signature the card rejects ends as result 0 with a
    // last-error code, like any other failure.
    Expect(SendChained(reader, INS_PSO, HighByte(PSO_VERIFY_SIGNATURE),
                       LowByte(PSO_VERIFY_SIGNATURE), data.data(), data.size(), false));
    return 1;
  });
}

int32_t QELT_CALL MCardRSAEncrypt(uint32_t cardHandle, intptr_t input, intptr_t inputLength,
                                  intptr_t output, intptr_t outputLength) {
  return Run([&] {
    const uint32_t reader = ReaderOf(cardHandle);
    const uint8_t *in = Pointer<const uint8_t>(input);
    // At 245 bytes or fewer the input fits one command, so SendChained sends no chained part here.
    Require(in != nullptr && inputLength >= 1 && inputLength <= 245);
    Require(Pointer<uint32_t>(outputLength) != nullptr);
    const Reply reply =
        Expect(SendChained(reader, INS_PSO, HighByte(PSO_ENCRYPT), LowByte(PSO_ENCRYPT), in,
                           static_cast<size_t>(inputLength), true));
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
    // The reply's buffer is moved, not copied, from Exchange into this object, so wiping it here
    // covers the decrypted text on the heap, also when Output throws for a short buffer.
    WipedBytes plain{
        Expect(SendChained(reader, INS_PSO, HighByte(PSO_DECRYPT), LowByte(PSO_DECRYPT), in,
                           static_cast<size_t>(inputLength), true))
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
    Apdu sign(CLA_PROPRIETARY, INS_PSO, HighByte(PSO_SIGN_DIGEST_INFO),
              LowByte(PSO_SIGN_DIGEST_INFO));
    // No algorithm is sent: the card gets the caller's bytes as they are, in a single command.
    sign.Data(info, static_cast<size_t>(length)).Le(256);
    return Output(Expect(Send(reader, sign)).data, signature, signatureLength);
  });
}

int32_t QELT_CALL MCardBlankEKey(uint32_t cardHandle, intptr_t adminPin, intptr_t adminLength) {
  return RunCode([&] {
    const uint32_t reader = ReaderOf(cardHandle);
    const uint8_t *admin = PinArgument(adminPin, adminLength, 4, 16);
    // The handle stays in the table after a blanking, so the caller still has to close it with
    // ExitMCard.
    Apdu blank(CLA_PROPRIETARY, INS_BLANK, 0x00, 0x00);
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
    // A null name is accepted only with length 0 and is then sent as an empty field.
    Require(name != nullptr || containerNameLength == 0);
    Require(userPinTries >= 0 && userPinTries <= 15);
    // 0 selects three tries; 1 to 15 are taken as given.
    const uint8_t tries = userPinTries == 0 ? 3 : static_cast<uint8_t>(userPinTries);
    WipedBytes encoded{EncodePin(user, static_cast<size_t>(newUserLength))};
    WipedBytes data;
    AppendField(data.bytes, admin, static_cast<size_t>(adminLength));
    AppendField(data.bytes, encoded.bytes.data(), encoded.bytes.size());
    AppendField(data.bytes, name, static_cast<size_t>(containerNameLength));
    // The try count comes last, as a bare byte without a length before it.
    data.bytes.push_back(tries);
    Apdu format(CLA_PROPRIETARY, INS_FORMAT, 0x00, 0x00);
    format.Data(data.bytes.data(), data.bytes.size());
    Expect(Send(reader, format));
  });
}

int32_t QELT_CALL MCardGetPubKey(uint32_t cardHandle, intptr_t buffer, intptr_t length) {
  return Run([&] {
    const uint32_t reader = ReaderOf(cardHandle);
    // As in MCardReadCert, a null length is refused before any command is sent.
    Require(Pointer<uint32_t>(length) != nullptr);
    return Output(ReadObject(reader, DATA_PUBLIC_KEY_LENGTH, INS_READ_PUBLIC_KEY), buffer, length);
  });
}

}  // extern "C"
