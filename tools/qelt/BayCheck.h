// Whether the simulated key bay in use can be read, for the message when no
// key is found.
#ifndef QELT_TOOL_BAYCHECK_H
#define QELT_TOOL_BAYCHECK_H

#include <string>

namespace qelt_tool {

// Why the simulated key bay in use cannot be read (its registry or a plugged
// key's file), or empty when it can, when there is none, or when the tool is
// built without the bay. Asks without creating a bay.
std::string BayProblem();

}  // namespace qelt_tool

#endif
