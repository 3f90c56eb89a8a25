// Runs the built qelt on a pseudo-terminal of its own, as a person at a
// prompt would: wait for a prompt, type, send a signal, look at the
// terminal's echo setting.
#ifndef QELT_TOOL_TESTS_TERMINAL_H
#define QELT_TOOL_TESTS_TERMINAL_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "Subprocess.h"

namespace qelt_test {

class Terminal {
 public:
  // Starts program with args; options.input is not used. With a uid, the
  // program runs as that user (the test must be root).
  Terminal(const std::string &program, const std::vector<std::string> &args,
           const RunOptions &options, int uid = -1);
  ~Terminal();
  Terminal(const Terminal &) = delete;
  Terminal &operator=(const Terminal &) = delete;

  // Reads until what the program wrote since the last match holds text.
  bool WaitFor(const std::string &text, double seconds = 30);
  void Type(const std::string &text);
  // Whether the terminal echoes what is typed.
  bool Echoes() const;
  pid_t pid() const { return pid_; }
  // The exit status, 128 + the signal when one ended it, -1 after the
  // deadline (the program is then killed).
  int Wait(double seconds = 60);
  // Waits until the program is stopped (true) or the deadline passed.
  bool WaitStopped(double seconds = 10);
  const std::string &output() const { return output_; }

 private:
  void ReadSome(double seconds);

  pid_t pid_ = -1;
  int master_ = -1;
  bool done_ = false;
  std::string output_;
  size_t matched_ = 0;
};

}  // namespace qelt_test

#endif
