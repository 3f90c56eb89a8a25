#include "Files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ExitStatus.h"
#include "PlatformFiles.h"

#ifdef _WIN32
#include <io.h>
#endif

namespace qelt_tool {
namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// A named file opened for reading in binary mode; the name is UTF-8.
int OpenForReading(const std::string &path) {
#ifdef _WIN32
  return _wopen(qplat::PathFromText(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
  return open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
}

std::string Errno(const std::string &what, const std::string &path) {
  return what + " " + path + ": " + strerror(errno);
}

bool WriteAllFd(int fd, const uint8_t *bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void ReadChunks(const std::string &path, const std::function<void(const uint8_t *, size_t)> &take) {
  int fd = STDIN_FILENO;
  FdCloser closer{-1};
  if (path != "-") {
    fd = OpenForReading(path);
    if (fd < 0) UsageError(Errno("cannot open", path));
    closer.fd = fd;
  }
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) UsageError(Errno("cannot read", path == "-" ? "standard input" : path));
    if (n == 0) break;
    take(chunk, static_cast<size_t>(n));
  }
}

std::vector<uint8_t> ReadInput(const std::string &path, size_t maxBytes) {
  std::vector<uint8_t> data;
  ReadChunks(path, [&](const uint8_t *chunk, size_t n) {
    if (data.size() + n > maxBytes) {
      UsageError((path == "-" ? std::string("standard input") : path) + " is larger than " +
                 std::to_string(maxBytes) + " bytes");
    }
    data.insert(data.end(), chunk, chunk + n);
  });
  return data;
}

void WriteOutput(const std::string &path, const void *bytes, size_t length, bool privateFile) {
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  if (path == "-") {
    if (!WriteAllFd(STDOUT_FILENO, p, length)) UsageError("cannot write to standard output");
    return;
  }
#ifdef _WIN32
  // A private file is no different here: a new file takes the access list
  // of its folder.
  (void)privateFile;
  const std::filesystem::path file = qplat::PathFromText(path);
  const std::string base = qplat::PathText(file.filename());
  if (base.empty() || base == "." || base == "..") UsageError("not a file name: " + path);
  try {
    qplat::WriteFileAtomic(file, std::string_view(reinterpret_cast<const char *>(p), length));
  } catch (const qplat::FileError &e) {
    UsageError(std::string("cannot write ") + e.what());
  }
#else
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") UsageError("not a file name: " + path);
  std::string temp = dir + (slash == std::string::npos ? "/." : ".") + base + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) UsageError(Errno("cannot create a file in", dir));
  const std::string tempPath(name.data());
  bool ok = true;
  {
    FdCloser closer{fd};
    if (!privateFile) {
      const mode_t mask = umask(0);
      umask(mask);
      ok = fchmod(fd, 0666 & ~mask) == 0;
    }
    ok = ok && WriteAllFd(fd, p, length) && fsync(fd) == 0;
  }
  if (!ok || rename(tempPath.c_str(), path.c_str()) != 0) {
    const std::string message = Errno("cannot write", path);
    unlink(tempPath.c_str());
    UsageError(message);
  }
  const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
#endif
}

}  // namespace qelt_tool
