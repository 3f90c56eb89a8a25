// Whether the simulated key bay in use can be read, for the message when no
// key is found.
#ifndef QELT_TOOL_BAYCHECK_H
#define QELT_TOOL_BAYCHECK_H

#include <optional>
#include <string>

#include "Families.h"

namespace qelt_tool {

// Why the simulated key bay in use cannot be read (its registry or a plugged
// key's file), or empty when it can, when there is none, or when the tool is
// built without the bay. Asks without creating a bay.
std::string BayProblem();

// The simulated key bay's busy message (who holds it, where known) when
// another program holds it for writing now; asked without waiting.
std::optional<std::string> BayBusy();

// Whether the user PIN of the simulated key the library binds for `family`
// is blocked, as the bay stores it; nothing when the key is not the bay's
// (a PC/SC reader's card) or the bay cannot tell. A key tells its tries
// only after a wrong PIN; the bay knows at once.
std::optional<bool> SimulatedPinBlocked(Family family, bool virtualReaders);

}  // namespace qelt_tool

#endif
