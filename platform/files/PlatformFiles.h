// The few file and process operations whose forms differ between Linux and
// Windows, so that the key bay and the tool have one code path each.
//
// Every failure throws FileError, whose what() reads "PATH: WHAT: CAUSE".
#ifndef QELT_PLATFORMFILES_H
#define QELT_PLATFORMFILES_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qplat {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file longer than the reader's limit.
class FileTooLarge : public FileError {
 public:
  using FileError::FileError;
};

// A lock another holder kept past the wait; waited() in milliseconds.
class LockTimeout : public FileError {
 public:
  LockTimeout(const std::string &message, long waited) : FileError(message), waited_(waited) {}
  long waited() const { return waited_; }

 private:
  long waited_;
};

// A path as UTF-8 text, for messages and JSON (the narrow form of a path on
// Windows is the ANSI code page, which cannot hold every name).
std::string PathText(const std::filesystem::path &path);
// A path from UTF-8 text, as command lines and environment values give it.
std::filesystem::path PathFromText(std::string_view text);

// The value of an environment variable as UTF-8, or nullopt when it is unset
// or empty.
std::optional<std::string> Environment(const char *name);

// Appends to text that may hold a secret. Where text must grow, its bytes
// move to a buffer of twice the capacity and the old buffer is wiped before
// it is freed: no reallocation leaves a copy behind.
void AppendSecret(std::string &text, const char *bytes, size_t length);

#ifdef _WIN32
// The file primitives of the key bay (sim/bay/BayFiles.h) and of the tool's
// output on Windows; on Linux each makes these calls itself, the bay with
// its checks and its test seam.

// Replaces file with content: a temporary file beside it, written and
// flushed to the disk, then moved over the target with the move itself
// flushed (directory fsync; MoveFileExW write-through). A reader sees the
// old content or the new, never a mixture; once this returns, the new
// content survives a crash. The file is the owner's only.
void WriteFileAtomic(const std::filesystem::path &file, std::string_view content);

// The whole file, read in binary mode; nullopt when it does not exist. A
// symbolic link or junction in its place is refused, not followed. One of
// more than limit bytes fails with FileTooLarge, by its size before
// reading or as soon as a growing one passes it. Files may hold keys: the
// text is reserved from the file's size, and a file that grows is carried
// over to a larger buffer with the old one wiped (AppendSecret); the read
// buffer is wiped too.
std::optional<std::string> ReadWholeFile(const std::filesystem::path &file,
                                         uint64_t limit = UINT64_MAX);

// Nothing to do on Windows, where the file system commits a directory's
// entries (a removal) itself.
void SyncDirectory(const std::filesystem::path &dir);

#endif

// Creates dir (its parent must exist) for its owner only; an existing
// directory is left as it is.
void MakePrivateDirectory(const std::filesystem::path &dir);

// A lock on a lock file, created when missing, held until the object goes:
// shared (any number of shared holders at once) or exclusive. Two locks
// exclude each other whether they are in one process or two, and a Linux
// and a Windows program (under Wine) on one file see each other: both are
// record locks of the whole file (an open-file-description fcntl lock on
// Linux, LockFileEx on Windows, which Wine makes a POSIX record lock). The
// lock goes with the process that dies holding it, and is not inherited by
// child processes. On Linux the file is never followed through a symbolic
// link and must be a regular file.
//
// A lock held elsewhere is asked for again and again: after about a second
// the notice (if any) goes to standard error as a line, and after
// waitMilliseconds the wait ends in LockTimeout, which names the exclusive
// holder where its record (WriteHolder) can be read. The default is long
// enough for any operation another program does under the bay's lock (a
// 2048-bit key generation under Valgrind included), short of forever.
constexpr int kLockWaitMilliseconds = 60000;
constexpr int kLockNoticeMilliseconds = 1000;
constexpr size_t kLockRecordLength = 64;
class FileLock {
 public:
  // beforeLock, when given, sees the opened file's owner and mode before the
  // lock is asked for, and may refuse it by throwing (not on Windows, where
  // the owner is not read).
  using OwnerCheck = std::function<void(uint32_t owner, uint32_t mode)>;
  explicit FileLock(const std::filesystem::path &file, int waitMilliseconds = kLockWaitMilliseconds,
                    const std::string &notice = std::string(), bool shared = false,
                    const OwnerCheck &beforeLock = OwnerCheck());
  ~FileLock();
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;

  bool shared() const { return shared_; }
  // The lock file's first kLockRecordLength bytes (fewer when it is
  // shorter), read through the lock's own handle: Windows bars every other
  // handle from a locked range.
  std::string ReadRecord() const;
  // Exclusive holders only: replaces the first bytes of the file, and with
  // durable flushes them to the disk before returning.
  void WriteRecord(std::string_view bytes, bool durable);

 private:
  intptr_t handle_;
  bool shared_;
};

// The holder text of a lock record: "process N (program)". Where the record
// holds none, empty.
std::string LockHolderOfRecord(std::string_view record);
// This process as a lock record names it.
std::string LockHolderText();

// The calling process's id: a forked child sees a new one.
unsigned long ProcessId();

// The per-user directory for application data: $XDG_DATA_HOME, else
// ~/.local/share on Linux; %LOCALAPPDATA% on Windows.
std::filesystem::path UserDataHome();

}  // namespace qplat

#endif
