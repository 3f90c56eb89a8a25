/*
 * Reads files or standard input in chunks and writes results so that a regular file is either
 * replaced whole or left as it was. ReadInput gathers what ReadChunks delivers, up to a limit. On
 * POSIX systems WriteOutput follows symbolic links, writes straight into devices and pipes, and
 * otherwise fills a temporary file and renames it over the target. A path of "-" means a standard
 * stream, and failures become usage errors.
 */
#include "Files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "ExitStatus.h"
#include "PlatformFiles.h"

#ifdef _WIN32
#include <io.h>
#endif

namespace qelt_tool {
namespace {

// Closes the descriptor on every way out, exceptions included. A negative value means there is
// nothing to close.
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

// Reads errno, so it must run before another call can change it.
std::string Errno(const std::string &what, const std::string &path) {
  return what + " " + path + ": " + strerror(errno);
}

// write may accept only part: of 10 bytes, 4 may go out and the loop sends the other 6. A signal
// is retried, while a result of 0 counts as failure so that the loop cannot spin.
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
  // Stays at -1 for standard input, which is therefore left open.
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
    // The buffer is reused by the next read, so take must copy whatever it wants to keep.
    take(chunk, static_cast<size_t>(n));
  }
}

std::vector<uint8_t> ReadInput(const std::string &path, size_t maxBytes) {
  std::vector<uint8_t> data;
  ReadChunks(path, [&](const uint8_t *chunk, size_t n) {
    // Checked before the copy, so data never exceeds the limit. Exactly maxBytes is accepted, one
    // byte more is refused.
    if (data.size() + n > maxBytes) {
      UsageError((path == "-" ? std::string("standard input") : path) + " is larger than " +
                 std::to_string(maxBytes) + " bytes");
    }
    data.insert(data.end(), chunk, chunk + n);
  });
  return data;
}

#ifndef _WIN32
namespace {

// Where the name finally leads through symbolic links, for a replace next
// to the file itself. `throughProc`: a link into /proc (/dev/stdout and its
// kin) names an open file of this process, written through, not replaced.
std::string FollowLinks(const std::string &path, bool &throughProc) {
  std::string current = path;
  throughProc = false;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    // A missing name also ends the walk, so a dangling link yields the file it points to, which
    // can then be created.
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    // Links in /proc may report size 0, so 255 is assumed then. readlink adds no NUL, which is why
    // the string is built from the count n.
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = readlink(current.c_str(), target.data(), target.size() - 1);
    if (n < 0) return current;
    std::string next(target.data(), static_cast<size_t>(n));
    if (next.rfind("/proc/", 0) == 0) throughProc = true;
    if (next.empty() || next[0] != '/') {
      const size_t slash = current.rfind('/');
      // A relative target counts from the link's own directory: /a/link to b/c becomes /a/b/c.
      if (slash != std::string::npos) next = current.substr(0, slash + 1) + next;
    }
    current = next;
  }
  UsageError(path + ": too many levels of symbolic links");
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A device, a FIFO or a terminal: written to as a shell redirection would.
void WriteThrough(const std::string &path, const uint8_t *bytes, size_t length) {
  // Without O_CREAT the name must still exist, and O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) UsageError(Errno("cannot open", path));
  FdCloser closer{fd};
  if (!WriteAllFd(fd, bytes, length)) UsageError(Errno("cannot write", path));
}

}  // namespace

#endif

std::string OutputPath(const std::string &name) {
#ifdef _WIN32
  return name;
#else
  struct stat named, out;
  // Equal device and inode numbers mean the name is the file standard output already goes to.
  // Answering "-" makes writes use that open descriptor instead of replacing the file beneath it.
  if (name != "-" && stat(name.c_str(), &named) == 0 && fstat(STDOUT_FILENO, &out) == 0 &&
      named.st_dev == out.st_dev && named.st_ino == out.st_ino && !S_ISDIR(named.st_mode)) {
    return "-";
  }
  return name;
#endif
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
  struct stat existing;
  // stat follows links, so existing describes the final file and not the link.
  const bool exists = stat(path.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) {
    UsageError(WithoutTrailingSlashes(path) + " is a directory: name a file to write");
  }
  bool throughProc = false;
  const std::string target = FollowLinks(path, throughProc);
  if (exists && (!S_ISREG(existing.st_mode) || throughProc)) {
    WriteThrough(path, p, length);
    return;
  }
  // A regular file, or a new one: replaced whole, next to the file itself.
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") UsageError("not a file name: " + path);
  // The temporary file sits in the target's directory because rename cannot cross file systems.
  // "out/a.pem" gives "out/.a.pem.XXXXXX", and "a.pem" gives "./.a.pem.XXXXXX".
  std::string temp = dir + (slash == std::string::npos ? "/." : ".") + base + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) UsageError(Errno("cannot create a file in", dir));
  const std::string tempPath(name.data());
  bool ok = true;
  {
    FdCloser closer{fd};
    // mkstemp creates the file for its owner alone, and a private file stays that way even when it
    // replaces one with wider permissions.
    if (!privateFile) {
      // A file that is replaced keeps its permissions; a new one gets the
      // usual ones.
      const mode_t mask = umask(0);
      // The mask can only be read by setting it, so the old value is put back at once.
      umask(mask);
      // With a mask of 022, a new file gets 0666 & ~022 = 0644.
      const mode_t mode = exists ? (existing.st_mode & 07777) : (0666 & ~mask);
      ok = fchmod(fd, mode) == 0;
    }
    // The data is flushed before the rename, so that a crash does not leave the final name on
    // incomplete contents.
    ok = ok && WriteAllFd(fd, p, length) && fsync(fd) == 0;
  }
  if (!ok || rename(tempPath.c_str(), target.c_str()) != 0) {
    // The message is built before unlink, which may overwrite errno.
    const std::string message = Errno("cannot write", path);
    unlink(tempPath.c_str());
    UsageError(message);
  }
  // Flushing the directory makes the rename itself durable. Failure is ignored, as the new file is
  // already in place.
  const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
#endif
}

}  // namespace qelt_tool
