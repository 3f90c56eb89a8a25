// Input and output files. "-" is standard input or output. A named output
// that is a regular file, or new, appears whole or not at all (temporary
// file next to it, fsync, rename), through symbolic links to the file they
// name; a device, a FIFO or a terminal is written through; a directory is
// refused.
#ifndef QELT_TOOL_FILES_H
#define QELT_TOOL_FILES_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace qelt_tool {

constexpr size_t kMaxInputFile = 16u << 20;

std::vector<uint8_t> ReadInput(const std::string &path, size_t maxBytes = kMaxInputFile);
// Hands the whole input to `take` in pieces, for inputs of any size.
void ReadChunks(const std::string &path, const std::function<void(const uint8_t *, size_t)> &take);

// "-" for a name of standard output itself (/dev/stdout, /proc/self/fd/1,
// the terminal or file it is), so that no message for people lands in the
// data; else the name.
std::string OutputPath(const std::string &name);

// `privateFile`: readable by the owner only (decrypted data).
void WriteOutput(const std::string &path, const void *bytes, size_t length,
                 bool privateFile = false);
inline void WriteOutput(const std::string &path, const std::vector<uint8_t> &bytes) {
  WriteOutput(path, bytes.data(), bytes.size());
}

}  // namespace qelt_tool

#endif
