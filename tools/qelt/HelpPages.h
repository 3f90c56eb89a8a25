// The man page and the bash completion of qelt, written from the command
// tree that prints --help, so the three never disagree.
#ifndef QELT_TOOL_HELPPAGES_H
#define QELT_TOOL_HELPPAGES_H

#include <CLI/CLI.hpp>
#include <string>

namespace qelt_tool {

std::string ManPage(const CLI::App &app, const std::string &version);
std::string BashCompletion(const CLI::App &app);

}  // namespace qelt_tool

#endif
