// Releasing the bound key: family M's card and reader are closed here, the
// other families by their backends. The key type stays as it was.
#include "Backends.h"
#include "FamilyRow.h"
#include "Frame.h"
#include "KeyState.h"
#include "MwUsbD.h"

namespace qelt {
namespace {

int32_t ReleaseMCard() {
  if (KeyState.mcardHandle != 0) {
    ExitMCard(KeyState.mcardHandle);
    KeyState.mcardHandle = 0;
  }
  if (KeyState.readerHandle != 0) {
    mw_close(KeyState.readerHandle);
    KeyState.readerHandle = 0;
  }
  return 1;
}

using ExitFn = int32_t(QELT_CALL *)(void);

struct ReleaseRow : FamilyRow<decltype(&ReleaseMCard), ExitFn> {
  int32_t operator()() const {
    return CallBound([](auto release) { return release(); }, [](auto exit) { return exit(); });
  }
};

// clang-format off
//                         family M       family S   family Z   family H
const ReleaseRow kRelease {{ReleaseMCard, ExitSCard, ExitZCard, HCardCert_Ordinal_2}};
// clang-format on

}  // namespace
}  // namespace qelt

QELT_EXPORT QELT_ExitSCard(void) {
  QELT_MANAGE_STATE();
  return qelt::kRelease();
}
