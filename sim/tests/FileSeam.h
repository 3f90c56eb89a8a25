// The test side of the bay's file seam: for a scope, the bay's system calls
// go through a table that logs each call with the file it concerns, can
// fail a call with an errno, and can act right after one (end the process,
// as a crash would). It reaches only this program's copy of the bay.
#ifndef QSIM_FILESEAM_H
#define QSIM_FILESEAM_H

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "BayFilesTesting.h"

namespace qsim_test {

struct FileCall {
  std::string call;  // open, read, write, fsync, close, rename
  std::string path;  // the file (for rename, the new name)
};

class FileSeam {
 public:
  explicit FileSeam(
      int lockWaitMilliseconds = qsim::bay_files::DefaultSystemCalls().lockWaitMilliseconds) {
    calls_ = {Open, Write, Fsync, Close, Rename, lockWaitMilliseconds, nullptr, Read};
    current_ = this;
    qsim::bay_files::SetSystemCallsForTesting(&calls_);
  }
  ~FileSeam() {
    qsim::bay_files::SetSystemCallsForTesting(nullptr);
    current_ = nullptr;
  }
  FileSeam(const FileSeam &) = delete;
  FileSeam &operator=(const FileSeam &) = delete;

  // An errno to fail the call with, or 0 to make it. A failed close still
  // closes the descriptor, as close(2) does.
  std::function<int(const FileCall &)> fail;
  // Runs before each read of a file read whole, with its path (to make the
  // file grow while it is read).
  std::function<void(const FileCall &)> beforeRead;
  // At most how many bytes a write passes on (0: it returns 0 and writes
  // nothing); null or SIZE_MAX for all.
  std::function<size_t(const FileCall &)> writeAtMost;
  // Runs after a call that was made and succeeded.
  std::function<void(const FileCall &)> after;
  std::vector<FileCall> log;

 private:
  static int Before(FileCall call) {
    FileSeam &seam = *current_;
    seam.log.push_back(call);
    if (seam.fail) {
      if (const int error = seam.fail(call)) {
        errno = error;
        return -1;
      }
    }
    return 0;
  }
  static void After(const FileCall &call) {
    if (current_->after) current_->after(call);
  }
  static std::string PathOf(int fd) {
    auto it = current_->paths_.find(fd);
    return it != current_->paths_.end() ? it->second : "?";
  }
  static int Open(const char *path, int flags, mode_t mode) {
    if (Before({"open", path}) != 0) return -1;
    const int fd = ::open(path, flags, mode);
    if (fd >= 0) {
      current_->paths_[fd] = path;
      After({"open", path});
    }
    return fd;
  }
  static ssize_t Write(int fd, const void *data, size_t length) {
    const FileCall call{"write", PathOf(fd)};
    if (Before(call) != 0) return -1;
    if (current_->writeAtMost) length = std::min(length, current_->writeAtMost(call));
    if (length == 0) return 0;
    const ssize_t n = ::write(fd, data, length);
    if (n >= 0) After(call);
    return n;
  }
  static ssize_t Read(int fd, void *data, size_t length) {
    const FileCall call{"read", PathOf(fd)};
    if (Before(call) != 0) return -1;
    if (current_->beforeRead) current_->beforeRead(call);
    return ::read(fd, data, length);
  }
  static int Fsync(int fd) {
    const FileCall call{"fsync", PathOf(fd)};
    if (Before(call) != 0) return -1;
    const int r = ::fsync(fd);
    if (r == 0) After(call);
    return r;
  }
  static int Close(int fd) {
    const FileCall call{"close", PathOf(fd)};
    current_->paths_.erase(fd);
    if (Before(call) != 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    return ::close(fd);
  }
  static int Rename(const char *from, const char *to) {
    const FileCall call{"rename", to};
    if (Before(call) != 0) return -1;
    const int r = ::rename(from, to);
    if (r == 0) After(call);
    return r;
  }

  inline static FileSeam *current_ = nullptr;
  qsim::bay_files::SystemCalls calls_{};
  std::map<int, std::string> paths_;
};

}  // namespace qsim_test

#endif
