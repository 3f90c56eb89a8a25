/*
 * Maps each family to its letter and answers which operations it has, by plain switches without
 * shared state; values outside the enumerations give "?" and false.
 */
#include "Families.h"

namespace qelt_tool {

const char *FamilyLetter(Family family) {
  switch (family) {
    case Family::kM:
      return "M";
    case Family::kS:
      return "S";
    case Family::kZ:
      return "Z";
    case Family::kH:
      return "H";
  }
  return "?";
}

bool FamilyHas(Family family, Operation operation) {
  switch (operation) {
    case Operation::kGetCertNo:
    case Operation::kGetPubKey:
    case Operation::kGetDevState:
    case Operation::kGetRandom:
      // These four are offered by S, Z and H alike.
      return family != Family::kM;
    case Operation::kSignData:
    case Operation::kOpenEnvelope:
      return family == Family::kH;
    case Operation::kBlank:
    case Operation::kFormat:
      return family == Family::kM;
  }
  return false;
}

}  // namespace qelt_tool
