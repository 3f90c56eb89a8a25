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
// The same in one look, but false when nothing is there.
bool CheckOwnDirectoryIfThere(const std::filesystem::path &dir, bool followLink);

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

// Refuses a lock file another user owns or others may write, which could
// be held against its user (not on Windows, where the owner is not read).
void RequireOwnLock(const std::filesystem::path &lockFile);
// The same, of the lock file as opened (its owner and mode): no second open.
void RequireOwnLock(const std::filesystem::path &lockFile, uint32_t owner, uint32_t mode);

// The bay's lock (qplat::FileLock): shared for reading, exclusive for any
// write. Asked for without blocking, again and again, up to the bound (a
// minute; the test seam's lockWaitMilliseconds): then a BayError says the
// bay is busy and names the exclusive holder where it can. Once a wait on a
// thread has run out, the next ones on that thread ask once and give up
// until a lock is had again: the waits of one command or library call add
// up to one bound, not one per file they read. The wait is told on standard
// error only with QELT_TRACE set.
//
// The lock file's first bytes are a record the exclusive holder keeps: who
// holds it, and whether a write is under way, so that what a holder killed
// part-way leaves behind is looked for only then.
class BayLock {
 public:
  // waitMilliseconds -1: the bound (or none after a wait that ran out).
  BayLock(const std::filesystem::path &lockFile, bool shared, int waitMilliseconds = -1);
  ~BayLock();
  BayLock(const BayLock &) = delete;
  BayLock &operator=(const BayLock &) = delete;

  bool shared() const;
  // Whether the last exclusive holder began a write and did not finish it.
  bool WriteUnfinished() const;
  // Exclusive only: marks a write as begun (on the disk before it returns)
  // or finished.
  void MarkWriteUnfinished(bool unfinished);

 private:
  intptr_t handle_ = 0;
};

}  // namespace qsim::bay_files

#endif
