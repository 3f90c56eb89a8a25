// Files read whole by the bay and the platform layer: no copy of a key
// file's text is left in a freed heap block, for a file of known size and
// for one that grows while it is read (a FIFO, whose size says nothing);
// a limit stops a read by the size or as soon as a growing file passes it.
// And the platform layer's lock wait has its bound.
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

#include <string>
#include <thread>

#include "BayFiles.h"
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
  ExpectNoDirtyFree([&] { return qplat::ReadWholeFile(file); });
}

TEST(ReadSecrecy, AFileThatGrowsWhileReadLeavesNoFreedCopy) {
#if !QSIM_WATCH_HEAP
  // Skipped before the writer starts: nobody would open the FIFO to read.
  GTEST_SKIP() << "needs the glibc allocator without a sanitizer";
#endif
  qsim_test::TempDir temp;
  const fs::path fifo = temp.path() / "growing";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = KeyText();
  std::thread writer([&] {
    FILE *out = fopen(fifo.c_str(), "wb");
    if (out == nullptr) return;
    // Unbuffered: stdio's own buffer would be a freed copy of ours.
    setvbuf(out, nullptr, _IONBF, 0);
    fwrite(text.data(), 1, text.size(), out);
    fclose(out);
  });
  ExpectNoDirtyFree([&] { return qplat::ReadWholeFile(fifo); });
  writer.join();
}

TEST(WholeFileLimit, StopsByTheSizeOrOnceAGrowingFilePassesIt) {
  qsim_test::TempDir temp;
  const fs::path file = temp.path() / "large";
  qsim_test::WriteText(file, std::string(4097, 'x'));
  EXPECT_EQ(qplat::ReadWholeFile(file, 4097)->size(), 4097u);
  EXPECT_THROW(qplat::ReadWholeFile(file, 4096), qplat::FileTooLarge);

  // The writer goes on far past the limit, which has to end the read.
  signal(SIGPIPE, SIG_IGN);
  const fs::path fifo = temp.path() / "endless";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    const std::string chunk(8192, 'y');
    for (int i = 0; fd >= 0 && i < 128 && write(fd, chunk.data(), chunk.size()) > 0; ++i) {
    }
    if (fd >= 0) close(fd);
  });
  try {
    qplat::ReadWholeFile(fifo, 100000);
    ADD_FAILURE() << "read past the limit";
  } catch (const qplat::FileTooLarge &e) {
    EXPECT_NE(std::string(e.what()).find("larger than 100000 bytes"), std::string::npos)
        << e.what();
  }
  writer.join();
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
