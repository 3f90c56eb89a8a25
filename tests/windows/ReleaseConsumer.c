/* An application built from the release's header and import library alone:
 * binds the simulated family-M key, verifies the PIN, reads the container
 * name. Exit 0 when all of it worked. */
#include <stdio.h>
#include <string.h>

#include "QELTSCardCert.h"

int main(void) {
  static const uint8_t pin[] = {'1', '2', '3', '4', '5', '6'};
  uint8_t name[QELT_CONTAINER_NAME_LENGTH + 1] = {0};
  if (QELT_InitSCard() != 1 || QELT_GetKeyType() != KEY_TYPE_MCARD) {
    fprintf(stderr, "no family-M key bound\n");
    return 1;
  }
  if (QELT_SCardVerifyUserPin(pin, sizeof pin) != 1 || QELT_GetContainerName(name) != 1) {
    fprintf(stderr, "PIN or container name refused\n");
    return 1;
  }
  printf("%s\n", (const char *)name);
  return QELT_ExitSCard() == 1 ? 0 : 1;
}
