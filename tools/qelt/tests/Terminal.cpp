/*
 * Starts a program as a child on a new pseudo-terminal and drives it from the master side.
 * ReadSome drains the terminal into output_, and WaitFor, WaitStopped and Wait call it in short
 * slices until their deadline, so the child does not block on a full terminal buffer in the
 * meantime. WaitStopped and Wait also reap a child that has ended and set done_, which tells the
 * destructor that nothing is left to kill.
 */
#include "Terminal.h"

#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <stdexcept>

extern char **environ;

namespace qelt_test {
namespace {

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

Terminal::Terminal(const std::string &program, const std::vector<std::string> &args,
                   const RunOptions &options, int uid) {
  std::map<std::string, std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Removal comes first, so a name in both unsetEnv and env ends up set.
  for (const std::string &name : options.unsetEnv) env.erase(name);
  for (const auto &[name, value] : options.env) env[name] = value;
  std::vector<std::string> envStrings;
  for (const auto &[name, value] : env) envStrings.push_back(name + "=" + value);
  std::vector<char *> envp, argv;
  // envStrings must not grow from here on: moving its strings could leave these pointers dangling.
  for (std::string &s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  for (std::string &s : all) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    if (uid >= 0) {
      const gid_t gid = static_cast<gid_t>(uid);
      // The user id goes last, because once root is given up the groups can no longer be changed.
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(static_cast<uid_t>(uid)) != 0)
        _exit(125);
    }
    if (!options.workDir.empty() && chdir(options.workDir.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    // On the terminal, for the output a failed wait shows.
    const std::string why = "cannot run " + program + ": " + strerror(errno) + "\n";
    if (write(STDERR_FILENO, why.data(), why.size()) < 0) _exit(127);
    _exit(127);
  }
}

Terminal::~Terminal() {
  if (!done_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

void Terminal::ReadSome(double seconds) {
  struct pollfd p = {master_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return;
  char buffer[4096];
  const ssize_t n = read(master_, buffer, sizeof buffer);
  // End of file or an error adds nothing and is not reported; callers go on until their deadline
  // or until waitpid sees the end.
  if (n > 0) output_.append(buffer, static_cast<size_t>(n));
}

bool Terminal::WaitFor(const std::string &text, double seconds) {
  const double end = Now() + seconds;
  for (;;) {
    const size_t at = output_.find(text, matched_);
    if (at != std::string::npos) {
      // The next search starts behind this match: "PIN: " found at 10 sets 15, so the same prompt
      // cannot match twice.
      matched_ = at + text.size();
      return true;
    }
    const double left = end - Now();
    if (left <= 0) return false;
    ReadSome(left < 0.1 ? left : 0.1);
  }
}

void Terminal::Type(const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(master_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool Terminal::Echoes() const {
  struct termios t;
  if (tcgetattr(master_, &t) != 0) throw std::runtime_error("tcgetattr on the terminal failed");
  return (t.c_lflag & ECHO) != 0;
}

bool Terminal::WaitStopped(double seconds) {
  const double end = Now() + seconds;
  while (Now() < end) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG | WUNTRACED);
    if (r == pid_ && WIFSTOPPED(status)) return true;
    if (r == pid_) {
      // The child is reaped and its pid may be reused, so the destructor must not signal it.
      done_ = true;
      return false;
    }
    ReadSome(0.02);
  }
  return false;
}

int Terminal::Wait(double seconds) {
  const double end = Now() + seconds;
  while (Now() < end) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      done_ = true;
      ReadSome(0.05);
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // SIGINT, signal 2, gives 130.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    }
    ReadSome(0.02);
  }
  // done_ is still false here, so the destructor kills and reaps the child.
  return -1;
}

}  // namespace qelt_test
