/*
 * Maps the library's key-type number to a Family, and a Family to its letter and its operations.
 */
#include "Families.h"

#include "QELTSCardCert.h"

namespace qelt_client {

const char *FamilyLetter(Family family) {
  switch (family) {
    case Family::kNone:
      return "-";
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

Family FamilyOfKeyType(int32_t type) {
  // The cast below needs the KEY_TYPE values from M to H to equal the enumerators, so a new family
  // must be added to both.
  if (type < KEY_TYPE_MCARD || type > KEY_TYPE_HCARD) return Family::kNone;
  return static_cast<Family>(type);
}

bool FamilyHas(Family family, Operation operation) {
  // Must come first, or the "not M" test below would grant operations to kNone.
  if (family == Family::kNone) return false;
  switch (operation) {
    case Operation::kGetCertNo:
    case Operation::kGetPubKey:
    case Operation::kGetDevState:
    case Operation::kGetRandom:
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

}  // namespace qelt_client
