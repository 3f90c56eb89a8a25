/*
 * Runs a program to completion with a prepared environment, feeds it optional input and collects
 * its output, under a deadline. Everything that allocates is built before the fork, so the child
 * only wires up descriptors and calls exec. The parent then serves all streams from one poll loop,
 * which ends when the output streams close or time runs out, and only afterwards reaps the child
 * for its status.
 */
#include "Subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

extern char **environ;

namespace qelt_test {
namespace {

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::vector<std::string> BuildEnv(const RunOptions &options) {
  std::map<std::string, std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    const char *eq = strchr(*e, '=');
    if (eq != nullptr) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  // Removals come before additions, so a name in both lists ends up set to the value from
  // options.env.
  for (const std::string &name : options.unsetEnv) env.erase(name);
  for (const auto &[name, value] : options.env) env[name] = value;
  std::vector<std::string> out;
  for (const auto &[name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

RunResult Run(const std::string &program, const std::vector<std::string> &args,
              const RunOptions &options) {
  std::vector<std::string> envStrings = BuildEnv(options);
  std::vector<char *> envp;
  // These pointers refer into envStrings, which must stay alive and unchanged until execve.
  for (std::string &s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int inPipe[2] = {-1, -1}, outPipe[2], errPipe[2];
  // Close-on-exec drops the child's spare pipe ends at execve, while the dup2 copies survive.
  // Without it the child would hold the write end of its own stdin and never see end of file.
  if (options.input && pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  int terminal = -1;
  std::string terminalName;
  if (options.terminal) {
    terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
      throw std::runtime_error("pseudo-terminal");
    }
    terminalName = ptsname(terminal);
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // A process group of its own, so that the deadline can end it and
    // anything it started.
    setpgid(0, 0);
    int in = options.input ? inPipe[0] : open("/dev/null", O_RDONLY);
    dup2(in, STDIN_FILENO);
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    if (options.terminal) {
      const int pts = open(terminalName.c_str(), O_RDWR | O_NOCTTY);
      if (pts < 0) _exit(125);
      // Both streams share the terminal, so their text arrives interleaved in result.out and
      // result.err stays empty.
      dup2(pts, STDOUT_FILENO);
      dup2(pts, STDERR_FILENO);
      close(pts);
    }
    if (!options.workDir.empty() && chdir(options.workDir.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // Parent and child both make this call, so the group exists whichever runs first.
  setpgid(pid, pid);
  // The parent must drop its write ends, or its reads would never reach end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  if (options.input) close(inPipe[0]);

  RunResult result;
  const std::string input = options.input.value_or("");
  size_t written = 0;
  int inFd = options.input ? inPipe[1] : -1;
  if (inFd >= 0 && input.empty()) {
    close(inFd);
    inFd = -1;
  }
  // A blocking write could stall on a child that is itself blocked on full output pipes, leaving
  // both stuck.
  if (inFd >= 0) fcntl(inFd, F_SETFL, O_NONBLOCK);
  int outFd = outPipe[0], errFd = errPipe[0];
  if (options.terminal) {
    // The pipes stay unused; the terminal ends (EIO) when the child exits.
    close(outFd);
    outFd = terminal;
  }
  const double deadline = Now() + options.deadlineSeconds;
  // Writing to a child that has closed stdin then fails with EPIPE instead of killing this
  // process. The setting is process-wide and stays after the return.
  signal(SIGPIPE, SIG_IGN);
  while (outFd >= 0 || errFd >= 0) {
    const double left = deadline - Now();
    if (left <= 0) {
      result.timedOut = true;
      kill(-pid, SIGKILL);
      break;
    }
    struct pollfd fds[3];
    nfds_t n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    // Waits at most about a second: 0.25 s left gives 251 ms, 30 s gives 1001 ms. The extra
    // millisecond avoids spinning on a zero timeout.
    const int ready = poll(fds, n, static_cast<int>(std::min(left, 1.0) * 1000) + 1);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        const ssize_t w = write(inFd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == input.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buffer[4096];
      const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      if (r <= 0) {
        close(fds[i].fd);
        (fds[i].fd == outFd ? outFd : errFd) = -1;
      } else {
        (fds[i].fd == outFd ? result.out : result.err).append(buffer, static_cast<size_t>(r));
      }
    }
  }
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  if (inFd >= 0) close(inFd);
  int status = 0;
  // The pipes closed; the child is at its end, or was killed at the deadline.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by signal, including the deadline kill, gives -1. Codes 125 to 127 can also come from
  // failed setup in the child: terminal, working directory or exec.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace qelt_test
