// Where PINs come from: a prompt without echo on a terminal, lines of
// standard input (--pin-stdin), or environment variables named on the command
// line. A PIN only ever lives in a SecureBuffer.
#ifndef QELT_TOOL_PININPUT_H
#define QELT_TOOL_PININPUT_H

#include <initializer_list>
#include <string>

#include "SecureBuffer.h"

namespace qelt_tool {

using qelt_client::SecureBuffer;

enum class PinRole { kUser, kNewUser, kAdmin };

struct PinOptions {
  bool fromStdin = false;
  std::string userEnv;  // names of environment variables, not PINs
  std::string newUserEnv;
  std::string adminEnv;
};

class PinInput {
 public:
  static constexpr size_t kMaxPinLength = 64;

  explicit PinInput(const PinOptions &options);

  // Fails with exit status 2 at once when a role has no source, so that a
  // script never waits on a prompt nobody sees.
  void Require(std::initializer_list<PinRole> roles) const;

  // With `confirm`, a PIN typed at the terminal is asked twice.
  SecureBuffer Get(PinRole role, bool confirm = false);

  // Whether standard input is a terminal that can answer a prompt.
  static bool StdinIsTerminal();

 private:
  const std::string &EnvName(PinRole role) const;

  PinOptions options_;
};

// Reads one line from the terminal on standard input without echo; the
// terminal is restored on every path, a signal included.
SecureBuffer ReadHiddenLine(const char *prompt, size_t maxLength);

const char *PinRoleName(PinRole role);

}  // namespace qelt_tool

#endif
