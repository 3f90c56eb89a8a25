// Exit statuses and the one error type every command throws.
#ifndef QELT_TOOL_EXITSTATUS_H
#define QELT_TOOL_EXITSTATUS_H

#include <optional>
#include <stdexcept>
#include <string>

namespace qelt_tool {

// Published in `qelt --help` and docs/qelt.md: scripts depend on them.
enum ExitStatus : int {
  kExitOk = 0,
  kExitRefused = 1,  // the key refused the operation
  kExitUsage = 2,    // bad usage or input
  kExitNoKey = 3,    // no key found
  kExitBlocked = 4,  // PIN blocked
};

class ToolError : public std::runtime_error {
 public:
  ToolError(int status, const std::string &message, std::optional<int> pinTriesLeft = std::nullopt)
      : std::runtime_error(message), status_(status), pinTriesLeft_(pinTriesLeft) {}
  int status() const { return status_; }
  const std::optional<int> &pinTriesLeft() const { return pinTriesLeft_; }

 private:
  int status_;
  std::optional<int> pinTriesLeft_;
};

[[noreturn]] inline void UsageError(const std::string &message) {
  throw ToolError(kExitUsage, message);
}

}  // namespace qelt_tool

#endif
