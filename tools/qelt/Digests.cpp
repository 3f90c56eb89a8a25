#include "Digests.h"

#include <openssl/evp.h>

#include <memory>

#include "ExitStatus.h"
#include "Files.h"

namespace qelt_tool {

int ParseHashAlgorithm(const std::string &name) {
  if (name == "sha1") return 1;
  if (name == "sha256") return 2;
  UsageError("unknown hash " + name + " (sha1 or sha256)");
}

size_t DigestLength(int hashAlgorithm) { return hashAlgorithm == 1 ? 20 : 32; }

std::vector<uint8_t> DigestFile(const std::string &path, int hashAlgorithm) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx ||
      EVP_DigestInit_ex(ctx.get(), hashAlgorithm == 1 ? EVP_sha1() : EVP_sha256(), nullptr) != 1) {
    throw ToolError(kExitUsage, "cannot start the digest");
  }
  ReadChunks(path, [&](const uint8_t *chunk, size_t n) { EVP_DigestUpdate(ctx.get(), chunk, n); });
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  digest.resize(length);
  return digest;
}

}  // namespace qelt_tool
