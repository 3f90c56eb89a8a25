// What was wrong with a command line CLI11 refused, in the user's words:
// the unknown command or option, and the nearest one that exists.
#ifndef QELT_TOOL_USAGE_H
#define QELT_TOOL_USAGE_H

#include <CLI/CLI.hpp>
#include <string>

namespace qelt_tool {

// Empty when the words are all known (the parser's own message is right).
std::string DescribeUsageError(const CLI::App &app, int argc, char **argv);

// Whether --json is on the command line (before a "--").
bool JsonAsked(int argc, char **argv);

}  // namespace qelt_tool

#endif
