// Files read whole by the bay: no copy of a key file's text is left in a
// freed heap block, for a file of known size and for one that grows while
// it is read; a limit stops a read by the size or as soon as a growing file
// passes it. And the platform layer's lock wait has its bound.
//
// The heap is watched by interposing free in this executable, possible
// only with the glibc allocator and without a sanitizer's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>

#include "Bay.h"
#include "BayFiles.h"
#include "FileSeam.h"
#include "PlatformFiles.h"
#include "SimTestSupport.h"

#if !defined(QELT_SANITIZE) && defined(__GLIBC__)
#define QSIM_WATCH_HEAP 1
#include <malloc.h>

extern "C" void __libc_free(void *p);

namespace watch {

constexpr char kMarker[] = "PRIVATE-KEY-TEXT";
// Plain globals: free runs before any constructor.
bool armed = false;
int dirtyFrees = 0;

}  // namespace watch

extern "C" void free(void *p) {
  if (p != nullptr && watch::armed &&
      memmem(p, malloc_usable_size(p), watch::kMarker, sizeof watch::kMarker - 1) != nullptr)
    ++watch::dirtyFrees;
  __libc_free(p);
}
#endif

namespace {

namespace fs = std::filesystem;

// Far more than one read's buffer, so that an appending reader grows its
// text many times.
std::string KeyText() {
  std::string text;
  while (text.size() < 200000) text += "PRIVATE-KEY-TEXT:0123456789abcdef\n";
  return text;
}

template <typename Read>
void ExpectNoDirtyFree(Read read) {
#if QSIM_WATCH_HEAP
  watch::dirtyFrees = 0;
  watch::armed = true;
  std::optional<std::string> content = read();
  watch::armed = false;
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, KeyText());
  OPENSSL_cleanse(content->data(), content->size());
  EXPECT_EQ(watch::dirtyFrees, 0) << "freed blocks still holding the file's text";
#else
  (void)read;
  GTEST_SKIP() << "needs the glibc allocator without a sanitizer";
#endif
}

TEST(ReadSecrecy, AFileOfKnownSizeLeavesNoFreedCopy) {
  qsim_test::TempDir temp;
  const fs::path file = temp.path() / "key.json";
  qsim_test::WriteText(file, KeyText());
  chmod(file.c_str(), 0600);
  ExpectNoDirtyFree([&] { return qsim::bay_files::ReadStateFile(file); });
}

// The size is looked at once, at the opening: a file another process
// appends to grows past it while it is read. The text appended is the
// caller's, written with plain calls, so that the test frees no copy of it.
void GrowOnFirstRead(qsim_test::FileSeam &seam, const fs::path &file, std::string_view more) {
  seam.beforeRead = [path = file.string(), more,
                     done = false](const qsim_test::FileCall &call) mutable {
    if (done || call.path != path) return;
    done = true;
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    close(fd);
  };
}

TEST(ReadSecrecy, AFileThatGrowsWhileReadLeavesNoFreedCopy) {
  qsim_test::TempDir temp;
  const fs::path file = temp.path() / "growing.json";
  const std::string text = KeyText();
  // No copy of the text made here either: a freed one would be reused.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), 100), 100);
  close(fd);
  qsim_test::FileSeam seam;
  GrowOnFirstRead(seam, file, std::string_view(text).substr(100));
  ExpectNoDirtyFree([&] { return qsim::bay_files::ReadStateFile(file); });
}

TEST(WholeFileLimit, StopsByTheSizeOrOnceAGrowingFilePassesIt) {
  using qsim::bay_files::kMaxStateFile;
  qsim_test::TempDir temp;
  const fs::path file = temp.path() / "large.json";
  qsim_test::WriteText(file, std::string(kMaxStateFile, 'x'));
  chmod(file.c_str(), 0600);
  EXPECT_EQ(qsim::bay_files::ReadStateFile(file)->size(), kMaxStateFile);
  qsim_test::WriteText(file, std::string(kMaxStateFile + 1, 'x'));
  EXPECT_THROW(qsim::bay_files::ReadStateFile(file), qsim::BayError);

  // Small at the opening, far past the limit by the end.
  qsim_test::WriteText(file, "{}");
  const std::string more(3 * kMaxStateFile, 'y');
  qsim_test::FileSeam seam;
  GrowOnFirstRead(seam, file, more);
  try {
    qsim::bay_files::ReadStateFile(file);
    ADD_FAILURE() << "read past the limit";
  } catch (const qsim::BayError &e) {
    EXPECT_NE(std::string(e.what()).find(file.string() + ": too large"), std::string::npos)
        << e.what();
  }
}

TEST(PlatformLock, AWaitForALockHeldElsewhereEndsAtItsBound) {
  qsim_test::TempDir temp;
  const fs::path file = temp.path() / "lock";
  const qplat::FileLock held(file);
  testing::internal::CaptureStderr();
  try {
    qplat::FileLock again(file, 1200, "waiting for the test lock");
    ADD_FAILURE() << "locked twice";
  } catch (const qplat::LockTimeout &e) {
    EXPECT_GE(e.waited(), 1200);
    EXPECT_NE(std::string(e.what()).find("giving up"), std::string::npos) << e.what();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "waiting for the test lock\n");
}

}  // namespace
