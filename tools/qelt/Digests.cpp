/*
 * Keeps the table of supported hashes, and computes digests and wraps them for signing. Names are
 * looked up in the table by ParseHash, and the entry found then supplies the OpenSSL algorithm to
 * DigestFile and the prefix to DigestInfo.
 */
#include "Digests.h"

#include <openssl/evp.h>

#include <memory>

#include "ExitStatus.h"
#include "Files.h"

namespace qelt_tool {

const std::vector<Hash> &Hashes() {
  // The DigestInfo prefixes of PKCS #1 v2.2 (RFC 8017), section 9.2 note 1.
  static const std::vector<Hash> hashes = {
      {"sha1",
       1,
       EVP_sha1,
       {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
      {"sha224",
       0,
       EVP_sha224,
       {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04,
        0x05, 0x00, 0x04, 0x1c}},
      {"sha256",
       2,
       EVP_sha256,
       {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
        0x05, 0x00, 0x04, 0x20}},
      {"sha384",
       0,
       EVP_sha384,
       {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
        0x05, 0x00, 0x04, 0x30}},
      {"sha512",
       0,
       EVP_sha512,
       {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
        0x05, 0x00, 0x04, 0x40}},
  };
  // The table is built on the first call and lasts for the program, so references from ParseHash
  // stay valid.
  return hashes;
}

std::vector<std::string> HashNames() {
  std::vector<std::string> names;
  for (const Hash &h : Hashes()) names.push_back(h.name);
  return names;
}

// Names must match exactly, in lower case. The names passed over are collected on the way, so the
// error can list them all.
const Hash &ParseHash(const std::string &name) {
  std::string known;
  for (const Hash &h : Hashes()) {
    if (name == h.name) return h;
    known += (known.empty() ? "" : ", ") + std::string(h.name);
  }
  UsageError("unknown hash " + name + " (" + known + ")");
}

size_t DigestLength(const Hash &hash) { return static_cast<size_t>(EVP_MD_get_size(hash.md())); }

std::vector<uint8_t> DigestFile(const std::string &path, const Hash &hash) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), hash.md(), nullptr) != 1) {
    throw ToolError(kExitUsage, "cannot start the digest");
  }
  // Hashes chunk by chunk, so a file need not fit in memory. If reading throws, ctx is still
  // freed.
  ReadChunks(path, [&](const uint8_t *chunk, size_t n) { EVP_DigestUpdate(ctx.get(), chunk, n); });
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  // The buffer has room for the largest digest and is cut to the real length, 32 bytes for sha256.
  digest.resize(length);
  return digest;
}

// The digest must come from the same hash, as its length is not checked. For sha256, the 19-byte
// prefix and 32-byte digest make 51 bytes.
std::vector<uint8_t> DigestInfo(const Hash &hash, const std::vector<uint8_t> &digest) {
  std::vector<uint8_t> info = hash.digestInfoPrefix;
  info.insert(info.end(), digest.begin(), digest.end());
  return info;
}

}  // namespace qelt_tool
