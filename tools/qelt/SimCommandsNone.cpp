// Built without the simulator: no bay to manage.
#include "Commands.h"

namespace qelt_tool {

void AddSimCommands(CLI::App &, Context &) {}

}  // namespace qelt_tool
