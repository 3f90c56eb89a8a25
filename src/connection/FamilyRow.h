// The one place that looks at the bound key's type. An operation is a row
// of one function per family; the bound family's function is called, or 0
// is returned where that family has none or no known family is bound.
#ifndef QELT_FAMILYROW_H
#define QELT_FAMILYROW_H

#include <stdint.h>

#include "KeyState.h"

namespace qelt {

// onMCard and onBackend call the cell they are given: family M runs on the
// card handle and often on the library's own card commands, the other three
// are their backends' functions.
template <typename MFn, typename Fn, typename OnMCard, typename OnBackend>
int32_t CallBoundFamily(MFn mcard, Fn scard, Fn zcard, Fn hcard, OnMCard onMCard,
                        OnBackend onBackend) {
  switch (KeyState.keyType) {
    case KEY_TYPE_MCARD:
      return mcard != nullptr ? onMCard(mcard) : 0;
    case KEY_TYPE_SCARD:
      return scard != nullptr ? onBackend(scard) : 0;
    case KEY_TYPE_ZCARD:
      return zcard != nullptr ? onBackend(zcard) : 0;
    case KEY_TYPE_HCARD:
      return hcard != nullptr ? onBackend(hcard) : 0;
    default:
      return 0;
  }
}

// One operation's function for each family.
template <typename MFn, typename Fn>
struct FamilyRow {
  MFn mcard;
  Fn scard;
  Fn zcard;
  Fn hcard;

  template <typename OnMCard, typename OnBackend>
  int32_t CallBound(OnMCard onMCard, OnBackend onBackend) const {
    return CallBoundFamily(mcard, scard, zcard, hcard, onMCard, onBackend);
  }
};

}  // namespace qelt

#endif
