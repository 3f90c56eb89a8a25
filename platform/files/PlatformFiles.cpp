/*
 * Gives one set of file, path, lock and process operations two bodies, one on Win32 calls and one
 * on POSIX calls, chosen by the preprocessor. A failed system call is turned into text at once,
 * because later calls may overwrite the thread's error code, and is then thrown as FileError.
 * Files are replaced through a temporary neighbour that is flushed before it is moved over the
 * target, and buffers that may hold secrets are wiped before they are freed. FileLock polls for
 * its lock with growing pauses, and on timeout it reads the record in the lock file to name the
 * holder.
 */
#include "PlatformFiles.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

namespace qplat {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// Windows allocates the message buffer itself, so it goes back through LocalFree. Inserts are
// ignored since no arguments are passed for them. The trailing line break and full stop are
// stripped so the code can follow: on an English system error 5 gives "Access is denied (error
// 5)". With no message text, "error N" stands alone.
std::string SystemText(DWORD error) {
  wchar_t *text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  std::string out;
  if (length > 0 && text != nullptr) {
    out = PathText(fs::path(std::wstring(text, length)));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.'))
      out.pop_back();
  }
  if (text != nullptr) LocalFree(text);
  char code[32];
  snprintf(code, sizeof code, "error %lu", static_cast<unsigned long>(error));
  return out.empty() ? std::string(code) : out + " (" + code + ")";
}
// Call it before anything else that may set the thread's error code, cleanup calls included.
std::string LastError() { return SystemText(GetLastError()); }
#else
std::string LastError() { return strerror(errno); }
#endif

[[noreturn]] void Fail(const fs::path &file, const std::string &what, const std::string &cause) {
  throw FileError(PathText(file) + ": " + what + ": " + cause);
}

// waited is in milliseconds; the message shows whole seconds, so 60012 reads "60 s", while the
// exception keeps the exact figure. An unusable record just leaves out the holder.
[[noreturn]] void WaitedTooLong(const fs::path &file, long waited, const std::string &record) {
  const std::string holder = LockHolderOfRecord(record);
  throw LockTimeout(PathText(file) + ": locked by another program" +
                        (holder.empty() ? std::string() : " (" + holder + ")") + " for " +
                        std::to_string(waited / 1000) + " s; giving up",
                    waited);
}

// told belongs to the caller's wait loop, which makes the notice appear once per wait. Both loops
// test their deadline first, so a lock with a limit of 1000 ms or less times out without a notice.
void SayWaiting(const std::string &notice, long waited, bool &told) {
  if (told || notice.empty() || waited < kLockNoticeMilliseconds) return;
  fprintf(stderr, "%s\n", notice.c_str());
  told = true;
}

}  // namespace

void AppendSecret(std::string &text, const char *bytes, size_t length) {
  // Comparing with the room left avoids the sum size + length, which could wrap. With 8192 bytes
  // in a capacity of 8192 and 8192 more to add, at least 16384 are reserved.
  if (length > text.capacity() - text.size()) {
    std::string larger;
    larger.reserve(std::max(text.size() + length, 2 * text.capacity()));
    larger.append(text);
    // The wipe comes before the swap, so that larger leaves the scope owning only cleared bytes.
    // It also means bytes must not point into text: on growth they would be zero before the
    // append.
    OPENSSL_cleanse(text.data(), text.size());
    text.swap(larger);
  }
  text.append(bytes, length);
}

// Cuts from "process " through the first ')' after it, so a record containing "process 41 (tool)"
// followed by other data gives "process 41 (tool)". A program name that itself holds ')' ends
// there, and a record cut off before its ')' gives an empty string.
std::string LockHolderOfRecord(std::string_view record) {
  const size_t start = record.find("process ");
  if (start == std::string_view::npos) return "";
  const size_t end = record.find(')', start);
  if (end == std::string_view::npos) return "";
  const std::string_view holder = record.substr(start, end + 1 - start);
  // Written by another program: only plain text is repeated in a message.
  for (const char c : holder) {
    // Bytes above 0x7f are refused whether char is signed or not: they are negative in the first
    // case and exceed 0x7e in the second.
    if (c < 0x20 || c > 0x7e) return "";
  }
  return std::string(holder);
}

std::string PathText(const fs::path &path) {
  // u8string() returns std::string in C++17 and std::u8string in C++20; copying by iterators
  // compiles with both.
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

fs::path PathFromText(std::string_view text) { return fs::u8path(text.begin(), text.end()); }

std::optional<std::string> Environment(const char *name) {
#ifdef _WIN32
  // The wide lookup keeps characters that the ANSI code page of getenv could not hold.
  const std::wstring wide = fs::u8path(name).wstring();
  const wchar_t *value = _wgetenv(wide.c_str());
  if (value == nullptr || *value == L'\0') return std::nullopt;
  return PathText(fs::path(value));
#else
  const char *value = getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
#endif
}

#ifdef _WIN32

namespace {

// Sole owner of a Win32 handle, closing it on every way out of a scope, exceptions included. It
// moves but does not copy, since two owners would close the same handle twice.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  Handle(Handle &&other) noexcept : handle_(other.release()) {}
  // Both values count as failure: CreateFileW returns INVALID_HANDLE_VALUE, while other Win32
  // calls return null.
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_;
};

[[noreturn]] void TooLarge(const fs::path &file, uint64_t limit) {
  throw FileTooLarge(PathText(file) + ": larger than " + std::to_string(limit) + " bytes");
}

// The name lies in the target's own directory so that the final move stays a rename within one
// volume. Six random bytes become twelve hex digits: "a.json" gives ".a.json.0a1b2c3d4e5f.tmp".
fs::path TempBeside(const fs::path &file) {
  unsigned char nonce[6];
  if (RAND_bytes(nonce, sizeof nonce) != 1)
    throw FileError(PathText(file) + ": no random bytes for a temporary name");
  char suffix[32];
  snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x%02x%02x.tmp", nonce[0], nonce[1], nonce[2],
           nonce[3], nonce[4], nonce[5]);
  return file.parent_path() / PathFromText("." + PathText(file.filename()) + suffix);
}

// A file opened for reading, and its size; an invalid handle when it does
// not exist. Shared for deletion too: a writer may move a new version over it.
// A symbolic link or junction is opened as itself and refused, never
// followed to whatever file it names.
Handle OpenForReading(const fs::path &file, uint64_t &size) {
  Handle handle(CreateFileW(file.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) {
    const DWORD error = GetLastError();
    // Only a missing file or folder is returned as an invalid handle, which ReadWholeFile turns
    // into nullopt; other errors throw.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return handle;
    Fail(file, "cannot open", SystemText(error));
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle.get(), &info)) Fail(file, "cannot examine", LastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    throw FileError(PathText(file) + ": is a symbolic link or junction; refusing to follow it");
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    throw FileError(PathText(file) + ": is a directory, not a regular file");
  LARGE_INTEGER length;
  if (!GetFileSizeEx(handle.get(), &length)) Fail(file, "cannot read", LastError());
  size = static_cast<uint64_t>(length.QuadPart);
  return handle;
}

}  // namespace

void WriteFileAtomic(const fs::path &file, std::string_view content) {
  const fs::path temp = TempBeside(file);
  // CREATE_NEW fails if the name is already taken, so no existing file is overwritten. Share mode
  // 0 keeps others from opening the file while it is half written.
  Handle handle(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) Fail(temp, "cannot create", LastError());
  auto abandon = [&](const std::string &what) {
    // The cause is saved first because closing and deleting may change the last error. The close
    // must precede the delete, as the handle was opened without delete sharing.
    const std::string cause = LastError();
    CloseHandle(handle.release());
    DeleteFileW(temp.c_str());
    Fail(file, what, cause);
  };
  size_t done = 0;
  while (done < content.size()) {
    // WriteFile takes a 32-bit count, so content goes out in pieces of at most 1 MiB: 2.5 MiB
    // takes at least three calls. Since done advances by what was really written, a short write is
    // carried on from there.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(handle.get(), content.data() + done, chunk, &written, nullptr) || written == 0)
      abandon("cannot write");
    done += written;
  }
  // The data must be on the disk before the move, or a crash could leave the target's name on
  // incomplete content.
  if (!FlushFileBuffers(handle.get())) abandon("cannot sync");
  // Closed by hand rather than by the destructor, because the unshared handle would block the move
  // and because a failed close must still stop the replacement.
  if (!CloseHandle(handle.release())) {
    const std::string cause = LastError();
    DeleteFileW(temp.c_str());
    Fail(file, "cannot write", cause);
  }
  // rename() refuses an existing target here; the replacing move does not,
  // and write-through returns only once the move is on the disk.
  if (!MoveFileExW(temp.c_str(), file.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const std::string cause = LastError();
    DeleteFileW(temp.c_str());
    Fail(file, "cannot replace", cause);
  }
}

std::optional<std::string> ReadWholeFile(const fs::path &file, uint64_t limit) {
  uint64_t size = 0;
  const Handle handle = OpenForReading(file, size);
  if (!handle.valid()) return std::nullopt;
  // Tested before the reserve, so an oversized file costs no allocation.
  if (size > limit) TooLarge(file, limit);
  std::string content;
  content.reserve(static_cast<size_t>(size));
  char buffer[8192];
  // Wipes both buffers before throwing, since unwinding would free them with their contents. The
  // thrower passed in must throw: the read loop relies on fail not returning.
  auto fail = [&](auto thrower) {
    OPENSSL_cleanse(content.data(), content.size());
    OPENSSL_cleanse(buffer, sizeof buffer);
    thrower();
  };
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(handle.get(), buffer, sizeof buffer, &n, nullptr)) {
      const std::string cause = LastError();
      fail([&] { Fail(file, "cannot read", cause); });
    }
    if (n == 0) break;
    // The file may grow after the look at its size.
    if (content.size() + n > limit) fail([&] { TooLarge(file, limit); });
    AppendSecret(content, buffer, n);
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return content;
}

void SyncDirectory(const fs::path &) {}

void MakePrivateDirectory(const fs::path &dir) {
  // A new directory under the user's profile takes the profile's access
  // list: its owner's, the system's and the administrators'.
  if (CreateDirectoryW(dir.c_str(), nullptr)) return;
  const DWORD error = GetLastError();
  if (error != ERROR_ALREADY_EXISTS) Fail(dir, "cannot create", SystemText(error));
}

namespace {

// The record at the start of the lock file; a read at its end (a new,
// empty lock file) fails with ERROR_HANDLE_EOF and reads nothing.
std::string ReadRecordOf(HANDLE handle) {
  char record[kLockRecordLength];
  DWORD got = 0;
  // A zeroed OVERLAPPED makes the read start at offset 0, wherever the handle's file pointer
  // stands.
  OVERLAPPED at = {};
  if (!ReadFile(handle, record, sizeof record, &got, &at)) {
    const DWORD error = GetLastError();
    if (error != ERROR_HANDLE_EOF) throw FileError("lock file: cannot read: " + SystemText(error));
    got = 0;
  }
  return std::string(record, got);
}

}  // namespace

FileLock::FileLock(const fs::path &file, int waitMilliseconds, const std::string &notice,
                   bool shared, const OwnerCheck &)
    : shared_(shared) {
  // Not inheritable: a child process must not hold the bay.
  Handle handle(CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) Fail(file, "cannot open the lock", LastError());
  // A blocking LockFileEx would wait forever: asked without waiting, again
  // and again, up to the bound.
  const ULONGLONG start = GetTickCount64();
  bool told = false;
  DWORD pause = 1;
  // Zero in place of the exclusive flag asks for a shared lock.
  const DWORD flags = (shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK) | LOCKFILE_FAIL_IMMEDIATELY;
  for (;;) {
    OVERLAPPED whole = {};
    if (LockFileEx(handle.get(), flags, 0, MAXDWORD, MAXDWORD, &whole)) break;
    const DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING)
      Fail(file, "cannot lock", SystemText(error));
    const long waited = static_cast<long>(GetTickCount64() - start);
    // Tested after a failed attempt, so a limit of 0 means one try and then LockTimeout.
    if (waited >= waitMilliseconds) {
      // Readable while a Linux program or a reader holds it; a Windows
      // writer's lock bars the read, and the holder stays unnamed.
      std::string record;
      // A failed read here costs only the holder's name; the caller must still get LockTimeout,
      // not a read error.
      try {
        record = ReadRecordOf(handle.get());
      } catch (const FileError &) {
      }
      WaitedTooLong(file, waited, record);
    }
    SayWaiting(notice, waited, told);
    Sleep(pause);
    // The pauses run 1, 2, 4, 8, 16 and then 20 ms: quick for short holds, and cheap for long
    // ones.
    pause = std::min<DWORD>(pause * 2, 20);
  }
  // Ownership passes to the object only now. If the constructor throws earlier, ~FileLock does not
  // run and the local Handle does the closing.
  handle_ = reinterpret_cast<intptr_t>(handle.release());
}

FileLock::~FileLock() {
  // Closing the only handle releases the lock.
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::string FileLock::ReadRecord() const { return ReadRecordOf(reinterpret_cast<HANDLE>(handle_)); }

// Writes at offset 0 and does not truncate: 40 bytes written over a 50-byte record leave its last
// 10 in place.
void FileLock::WriteRecord(std::string_view bytes, bool durable) {
  const HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  DWORD put = 0;
  OVERLAPPED at = {};
  if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &put, &at) ||
      put != bytes.size())
    throw FileError("lock file: cannot write: " + LastError());
  if (durable && !FlushFileBuffers(handle))
    throw FileError("lock file: cannot flush: " + LastError());
}

// LockHolderOfRecord looks for this shape, "process " up to ')', so the two must change together.
std::string LockHolderText() {
  return "process " + std::to_string(GetCurrentProcessId()) + " (Windows)";
}

unsigned long ProcessId() { return GetCurrentProcessId(); }

fs::path UserDataHome() {
  if (const wchar_t *local = _wgetenv(L"LOCALAPPDATA"); local != nullptr && *local != L'\0')
    return fs::path(local);
  throw FileError("no per-user application data folder (LOCALAPPDATA); set QELT_SIM_HOME");
}

#else

namespace {

// Closes a descriptor on every path out of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, which the destructor skips, so the descriptor is closed by its new owner
  // alone.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

void MakePrivateDirectory(const fs::path &dir) {
  // The mode is given at creation, so the directory is at no moment open to others; the umask can
  // only take bits away.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) Fail(dir, "cannot create", LastError());
}

namespace {

// An open-file-description lock of the whole file: it conflicts with the
// POSIX record locks Wine takes for LockFileEx (flock would not), and goes
// with the last descriptor of the open file, not with any close of the
// process.
int TryLock(int fd, bool shared) {
  // The zeroing matters beyond tidiness: open-file-description locks require l_pid to be 0.
  struct flock whole = {};
  whole.l_type = shared ? F_RDLCK : F_WRLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  // Length 0 reaches to the end of the file however far it grows, so an empty lock file is covered
  // too.
  whole.l_len = 0;
  return fcntl(fd, F_OFD_SETLK, &whole);
}

// pread leaves the file offset alone. Unlike the Windows version, a failed read gives an empty
// string instead of an exception, so callers cannot tell it from an empty file.
std::string ReadRecordOf(int fd) {
  char record[kLockRecordLength];
  ssize_t got;
  do {
    got = pread(fd, record, sizeof record, 0);
  } while (got < 0 && errno == EINTR);
  return got > 0 ? std::string(record, static_cast<size_t>(got)) : std::string();
}

}  // namespace

FileLock::FileLock(const fs::path &file, int waitMilliseconds, const std::string &notice,
                   bool shared, const OwnerCheck &beforeLock)
    : shared_(shared) {
  // No blocking open: a FIFO put in the lock's place must not hang its users.
  Fd fd(open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    if (errno == ELOOP)
      Fail(file, "cannot open the lock", "is a symbolic link; refusing to follow it");
    Fail(file, "cannot open the lock", LastError());
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) Fail(file, "cannot examine the lock", LastError());
  if (!S_ISREG(st.st_mode)) Fail(file, "cannot lock", "not a regular file");
  // Owner and mode come from the open descriptor, not the path, so the file judged is the one then
  // locked. If the check throws, fd closes the file.
  if (beforeLock) beforeLock(st.st_uid, st.st_mode);
  struct timespec start;
  // The monotonic clock keeps a change of the system time from shortening or stretching the wait.
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool told = false;
  useconds_t pause = 1000;
  while (TryLock(fd.get(), shared) != 0) {
    // An interrupted attempt says nothing about the lock, so it is repeated without a pause.
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) Fail(file, "cannot lock", LastError());
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still adds up: from 10.9 s to 12.1 s is 2000 - 800 =
    // 1200 ms.
    const long waited =
        (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    // The record can be read without the lock, because these locks are advisory and do not bar
    // pread.
    if (waited >= waitMilliseconds) WaitedTooLong(file, waited, ReadRecordOf(fd.get()));
    SayWaiting(notice, waited, told);
    usleep(pause);
    pause = std::min<useconds_t>(pause * 2, 20000);
  }
  // Until this release the local Fd closes the file on any throw; afterwards ~FileLock does.
  handle_ = fd.release();
}

FileLock::~FileLock() {
  // Closing the only descriptor of the open file releases its lock.
  close(static_cast<int>(handle_));
}

std::string FileLock::ReadRecord() const { return ReadRecordOf(static_cast<int>(handle_)); }

void FileLock::WriteRecord(std::string_view bytes, bool durable) {
  const int fd = static_cast<int>(handle_);
  ssize_t put;
  // Only a call interrupted before writing anything is repeated; a short count is treated as a
  // failure below.
  do {
    put = pwrite(fd, bytes.data(), bytes.size(), 0);
  } while (put < 0 && errno == EINTR);
  if (put < 0 || static_cast<size_t>(put) != bytes.size())
    throw FileError("lock file: cannot write: " + LastError());
  if (durable && fdatasync(fd) != 0) throw FileError("lock file: cannot flush: " + LastError());
}

std::string LockHolderText() {
  return "process " + std::to_string(getpid()) + " (" + program_invocation_short_name + ")";
}

unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }

fs::path UserDataHome() {
  // Only an absolute path is accepted; a relative XDG_DATA_HOME is ignored and the home directory
  // is used instead.
  if (const char *data = getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/')
    return fs::path(data);
  const char *home = getenv("HOME");
  if (home == nullptr || *home == '\0') {
    // With HOME unset or empty, the home directory comes from the user database by real user id.
    // pw_dir lies in storage a later getpwuid may overwrite, so it is copied into the returned
    // path before any such call here.
    const struct passwd *pw = getpwuid(getuid());
    home = pw != nullptr ? pw->pw_dir : nullptr;
  }
  if (home == nullptr || *home == '\0')
    throw FileError("key bay: no home directory; set QELT_SIM_HOME");
  return fs::path(home) / ".local" / "share";
}

#endif

}  // namespace qplat
