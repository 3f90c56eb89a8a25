#include "BayFiles.h"

#include <cctype>

#include "Bay.h"
#include "BayFilesTesting.h"

namespace qsim::bay_files {

namespace {
constexpr size_t kNonceLength = 6;
}  // namespace

std::optional<std::string> TargetOfTemporary(const std::string &name) {
  // "." target "." 12 hex digits ".tmp"
  constexpr size_t kTail = 1 + 2 * kNonceLength + 4;
  if (name.size() < 2 + kTail || name[0] != '.' || name.compare(name.size() - 4, 4, ".tmp") != 0)
    return std::nullopt;
  const size_t dot = name.size() - kTail;
  if (name[dot] != '.') return std::nullopt;
  for (size_t i = dot + 1; i < name.size() - 4; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(name[i])) == 0) return std::nullopt;
  }
  return name.substr(1, dot - 1);
}

}  // namespace qsim::bay_files

#ifndef _WIN32
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "PlatformFiles.h"

namespace qsim::bay_files {

namespace fs = std::filesystem;

namespace {

using qplat::kLockWaitMilliseconds;

int OpenCall(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }

const SystemCalls kLibc = {OpenCall, ::write, ::fsync, ::close, ::rename, kLockWaitMilliseconds,
                           nullptr,  ::read};
const SystemCalls *g_calls = &kLibc;

const SystemCalls &Sys() { return *g_calls; }

std::string Errno(int error) { return std::string(strerror(error)); }

[[noreturn]] void Fail(const fs::path &file, const std::string &what) {
  throw BayError(file.string() + ": " + what);
}

// Closes a descriptor on every path out of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) Sys().close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string OpenError(int error) {
  if (error == ELOOP) return "is a symbolic link; refusing to follow it";
  return Errno(error);
}

const char *KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

std::string ModeText(mode_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A path as one shell word.
std::string Quoted(const fs::path &path) {
  std::string out = "'";
  for (const char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The owner and mode the bay trusts, else BayAccessError with its fix.
void RequireOwnerOnly(const struct stat &st, const fs::path &path, const char *whose) {
  if (st.st_uid != geteuid())
    throw BayAccessError(path.string() + ": owned by another user (uid " +
                             std::to_string(st.st_uid) + "); " + whose + " must be the user's own",
                         "sudo chown " + std::to_string(geteuid()) + " " + Quoted(path));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    throw BayAccessError(path.string() + ": writable by other users (mode " + ModeText(st.st_mode) +
                             "); " + whose + " must be the user's own",
                         "chmod go-w " + Quoted(path));
}

// Another user who owns or may write a state file could give a blocked PIN
// its tries back, or hold the lock; the directory's own check cannot see a
// file made writable by all inside it.
void RequireOwnFile(const struct stat &st, const fs::path &file) {
  RequireOwnerOnly(st, file, "the key bay's files");
}

}  // namespace

const SystemCalls &DefaultSystemCalls() { return kLibc; }

void SetSystemCallsForTesting(const SystemCalls *calls) {
  g_calls = calls != nullptr ? calls : &kLibc;
}

int LockWaitBound() { return g_calls->lockWaitMilliseconds; }

void CheckOwnDirectory(const fs::path &dir, bool followLink) {
  if (!CheckOwnDirectoryIfThere(dir, followLink)) Fail(dir, "cannot examine: " + Errno(ENOENT));
}

bool CheckOwnDirectoryIfThere(const fs::path &dir, bool followLink) {
  struct stat st;
  if ((followLink ? stat(dir.c_str(), &st) : lstat(dir.c_str(), &st)) != 0) {
    if (errno == ENOENT) return false;
    Fail(dir, "cannot examine: " + Errno(errno));
  }
  if (S_ISLNK(st.st_mode)) Fail(dir, "is a symbolic link; the key bay refuses to follow it");
  if (!S_ISDIR(st.st_mode)) Fail(dir, "not a directory");
  // Another user who owns or may write the directory could swap the files
  // the bay trusts: its PIN records, its lock.
  RequireOwnerOnly(st, dir, "the key bay");
  return true;
}

void MakeOwnDirectory(const fs::path &dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) Fail(dir, "cannot create: " + Errno(errno));
}

namespace {

std::string TooLarge() {
  return "too large for a key bay file (more than " + std::to_string(kMaxStateFile) + " bytes)";
}

// -1 when the file does not exist. No blocking open: a FIFO put in a file's
// place must not hang every user of the bay behind the lock.
int OpenStateFile(const fs::path &file, struct stat *st) {
  Fd fd(Sys().open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (fd.get() < 0) {
    if (errno == ENOENT) return -1;
    Fail(file, "cannot open: " + OpenError(errno));
  }
  if (fstat(fd.get(), st) != 0) Fail(file, "cannot examine: " + Errno(errno));
  if (!S_ISREG(st->st_mode))
    Fail(file, std::string("is ") + KindOf(st->st_mode) + ", not a regular file");
  RequireOwnFile(*st, file);
  if (static_cast<uint64_t>(st->st_size) > kMaxStateFile) Fail(file, TooLarge());
  return fd.release();
}

}  // namespace

std::optional<std::string> ReadStateFile(const fs::path &file) {
  struct stat st;
  Fd fd(OpenStateFile(file, &st));
  if (fd.get() < 0) return std::nullopt;
  // Reserved from the size: a reallocation would free text unwiped.
  std::string content;
  content.reserve(static_cast<size_t>(st.st_size));
  char buffer[8192];
  auto fail = [&](const std::string &what) {
    OPENSSL_cleanse(buffer, sizeof buffer);
    OPENSSL_cleanse(content.data(), content.size());
    Fail(file, what);
  };
  for (;;) {
    const ssize_t n =
        (Sys().read != nullptr ? Sys().read : ::read)(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read: " + Errno(errno));
    }
    if (n == 0) break;
    // The file may grow after the look at its size.
    if (content.size() + static_cast<size_t>(n) > kMaxStateFile) fail(TooLarge());
    qplat::AppendSecret(content, buffer, static_cast<size_t>(n));
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return content;
}

void WriteFileAtomic(const fs::path &file, const std::string &content) {
  unsigned char nonce[kNonceLength];
  if (RAND_bytes(nonce, sizeof nonce) != 1) Fail(file, "no random bytes for a temporary name");
  char suffix[32];
  snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x%02x%02x.tmp", nonce[0], nonce[1], nonce[2],
           nonce[3], nonce[4], nonce[5]);
  const fs::path temp = file.parent_path() / ("." + file.filename().string() + suffix);
  Fd fd(Sys().open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) Fail(temp, "cannot create: " + OpenError(errno));
  auto abandon = [&](const std::string &what, int error) {
    if (fd.get() >= 0) Sys().close(fd.release());
    unlink(temp.c_str());
    Fail(file, what + ": " + Errno(error));
  };
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = Sys().write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon("cannot write", errno);
    }
    if (n == 0) abandon("cannot write", ENOSPC);
    done += static_cast<size_t>(n);
  }
  // The content is on disk before the name points at it...
  if (Sys().fsync(fd.get()) != 0) abandon("cannot sync", errno);
  if (Sys().close(fd.release()) != 0) abandon("cannot write", errno);
  if (Sys().rename(temp.c_str(), file.c_str()) != 0) abandon("cannot replace", errno);
  // ...and the name is on disk before the caller answers.
  SyncDirectory(file.parent_path());
  if (Sys().afterReplace != nullptr) Sys().afterReplace(file.c_str());
}

void SyncDirectory(const fs::path &dir) {
  Fd fd(Sys().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (fd.get() < 0 || Sys().fsync(fd.get()) != 0)
    Fail(dir, "cannot sync the directory: " + Errno(errno));
}

std::vector<std::string> ListDirectory(const fs::path &dir) {
  Fd fd(Sys().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (fd.get() < 0) Fail(dir, "cannot list: " + OpenError(errno));
  DIR *stream = fdopendir(fd.get());
  if (stream == nullptr) Fail(dir, "cannot list: " + Errno(errno));
  fd.release();
  std::vector<std::string> names;
  errno = 0;
  while (const struct dirent *entry = readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int error = errno;
  closedir(stream);
  if (error != 0) Fail(dir, "cannot list: " + Errno(error));
  return names;
}

void RemoveEntry(const fs::path &file) {
  if (unlink(file.c_str()) != 0 && errno != ENOENT) Fail(file, "cannot remove: " + Errno(errno));
}

void RequireOwnLock(const fs::path &lockFile) {
  // A lock not yet there is made by its user; one of another kind is
  // refused by name where it is locked.
  Fd fd(::open(lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() >= 0 && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
    RequireOwnFile(st, lockFile);
}

void RequireOwnLock(const fs::path &lockFile, uint32_t owner, uint32_t mode) {
  struct stat st {};
  st.st_uid = owner;
  st.st_mode = mode;
  RequireOwnFile(st, lockFile);
}

}  // namespace qsim::bay_files

#else  // _WIN32: the platform layer's operations, as the bay had them.

#include "PlatformFiles.h"

namespace qsim::bay_files {

namespace fs = std::filesystem;

namespace {

const SystemCalls kNone = {
    nullptr, nullptr, nullptr, nullptr, nullptr, qplat::kLockWaitMilliseconds, nullptr, nullptr};
const SystemCalls *g_calls = &kNone;

template <typename Step>
auto Io(Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const qplat::FileError &e) {
    throw BayError(e.what());
  }
}

// As the POSIX form words it.
std::string TooLarge(const fs::path &file) {
  return qplat::PathText(file) + ": too large for a key bay file (more than " +
         std::to_string(kMaxStateFile) + " bytes)";
}

}  // namespace

const SystemCalls &DefaultSystemCalls() { return kNone; }
void SetSystemCallsForTesting(const SystemCalls *calls) {
  g_calls = calls != nullptr ? calls : &kNone;
}

int LockWaitBound() { return g_calls->lockWaitMilliseconds; }

void CheckOwnDirectory(const fs::path &dir, bool) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw BayError(qplat::PathText(dir) + ": not a directory");
}

bool CheckOwnDirectoryIfThere(const fs::path &dir, bool followLink) {
  std::error_code ec;
  if (!fs::exists(followLink ? fs::status(dir, ec) : fs::symlink_status(dir, ec))) return false;
  CheckOwnDirectory(dir, followLink);
  return true;
}

void MakeOwnDirectory(const fs::path &dir) {
  Io([&] { qplat::MakePrivateDirectory(dir); });
}

std::optional<std::string> ReadStateFile(const fs::path &file) {
  return Io([&] {
    try {
      return qplat::ReadWholeFile(file, kMaxStateFile);
    } catch (const qplat::FileTooLarge &) {
      throw BayError(TooLarge(file));
    }
  });
}

void WriteFileAtomic(const fs::path &file, const std::string &content) {
  Io([&] { qplat::WriteFileAtomic(file, content); });
  if (g_calls->afterReplace != nullptr) g_calls->afterReplace(qplat::PathText(file).c_str());
}

void SyncDirectory(const fs::path &dir) {
  Io([&] { qplat::SyncDirectory(dir); });
}

std::vector<std::string> ListDirectory(const fs::path &dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (const fs::directory_entry &entry : fs::directory_iterator(dir, ec))
    names.push_back(qplat::PathText(entry.path().filename()));
  if (ec) throw BayError(qplat::PathText(dir) + ": cannot list: " + ec.message());
  return names;
}

void RemoveEntry(const fs::path &file) {
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) throw BayError(qplat::PathText(file) + ": cannot remove: " + ec.message());
}

void RequireOwnLock(const fs::path &) {}
void RequireOwnLock(const fs::path &, uint32_t, uint32_t) {}

}  // namespace qsim::bay_files

#endif  // _WIN32

// The lock, the same on both systems.
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "PlatformFiles.h"

namespace qsim::bay_files {

int LockWaitBound();

namespace {

// Set when a wait of this thread ran out, cleared when a lock is had.
thread_local bool t_waitRanOut = false;

// The record's first byte: '*' while a write is under way.
constexpr char kWriteUnderWay = '*';
constexpr char kNoWrite = '-';

bool TraceRequested() {
  const char *value = getenv("QELT_TRACE");
  return value != nullptr && value[0] != '\0' && strcmp(value, "0") != 0;
}

qplat::FileLock &Held(intptr_t handle) { return *reinterpret_cast<qplat::FileLock *>(handle); }

std::string Record(char mark) {
  std::string record = std::string(1, mark) + " " + qplat::LockHolderText();
  record.resize(qplat::kLockRecordLength - 1, ' ');
  return record + "\n";
}

}  // namespace

BayLock::BayLock(const fs::path &lockFile, bool shared, int waitMilliseconds) {
  const std::string notice =
      TraceRequested() ? "qelt-trace bay waiting for another program to release the lock " +
                             qplat::PathText(lockFile)
                       : std::string();
  const int bound = waitMilliseconds >= 0 ? waitMilliseconds : t_waitRanOut ? 0 : LockWaitBound();
  std::unique_ptr<qplat::FileLock> lock;
  try {
    lock = std::make_unique<qplat::FileLock>(
        lockFile, bound, notice, shared,
        [&](uint32_t owner, uint32_t mode) { RequireOwnLock(lockFile, owner, mode); });
  } catch (const qplat::LockTimeout &e) {
    if (waitMilliseconds < 0) t_waitRanOut = true;
    throw BayBusy(std::string("the key bay is busy: ") + e.what());
  } catch (const qplat::FileError &e) {
    // A lock another user owns may not open for writing at all: named as
    // such, with its fix, rather than by the open's error.
    RequireOwnLock(lockFile);
    throw BayError(e.what());
  }
  t_waitRanOut = false;
  if (!shared) {
    try {
      // The holder's name for a waiter's message; the mark stays as found.
      const std::string found = lock->ReadRecord();
      const std::string record =
          Record(!found.empty() && found[0] == kWriteUnderWay ? kWriteUnderWay : kNoWrite);
      // This process's last hold left the same record: nothing to write.
      if (found != record) lock->WriteRecord(record, false);
    } catch (const qplat::FileError &e) {
      throw BayError(qplat::PathText(lockFile) + ": " + e.what());
    }
  }
  handle_ = reinterpret_cast<intptr_t>(lock.release());
}

BayLock::~BayLock() { delete &Held(handle_); }

bool BayLock::shared() const { return Held(handle_).shared(); }

bool BayLock::WriteUnfinished() const {
  try {
    const std::string record = Held(handle_).ReadRecord();
    return !record.empty() && record[0] == kWriteUnderWay;
  } catch (const qplat::FileError &e) {
    throw BayError(e.what());
  }
}

void BayLock::MarkWriteUnfinished(bool unfinished) {
  try {
    Held(handle_).WriteRecord(Record(unfinished ? kWriteUnderWay : kNoWrite), unfinished);
  } catch (const qplat::FileError &e) {
    throw BayError(e.what());
  }
}

}  // namespace qsim::bay_files
