// A pcsc-lite that lacks a function the driver needs, or that cannot be
// loaded at all: the listing names the library and why, and none of it is
// called. The library is loaded once per process, so each case runs in a
// child of a process that never loads it (a program of its own).
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "PcscReaders.h"

namespace mwusbd {
namespace {

// In a child, as pcsc-lite is loaded once per process: the listing's error
// after prepare ran, or "skip: " and why prepare could not.
std::string ListingErrorAfter(const std::function<std::string()> &prepare) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    std::string said = prepare();
    if (said.empty()) said = ListPcscReaders().error;
    ssize_t ignored = write(pipeFds[1], said.data(), said.size());
    (void)ignored;
    _exit(0);
  }
  close(pipeFds[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    said.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) said += " (the child crashed)";
  return said;
}

// The installed library's file hidden behind an empty one, in a mount
// namespace of this process alone.
std::string HideInstalledPcscLite() {
  void *installed = dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL);
  if (installed == nullptr) return "";  // none to hide: loading fails anyway
  const struct link_map *map = nullptr;
  if (dlinfo(installed, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
    return "skip: no path of the installed pcsc-lite";
  const std::string path = map->l_name;
  dlclose(installed);
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("/dev/null", path.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return std::string("skip: cannot hide ") + path + ": " + strerror(errno);
  return "";
}

TEST(PcscLibraryLoad, APcscLiteThatCannotBeUsedIsNamedAndNotCalled) {
  struct Case {
    const char *what;
    std::function<std::string()> prepare;
    const char *said;
  };
  const std::vector<Case> cases = {
      {"a library that lacks a function",
       [] {
         return dlopen(QELT_PARTIAL_PCSC_PATH, RTLD_NOW | RTLD_LOCAL) != nullptr
                    ? std::string()
                    : std::string("skip: ") + dlerror();
       },
       "no PC/SC service: libpcsclite.so.1 lacks a PC/SC function"},
      {"no library that loads", HideInstalledPcscLite,
       "no PC/SC service: libpcsclite.so.1 cannot be loaded: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string said = ListingErrorAfter(c.prepare);
    if (said.rfind("skip: ", 0) == 0) {
      if (geteuid() == 0) ADD_FAILURE() << said;
      continue;
    }
    EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
  }
}

}  // namespace
}  // namespace mwusbd
