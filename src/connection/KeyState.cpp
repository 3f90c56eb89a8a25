/*
 * Defines the single shared key record and a reset that clears its handles without closing them.
 */
#include "KeyState.h"

namespace qelt {

KeyStateRecord KeyState = {0, 0, 0, KEY_TYPE_NONE};

void ResetKeyState() {
  KeyState.keyType = KEY_TYPE_NONE;
  KeyState.lastStatus = 0;
  KeyState.readerHandle = 0;
  KeyState.mcardHandle = 0;
}

}  // namespace qelt
