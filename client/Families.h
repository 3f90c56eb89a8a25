// The key families and which of the routed operations each one's backend
// offers. A test holds this table to what the library routes.
#ifndef QELT_CLIENT_FAMILIES_H
#define QELT_CLIENT_FAMILIES_H

#include <stdint.h>

namespace qelt_client {

enum class Family { kNone = 0, kM = 1, kS = 2, kZ = 3, kH = 4 };
const char *FamilyLetter(Family family);
// The family of QELT_GetKeyType's answer; kNone for anything else.
Family FamilyOfKeyType(int32_t type);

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

}  // namespace qelt_client

#endif
