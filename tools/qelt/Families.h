// The key families and which of the routed operations each one's backend
// offers. A test holds this table to what the library routes.
#ifndef QELT_TOOL_FAMILIES_H
#define QELT_TOOL_FAMILIES_H

namespace qelt_tool {

enum class Family { kM = 1, kS = 2, kZ = 3, kH = 4 };
const char *FamilyLetter(Family family);

// Operations the library routes; not every family's backend has them all.
enum class Operation {
  kGetCertNo,
  kGetPubKey,
  kGetDevState,
  kGetRandom,
  kSignData,
  kOpenEnvelope,
  kBlank,
  kFormat,
};
bool FamilyHas(Family family, Operation operation);

}  // namespace qelt_tool

#endif
