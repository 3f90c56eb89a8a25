// The key bay's file primitives, the only code of the bay that touches the
// file system's calls: a directory that is the user's own, state files read
// without following links and only when regular and small, atomic
// replacement with its fsync order, the lock with a bounded wait, removal
// of the bay's own files. On Windows the platform layer's file operations
// stand in (PlatformFiles.h), without the checks that are POSIX's own.
#ifndef QSIM_BAYFILES_H
#define QSIM_BAYFILES_H

#include <stddef.h>
#include <stdint.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qsim::bay_files {

// A state file is a few KB; anything far larger is not one.
constexpr size_t kMaxStateFile = 1 << 20;

// Throws BayError unless dir is a directory owned by the user and writable
// by nobody else. With followLink false a symbolic link is refused too.
void CheckOwnDirectory(const std::filesystem::path &dir, bool followLink);

// Creates dir owner-only; an existing one is left as it is.
void MakeOwnDirectory(const std::filesystem::path &dir);

// The content of a regular file, read without following a symbolic link and
// without blocking on a FIFO or device; nullopt when it does not exist.
// BayError when it is not a regular file, larger than kMaxStateFile, or
// unreadable. The caller wipes the content once parsed.
std::optional<std::string> ReadStateFile(const std::filesystem::path &file);

// Temporary file beside the target, fsync, rename over it, fsync of the
// directory: a reader sees the old content or the new, never a mixture, and
// the new content survives a crash once this returns.
void WriteFileAtomic(const std::filesystem::path &file, const std::string &content);

// Makes removals and renames in dir durable.
void SyncDirectory(const std::filesystem::path &dir);

// The name WriteFileAtomic gives its temporary file for the target name;
// for a temporary file's name, the target's name, else nullopt.
std::optional<std::string> TargetOfTemporary(const std::string &name);

// Names of the directory's entries (not . and ..), in no order.
std::vector<std::string> ListDirectory(const std::filesystem::path &dir);

// Removes one entry of the bay by name (a link is removed, never followed);
// a missing one is no error.
void RemoveEntry(const std::filesystem::path &file);

// An exclusive lock on the lock file (flock(2); LockFileEx on Windows),
// which is created if missing, held until the object goes; on Linux it is
// never followed through a symbolic link. Both forms ask for the lock
// without blocking, again and again: after about a second of waiting a line
// on standard error says what is waited for, and after the bound (a minute;
// the test seam's lockWaitMilliseconds) the wait ends in a BayError.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::filesystem::path &lockFile);
  ~ExclusiveLock();
  ExclusiveLock(const ExclusiveLock &) = delete;
  ExclusiveLock &operator=(const ExclusiveLock &) = delete;

 private:
  intptr_t handle_ = -1;
};

}  // namespace qsim::bay_files

#endif
