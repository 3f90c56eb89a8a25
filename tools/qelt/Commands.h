// The subcommands. Each registers its arguments next to its Run function
// and, when chosen, leaves in Context::action what to run once the whole
// command line is parsed. Options live in a struct of each command's own,
// kept alive by its callback and its action.
#ifndef QELT_TOOL_COMMANDS_H
#define QELT_TOOL_COMMANDS_H

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

#include "Output.h"
#include "PinInput.h"

namespace qelt_tool {

struct Context {
  bool json = false;
  PinOptions pins;
  std::function<void(Output &)> action;
};

// Makes `run` the action when `command` is chosen.
template <typename Run>
void OnChosen(CLI::App *command, Context &ctx, Run run) {
  Context *c = &ctx;
  command->callback([c, run] { c->action = run; });
}

void AddKeyCommands(CLI::App &app, Context &ctx);
void AddSimCommands(CLI::App &app, Context &ctx);

// Shared by the commands that need PINs.
void AddPinOptions(CLI::App *command, Context &ctx, bool userPin, bool newPin, bool adminPin);

// Asks on the terminal; exit status 2 when declined or when nobody can
// answer (call RequireConfirmable first to fail before any work).
void RequireConfirmable(bool yes, const char *what);
void Confirm(bool yes, const std::string &question);

// The status report of the key the library binds now (qelt status, demo).
void ReportStatus(Output &out);

}  // namespace qelt_tool

#endif
