/*
 * Drives the bound key through the QELT_ exports and turns their differing result conventions into
 * one: 0 for success, else a failure code. Bind settles the family, and family_ then decides which
 * calls apply and whether there is a connection to close. Operations on a certificate number pass
 * through Select first, and those that return bytes go on to FillBytes or the matching loop in
 * Decrypt. The last-error code is cleared before a call and read straight after it, so a stale
 * code is not taken for a new one.
 */
#include "KeyLink.h"

#include <openssl/crypto.h>

#include "ContainerName.h"
#include "QELTSCardCert.h"
#include "wincompat.h"

namespace qelt_p11 {
namespace {

// Largest length a backend may ask for on a second attempt (65536 bytes), so a wild length cannot
// drive a huge allocation.
constexpr uint32_t kMaxAnswer = 1u << 16;
// Random splits requests at this size: 10000 bytes go out as 4096, 4096 and 1808.
constexpr size_t kMaxRandomChunk = 4096;

intptr_t Addr(const void *p) { return reinterpret_cast<intptr_t>(p); }

// Read this before any further library call, which could overwrite the code. A failure that set no
// code becomes kRefused, because callers take 0 as success.
uint32_t Failure() {
  const uint32_t last = GetLastError();
  return last != 0 ? last : code::kRefused;
}

}  // namespace

bool KeyLink::Bind() {
  Release();
  if (QELT_InitSCard() != 1) return false;
  family_ = qelt_client::FamilyOfKeyType(QELT_GetKeyType());
  // A key type that maps to no family is closed here, since Release does nothing while family_ is
  // kNone.
  if (family_ == Family::kNone) QELT_ExitSCard();
  return family_ != Family::kNone;
}

void KeyLink::Release() {
  if (family_ != Family::kNone) QELT_ExitSCard();
  family_ = Family::kNone;
}

bool KeyLink::StillThere() {
  switch (family_) {
    case Family::kNone:
      return false;
    case Family::kM: {
      // SELECTs by file id leave the verified PIN and the certificate
      // number as they are; the application selection stays.
      uint8_t name[QELT_CONTAINER_NAME_LENGTH];
      // Only the success of the read matters; the name is wiped unused.
      const bool ok = QELT_GetContainerName(name) == 1;
      OPENSSL_cleanse(name, sizeof name);
      return ok;
    }
    default: {
      uint32_t number = 0;
      SetLastError(0);
      if (QELT_SCardGetCertNo(Addr(&number)) != 0) return true;
      const uint32_t last = GetLastError();
      // A failed read alone does not mean the key is gone: just these two codes do. Any other
      // failure counts as still there.
      return last != code::kRemoved && last != code::kNoKey;
    }
  }
}

std::optional<std::string> KeyLink::ContainerName() {
  if (family_ != Family::kM) return std::nullopt;
  return qelt_client::ReadContainerName();
}

int KeyLink::FirstSlot() {
  if (family_ == Family::kNone || family_ == Family::kM) return 0;
  char state[10] = {0};
  if (QELT_SCardGetDevState(sizeof state, Addr(state)) == 0) return 0;
  // Character i describes slot i + 1, so a first '1' at index 2 gives 3.
  for (int i = 0; i < kCertSlots; ++i) {
    if (state[i] == '1') return i + 1;
  }
  return 0;
}

uint32_t KeyLink::Select(int number) {
  if (family_ == Family::kNone) return code::kNoKey;
  if (number < 1 || number > kCertSlots) return code::kInvalidParameter;
  SetLastError(0);
  if (QELT_SCardSetCertNo(number) == 0) return Failure();
  return code::kOk;
}

namespace {

// Fills a byte vector; the result is 0 or a failure code.
template <typename Call>
uint32_t FillBytes(Bytes &out, uint32_t initial, Call call) {
  uint32_t capacity = initial;
  // Two attempts at most: the first with the caller's guess, the second with the size the key
  // asked for. ReadCert starts at 2048; told 3000, it calls again with 3000.
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.assign(capacity, 0);
    uint32_t length = capacity;
    SetLastError(0);
    if (call(Addr(out.data()), Addr(&length)) != 0) {
      // A success that claims more than the buffer held is rejected; resize would otherwise pad
      // the answer with zeros.
      if (length > capacity) return code::kInternal;
      out.resize(length);
      return code::kOk;
    }
    const uint32_t last = Failure();
    // A retry needs all three: the right code, a length that really grew, and one within
    // kMaxAnswer.
    if (last != code::kInsufficientBuffer || length <= capacity || length > kMaxAnswer) {
      out.clear();
      return last;
    }
    capacity = length;
  }
  return code::kInternal;
}

}  // namespace

uint32_t KeyLink::ReadCert(int number, Bytes &der, bool *selected) {
  if (selected != nullptr) *selected = false;
  if (const uint32_t c = Select(number)) return c;
  if (selected != nullptr) *selected = true;
  return FillBytes(der, 2048, [](intptr_t b, intptr_t l) { return QELT_SCardReadCert(b, l); });
}

uint32_t KeyLink::PublicKey(int number, Bytes &spki, bool selected) {
  if (family_ == Family::kM) return code::kNotFound;
  if (!selected) {
    if (const uint32_t c = Select(number)) return c;
  }
  return FillBytes(spki, 600, [](intptr_t b, intptr_t l) { return QELT_SCardGetPubKey(b, l); });
}

uint32_t KeyLink::ProbeKeyPair(int number, size_t &modulusBytes, bool selected) {
  modulusBytes = 0;
  if (!selected) {
    if (const uint32_t c = Select(number)) return c;
  }
  const uint8_t one = 0x01;
  Bytes out;
  // RSA output is as long as the modulus, so a 1024-bit key answers the one-byte input with 128
  // bytes.
  const uint32_t c = FillBytes(
      out, 512, [&](intptr_t b, intptr_t l) { return QELT_SCardRSAEncrypt(Addr(&one), 1, b, l); });
  if (c == code::kOk) modulusBytes = out.size();
  return c;
}

uint32_t KeyLink::WriteCert(int number, const Bytes &der) {
  if (const uint32_t c = Select(number)) return c;
  SetLastError(0);
  // Only the address is passed, not der.size(), so the caller must hand in one complete
  // certificate.
  if (QELT_SCardWriteCert(Addr(der.data())) == 0) return Failure();
  return code::kOk;
}

uint32_t KeyLink::GenerateKey(int number, int bits) {
  if (const uint32_t c = Select(number)) return c;
  SetLastError(0);
  if (QELT_SCardGenRSAKey(bits, 0) == 0) return Failure();
  return code::kOk;
}

uint32_t KeyLink::SignDigest(int number, int hashAlgorithm, const Bytes &digest, Bytes &signature) {
  if (const uint32_t c = Select(number)) return c;
  return FillBytes(signature, 512, [&](intptr_t b, intptr_t l) {
    return QELT_SCardSignDigest(hashAlgorithm, Addr(digest.data()),
                                static_cast<intptr_t>(digest.size()), b, l);
  });
}

uint32_t KeyLink::SignDigestInfo(int number, const uint8_t *info, size_t length, Bytes &signature) {
  if (const uint32_t c = Select(number)) return c;
  return FillBytes(signature, 512, [&](intptr_t b, intptr_t l) {
    return QELT_SCardSign(Addr(info), static_cast<intptr_t>(length), b, l);
  });
}

uint32_t KeyLink::Decrypt(int number, const uint8_t *in, size_t length, SecureBuffer &plain) {
  if (const uint32_t c = Select(number)) return c;
  uint32_t capacity = 512;
  // The same two-attempt scheme as FillBytes, but into a SecureBuffer, which is cleared on each
  // failure path.
  for (int attempt = 0; attempt < 2; ++attempt) {
    plain = SecureBuffer::Zeroed(capacity);
    uint32_t outLength = capacity;
    SetLastError(0);
    if (QELT_SCardRSADecrypt(Addr(in), static_cast<intptr_t>(length), Addr(plain.data()),
                             Addr(&outLength)) != 0) {
      if (outLength > capacity) {
        plain.Clear();
        return code::kInternal;
      }
      plain.Resize(outLength);
      return code::kOk;
    }
    const uint32_t last = Failure();
    plain.Clear();
    if (last != code::kInsufficientBuffer || outLength <= capacity || outLength > kMaxAnswer)
      return last;
    capacity = outLength;
  }
  return code::kInternal;
}

uint32_t KeyLink::Random(uint8_t *out, size_t length) {
  if (!HasRandom()) return code::kInvalidParameter;
  while (length > 0) {
    const size_t chunk = length < kMaxRandomChunk ? length : kMaxRandomChunk;
    SetLastError(0);
    // A failure part way leaves the chunks already fetched in out.
    if (QELT_SCardGetRandom(Addr(out), static_cast<intptr_t>(chunk)) == 0) return Failure();
    out += chunk;
    length -= chunk;
  }
  return code::kOk;
}

namespace {

std::optional<int> TriesAfterRefusal(uint32_t last) {
  uint8_t tries = 0;
  // The key's own count comes first, then one carried in the code, then 0 for a blocked PIN. An
  // empty result means the count is unknown, not zero.
  if (QELT_GetPinTimes(&tries) == 1) return tries;
  if (code::IsWrongPin(last)) return code::TriesLeft(last);
  if (last == code::kBlocked) return 0;
  return std::nullopt;
}

}  // namespace

uint32_t KeyLink::VerifyPin(const SecureBuffer &pin, std::optional<int> &tries) {
  tries.reset();
  if (family_ == Family::kNone) return code::kNoKey;
  SetLastError(0);
  if (QELT_SCardVerifyUserPin(pin.data(), static_cast<uint32_t>(pin.size())) == 1) return 0;
  // Taken before TriesAfterRefusal, whose own library call could replace the code.
  const uint32_t last = Failure();
  tries = TriesAfterRefusal(last);
  return last;
}

uint32_t KeyLink::ChangePin(const SecureBuffer &current, const SecureBuffer &next,
                            std::optional<int> &tries) {
  tries.reset();
  if (family_ == Family::kNone) return code::kNoKey;
  SetLastError(0);
  if (QELT_SCardChangeUserPin(current.data(), static_cast<uint32_t>(current.size()), next.data(),
                              static_cast<uint32_t>(next.size())) == 1)
    return 0;
  const uint32_t last = Failure();
  tries = TriesAfterRefusal(last);
  return last;
}

uint32_t KeyLink::InstallPin(const SecureBuffer &admin, const SecureBuffer &next) {
  if (family_ == Family::kNone) return code::kNoKey;
  SetLastError(0);
  // Installing passes on the backend's result, so any nonzero value is success here, unlike the
  // exact 1 expected by VerifyPin and ChangePin.
  if (QELT_SCardInstallUserPin(Addr(admin.data()), static_cast<intptr_t>(admin.size()),
                               Addr(next.data()), static_cast<intptr_t>(next.size())) != 0)
    return 0;
  return Failure();
}

}  // namespace qelt_p11
