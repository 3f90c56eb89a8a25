/* A program of someone else's, built against the installed files only: one
 * session on whatever key the library binds. Prints the family and the
 * container name; exit 0 when every step behaved as the header says. */
#include <QELTSCardCert.h>
#include <stdio.h>
#include <string.h>

static int fail(const char *what) {
  fprintf(stderr, "consumer: %s (last error 0x%X)\n", what, (unsigned)GetLastError());
  QELT_ExitSCard();
  return 1;
}

int main(void) {
  static const uint8_t pin[] = "123456";
  static const uint8_t tooLong[] = "1234567";
  uint8_t name[QELT_CONTAINER_NAME_LENGTH + 1];
  int32_t type;

  if (QELT_InitSCard() != 1) return fail("no key bound");
  type = QELT_GetKeyType();
  printf("family %c\n", "?MSZH"[type >= KEY_TYPE_MCARD && type <= KEY_TYPE_HCARD ? type : 0]);
  if (QELT_SCardVerifyUserPin(pin, (uint32_t)strlen((const char *)pin)) != 1) {
    return fail("the default user PIN was refused");
  }
  if (type == KEY_TYPE_MCARD) {
    /* The library checks the length itself and says so in the last error. */
    if (QELT_SCardVerifyUserPin(tooLong, 7) != 0 || GetLastError() != QELT_ERROR_BAD_PIN_LENGTH) {
      return fail("a 7-byte PIN was not refused for its length");
    }
    memset(name, 0, sizeof name);
    if (QELT_GetContainerName(name) != 1) return fail("no container name");
    printf("container \"%s\"\n", (const char *)name);
  }
  if (QELT_ExitSCard() == 0 && type == KEY_TYPE_MCARD) return fail("exit failed");
  return 0;
}
