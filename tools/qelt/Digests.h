// The digests the keys sign: SHA-1 and SHA-256 by the backends' own digest
// signing, the others as a DigestInfo the tool builds.
#ifndef QELT_TOOL_DIGESTS_H
#define QELT_TOOL_DIGESTS_H

#include <openssl/types.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace qelt_tool {

struct Hash {
  const char *name;      // as --hash takes it
  int backendAlgorithm;  // the backends' code (1 SHA-1, 2 SHA-256), 0: none
  const EVP_MD *(*md)();
  std::vector<uint8_t> digestInfoPrefix;  // the DER of a DigestInfo up to its digest
};

// Every hash --hash offers, in the order help shows them.
const std::vector<Hash> &Hashes();
std::vector<std::string> HashNames();
const Hash &ParseHash(const std::string &name);
size_t DigestLength(const Hash &hash);
std::vector<uint8_t> DigestFile(const std::string &path, const Hash &hash);
std::vector<uint8_t> DigestInfo(const Hash &hash, const std::vector<uint8_t> &digest);

}  // namespace qelt_tool

#endif
