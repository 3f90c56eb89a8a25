// qelt: the key from the command line, through the library's C interface.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "PlatformFiles.h"
#endif

#include "Commands.h"
#include "ExitStatus.h"
#include "HelpPages.h"
#include "QeltVersion.h"
#include "Readers.h"
#include "SecureBuffer.h"
#include "Usage.h"

namespace {

constexpr const char *kExitStatusText =
    "Exit status:\n"
    "  0  success\n"
    "  1  the key refused the operation (a wrong PIN says how many tries are left)\n"
    "  2  bad usage or input\n"
    "  3  no key found\n"
    "  4  PIN blocked\n"
    "  130  interrupted at a prompt (Ctrl-C); the terminal's echo is restored and the\n"
    "       PIN typed so far wiped\n"
    "Environment:\n"
#ifdef _WIN32
    "  QELT_SIM_HOME  the simulated key bay (else %LOCALAPPDATA%\\qelt-sim)\n"
#else
    "  QELT_SIM_HOME  the simulated key bay (else $XDG_DATA_HOME/qelt-sim, else "
    "~/.local/share/qelt-sim)\n"
#endif
    "  QELT_READER    virtual (the bay's readers) or pcsc (the machine's PC/SC readers)\n"
    "  QELT_TRACE     1: every command and response at the reader driver, PINs and\n"
    "                 plaintext masked, and why a simulated key failed a call\n";

// What a command printed must have reached standard output: a full disk
// or a closed pipe is a failure, not success.
int FlushedStdout(int status) {
  const bool lost = fflush(stdout) != 0 || ferror(stdout) != 0;
  const int error = errno;
  const bool closeFailed = fclose(stdout) != 0;
  if (!lost && !closeFailed) return status;
  fprintf(stderr, "qelt: cannot write to standard output: %s\n", strerror(lost ? error : errno));
  return status == qelt_tool::kExitOk ? qelt_tool::kExitUsage : status;
}

int Run(int argc, char **argv) {
  using namespace qelt_tool;
  qelt_client::KeepSecretsOnLockedPages();
  Context ctx;
  CLI::App app("qelt: use a USB security key of family M, S, Z or H", "qelt");
  app.require_subcommand(1);
  app.fallthrough();
  app.footer(kExitStatusText);
  app.add_flag("--json", ctx.json, "Print one JSON object for scripts instead of text");
  bool trace = false;
  app.add_flag("--trace", trace,
               "Print every command and response at the reader driver on standard error, "
               "PINs and plaintext masked (the same as QELT_TRACE=1)");
  AddKeyCommands(app, ctx);
  AddSimCommands(app, ctx);
  app.set_version_flag("--version", std::string("qelt ") + QELT_VERSION_STRING,
                       "Print the version and exit");

  // For the build: the man page and the completion, from this command tree.
  if (argc == 2 && strcmp(argv[1], "--print-man-page") == 0) {
    fputs(ManPage(app, QELT_VERSION_STRING).c_str(), stdout);
    return fflush(stdout) == 0 && !ferror(stdout) ? kExitOk : kExitUsage;
  }
  if (argc == 2 && strcmp(argv[1], "--print-bash-completion") == 0) {
    fputs(BashCompletion(app).c_str(), stdout);
    return fflush(stdout) == 0 && !ferror(stdout) ? kExitOk : kExitUsage;
  }

  // With --json, every run prints exactly one JSON object: help, version
  // and usage errors included.
  const bool json = JsonAsked(argc, argv);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    if (!json) return app.exit(e);
    Output out(true);
    out.Set("help", app.help());
    out.Finish(true);
    return kExitOk;
  } catch (const CLI::CallForAllHelp &e) {
    if (!json) return app.exit(e);
    Output out(true);
    out.Set("help", app.help("", CLI::AppFormatMode::All));
    out.Finish(true);
    return kExitOk;
  } catch (const CLI::CallForVersion &e) {
    if (!json) return app.exit(e);
    Output out(true);
    out.Set("version", QELT_VERSION_STRING);
    out.Finish(true);
    return kExitOk;
  } catch (const CLI::ParseError &e) {
    std::string message = DescribeUsageError(app, argc, argv);
    if (message.empty()) message = e.what();
    fprintf(stderr, "qelt: %s\nRun qelt --help for the commands and their options.\n",
            message.c_str());
    if (json) {
      Output out(true);
      out.Set("error", message);
      out.Set("exitStatus", static_cast<int>(kExitUsage));
      out.Finish(false);
    }
    return kExitUsage;
  }

  // The driver reads the setting when it first talks to a reader.
#ifdef _WIN32
  if (trace) _putenv_s("QELT_TRACE", "1");
#else
  if (trace) setenv("QELT_TRACE", "1", 1);
#endif

  Output out(ctx.json);
  try {
    if (ctx.action) {
      CheckReaderSetting();
      ctx.action(out);
    }
    out.Finish(true);
    return FlushedStdout(kExitOk);
  } catch (const ToolError &e) {
    fprintf(stderr, "qelt: %s\n", e.what());
    out.Set("error", e.what());
    out.Set("exitStatus", e.status());
    if (e.pinTriesLeft()) out.Set("pinTriesLeft", *e.pinTriesLeft());
    out.Finish(false);
    return FlushedStdout(e.status());
  } catch (const std::exception &e) {
    fprintf(stderr, "qelt: %s\n", e.what());
    out.Set("error", e.what());
    out.Set("exitStatus", static_cast<int>(kExitRefused));
    out.Finish(false);
    return FlushedStdout(kExitRefused);
  }
}

}  // namespace

#ifdef _WIN32
// The arguments as UTF-8, from the wide command line (the narrow one is in
// the ANSI code page, which cannot hold every file name); files, standard
// input and output are bytes, never text with CR LF and Ctrl+Z.
int wmain(int argc, wchar_t **wargv) {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _fmode = _O_BINARY;
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(qplat::PathText(std::filesystem::path(wargv[i])));
  std::vector<char *> argv;
  for (std::string &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return Run(argc, argv.data());
}
#else
int main(int argc, char **argv) { return Run(argc, argv); }
#endif
