// Whether the simulated key bay in use can be read, for the message when no
// key is found.
#ifndef QELT_TOOL_BAYCHECK_H
#define QELT_TOOL_BAYCHECK_H

#include <optional>
#include <string>
#include <vector>

#include "Families.h"

namespace qelt_tool {

using qelt_client::Family;
using qelt_client::FamilyHas;
using qelt_client::FamilyLetter;
using qelt_client::Operation;

// Why the simulated key bay in use cannot be read (its registry or a plugged
// key's file), or an empty what when it can, when there is none, or when the
// tool is built without the bay. Asks without creating a bay.
struct BayTrouble {
  std::string what;
  // The command that mends it: `qelt sim reset` for damage, a chmod or
  // chown for a bay another user owns or may write, which a reset refuses
  // too (what ends with it then).
  bool resetMends = true;
};
BayTrouble BayProblem();

// The simulated key bay's busy message (who holds it, where known) when
// another program holds it for writing now; asked without waiting.
std::optional<std::string> BayBusy();

// Whether the user and admin PINs of the simulated key the library binds
// for `family` are blocked, as the bay stores them; nothing when the key is
// not the bay's (a PC/SC reader's card) or the bay cannot tell. A key tells
// its tries only after a wrong PIN; the bay knows at once.
struct PinsBlocked {
  std::optional<bool> user;
  std::optional<bool> admin;
};
PinsBlocked SimulatedPinsBlocked(Family family, bool virtualReaders);

// The other keys plugged into the bay besides the one the library binds
// for `family`, as "USB2 family S"; empty without a bay.
std::vector<std::string> OtherPluggedKeys(Family family);

}  // namespace qelt_tool

#endif
