// Runs the built qelt as a child process with its own environment, standard
// input and a deadline, and collects what it printed.
#ifndef QELT_TOOL_TESTS_SUBPROCESS_H
#define QELT_TOOL_TESTS_SUBPROCESS_H

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qelt_test {

struct RunResult {
  int status = -1;  // exit status, or -1 when killed
  bool timedOut = false;
  std::string out;
  std::string err;
  std::string all() const { return out + err; }
};

struct RunOptions {
  // Bytes for standard input; nothing means /dev/null.
  std::optional<std::string> input;
  std::map<std::string, std::string> env;  // added to (or replacing) ours
  std::vector<std::string> unsetEnv;
  std::string workDir;
  double deadlineSeconds = 60;
  // Standard output and error on one pseudo-terminal, collected in `out`
  // (with the terminal's CR LF line ends).
  bool terminal = false;
};

RunResult Run(const std::string &program, const std::vector<std::string> &args,
              const RunOptions &options);

}  // namespace qelt_test

#endif
