// The digests the backends sign and verify.
#ifndef QELT_TOOL_DIGESTS_H
#define QELT_TOOL_DIGESTS_H

#include <stdint.h>

#include <string>
#include <vector>

namespace qelt_tool {

// Digest algorithm codes of the backends: 1 SHA-1, 2 SHA-256.
int ParseHashAlgorithm(const std::string &name);
size_t DigestLength(int hashAlgorithm);
std::vector<uint8_t> DigestFile(const std::string &path, int hashAlgorithm);

}  // namespace qelt_tool

#endif
