#include "PinInput.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#endif

#include "ExitStatus.h"

namespace qelt_tool {
namespace {

#ifdef _WIN32
// The console's input mode while a prompt is up; Ctrl+C runs the handler on
// a thread of its own, which puts the echo back before the process ends.
struct PromptState {
  HANDLE input = INVALID_HANDLE_VALUE;
  DWORD saved = 0;
  volatile LONG active = 0;
  uint8_t *volatile buffer = nullptr;
  volatile size_t capacity = 0;
};
PromptState g_prompt;

BOOL WINAPI RestoreConsoleOnBreak(DWORD) {
  if (InterlockedCompareExchange(&g_prompt.active, 0, 1) == 1) {
    SetConsoleMode(g_prompt.input, g_prompt.saved);
    if (g_prompt.buffer != nullptr) SecureZeroMemory(g_prompt.buffer, g_prompt.capacity);
    (void)!write(STDERR_FILENO, "\n", 1);
  }
  return FALSE;  // the default handler ends the process
}
#else

// What the signal handlers need to undo a prompt in progress.
struct PromptState {
  struct termios saved;
  struct termios quiet;
  volatile sig_atomic_t active = 0;
  uint8_t *volatile buffer = nullptr;
  volatile size_t capacity = 0;
};
PromptState g_prompt;

// Every signal that ends the process and can be caught: the terminal gets
// its echo back and the PIN typed so far is wiped first.
constexpr int kEndingSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGALRM, SIGUSR1,
                                  SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGABRT, SIGSEGV,
                                  SIGBUS,  SIGFPE,  SIGILL,  SIGTRAP,   SIGSYS};
// The signals that stop it (Ctrl-Z, a background read or write): the echo
// comes back while it is stopped, and goes again when it continues.
constexpr int kStoppingSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr int kPromptSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,   SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
                                  SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,    SIGTRAP,
                                  SIGSYS,  SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT};
constexpr size_t kSignalCount = sizeof kPromptSignals / sizeof kPromptSignals[0];
static_assert(kSignalCount ==
              sizeof kEndingSignals / sizeof(int) + sizeof kStoppingSignals / sizeof(int) + 1);

bool IsStopping(int sig) {
  for (int s : kStoppingSignals) {
    if (s == sig) return true;
  }
  return false;
}

extern "C" void OnPromptSignal(int sig) {
  const int savedErrno = errno;
  if (sig == SIGCONT) {
    // Back in the foreground at the prompt: hide the typing again.
    if (g_prompt.active) tcsetattr(STDIN_FILENO, TCSANOW, &g_prompt.quiet);
    errno = savedErrno;
    return;
  }
  if (g_prompt.active) tcsetattr(STDIN_FILENO, TCSANOW, &g_prompt.saved);
  if (IsStopping(sig)) {
    // Stop as the default action would; SIGCONT resumes here.
    (void)!write(STDERR_FILENO, "\n", 1);
    raise(SIGSTOP);
    if (g_prompt.active) tcsetattr(STDIN_FILENO, TCSANOW, &g_prompt.quiet);
    errno = savedErrno;
    return;
  }
  if (g_prompt.active) {
    if (g_prompt.buffer != nullptr) explicit_bzero(g_prompt.buffer, g_prompt.capacity);
    (void)!write(STDERR_FILENO, "\n", 1);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}
#endif

void WriteAll(int fd, const char *text) {
  size_t left = strlen(text);
  while (left > 0) {
    const ssize_t n = write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// One line from fd 0, a byte at a time: no stdio buffer keeps a copy, and
// nothing past the newline is consumed (the next PIN may follow).
bool ReadLine(SecureBuffer &out, bool &tooLong) {
  tooLong = false;
  bool gotAny = false;
  for (;;) {
    uint8_t byte = 0;
    const ssize_t n = read(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    gotAny = true;
    if (byte == '\n') break;
    if (!out.Append(byte)) tooLong = true;
    byte = 0;
  }
  if (!out.empty() && out.data()[out.size() - 1] == '\r') out.Resize(out.size() - 1);
  return gotAny;
}

[[noreturn]] void TooLong(const std::string &what, size_t maxLength) {
  UsageError(what + " is too long: at most " + std::to_string(maxLength) + " bytes");
}

SecureBuffer ReadStdinLine(const char *what, size_t maxLength) {
  SecureBuffer pin(maxLength);
  bool tooLong = false;
  if (!ReadLine(pin, tooLong)) {
    UsageError(std::string("standard input ended before the ") + what);
  }
  if (tooLong) TooLong(std::string("the ") + what, maxLength);
  return pin;
}

}  // namespace

const char *PinRoleName(PinRole role) {
  switch (role) {
    case PinRole::kUser:
      return "PIN";
    case PinRole::kNewUser:
      return "new PIN";
    case PinRole::kAdmin:
      return "admin PIN";
  }
  return "PIN";
}

bool PinInput::StdinIsTerminal() {
#ifdef _WIN32
  // A console, not merely a character device such as NUL.
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
#else
  return isatty(STDIN_FILENO) == 1;
#endif
}

PinInput::PinInput(const PinOptions &options) : options_(options) {}

const std::string &PinInput::EnvName(PinRole role) const {
  switch (role) {
    case PinRole::kNewUser:
      return options_.newUserEnv;
    case PinRole::kAdmin:
      return options_.adminEnv;
    case PinRole::kUser:
      break;
  }
  return options_.userEnv;
}

void PinInput::Require(std::initializer_list<PinRole> roles) const {
  for (PinRole role : roles) {
    const std::string &env = EnvName(role);
    if (!env.empty()) {
      if (getenv(env.c_str()) == nullptr) {
        UsageError("the environment variable " + env + " (" + PinRoleName(role) + ") is not set");
      }
      continue;
    }
    if (options_.fromStdin || StdinIsTerminal()) continue;
    // Each role has its own option, which every command needing the role offers.
    const char *option = role == PinRole::kAdmin     ? "--admin-pin-env"
                         : role == PinRole::kNewUser ? "--new-pin-env"
                                                     : "--pin-env";
    UsageError(std::string("no source for the ") + PinRoleName(role) +
               ": standard input is not a terminal; give --pin-stdin, or " + option +
               " NAME with the " + PinRoleName(role) + " in the environment variable NAME");
  }
}

SecureBuffer PinInput::Get(PinRole role, bool confirm) {
  Require({role});
  const std::string &env = EnvName(role);
  if (!env.empty()) {
    char *value = getenv(env.c_str());
    const size_t length = strlen(value);
    // Our copy, if any, is the only one needed: the environment's goes
    // before anything can throw.
    SecureBuffer pin;
    if (length <= kMaxPinLength) pin = SecureBuffer(value, length);
    OPENSSL_cleanse(value, length);
#ifdef _WIN32
    _putenv_s(env.c_str(), "");
#else
    unsetenv(env.c_str());
#endif
    if (length > kMaxPinLength) TooLong(std::string("the ") + PinRoleName(role), kMaxPinLength);
    return pin;
  }
  if (options_.fromStdin) return ReadStdinLine(PinRoleName(role), kMaxPinLength);

  std::string prompt = std::string(PinRoleName(role)) + ": ";
  prompt[0] = static_cast<char>(toupper(static_cast<unsigned char>(prompt[0])));
  SecureBuffer pin = ReadHiddenLine(prompt.c_str(), kMaxPinLength);
  if (confirm) {
    SecureBuffer again = ReadHiddenLine(
        ("Repeat the " + std::string(PinRoleName(role)) + ": ").c_str(), kMaxPinLength);
    if (!pin.Equals(again))
      UsageError(std::string("the two entries of the ") + PinRoleName(role) + " differ");
  }
  return pin;
}

#ifdef _WIN32
SecureBuffer ReadHiddenLine(const char *prompt, size_t maxLength) {
  SecureBuffer line(maxLength);
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  if (!GetConsoleMode(input, &saved)) UsageError("standard input is not a console");
  g_prompt.input = input;
  g_prompt.saved = saved;
  g_prompt.buffer = line.data();
  g_prompt.capacity = line.capacity();
  InterlockedExchange(&g_prompt.active, 1);
  SetConsoleCtrlHandler(RestoreConsoleOnBreak, TRUE);
  SetConsoleMode(input, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT |
                            ENABLE_PROCESSED_INPUT);
  FlushConsoleInputBuffer(input);
  WriteAll(STDERR_FILENO, prompt);

  bool tooLong = false;
  const bool gotAny = ReadLine(line, tooLong);

  if (InterlockedCompareExchange(&g_prompt.active, 0, 1) == 1) SetConsoleMode(input, saved);
  SetConsoleCtrlHandler(RestoreConsoleOnBreak, FALSE);
  g_prompt.buffer = nullptr;
  WriteAll(STDERR_FILENO, "\n");

  if (!gotAny) UsageError("no input at the prompt");
  if (tooLong) UsageError("the entry is too long");
  return line;
}
#else
SecureBuffer ReadHiddenLine(const char *prompt, size_t maxLength) {
  SecureBuffer line(maxLength);
  struct termios saved;
  if (tcgetattr(STDIN_FILENO, &saved) != 0) UsageError("standard input is not a terminal");

  struct sigaction previous[kSignalCount];
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  quiet.c_lflag |= ICANON;
  g_prompt.saved = saved;
  g_prompt.quiet = quiet;
  g_prompt.buffer = line.data();
  g_prompt.capacity = line.capacity();
  g_prompt.active = 1;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnPromptSignal;
  // One handler at a time: none may see the other's half-done work. The
  // read is restarted after a stop.
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kSignalCount; ++i) sigaction(kPromptSignals[i], &action, &previous[i]);

  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  WriteAll(STDERR_FILENO, prompt);

  bool tooLong = false;
  const bool gotAny = ReadLine(line, tooLong);

  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  g_prompt.active = 0;
  g_prompt.buffer = nullptr;
  for (size_t i = 0; i < kSignalCount; ++i) sigaction(kPromptSignals[i], &previous[i], nullptr);
  WriteAll(STDERR_FILENO, "\n");

  if (!gotAny) UsageError("no input at the prompt");
  if (tooLong) TooLong("the entry", maxLength);
  return line;
}

#endif

}  // namespace qelt_tool
