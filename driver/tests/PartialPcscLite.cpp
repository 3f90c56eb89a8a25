// A pcsc-lite under the library's own name that lacks SCardListReaders, as
// an old or broken install might. The driver must take none of it: every
// function here notes its call in the file $QELT_PARTIAL_PCSC_CALLS.
#include <stdio.h>
#include <stdlib.h>

namespace {

constexpr long kNoService = 0x8010001DL;

long Called(const char *name) {
  if (const char *file = getenv("QELT_PARTIAL_PCSC_CALLS")) {
    if (FILE *out = fopen(file, "a")) {
      fprintf(out, "%s\n", name);
      fclose(out);
    }
  }
  return kNoService;
}

}  // namespace

// The prototypes are pcsc-lite's; the arguments are never looked at.
extern "C" {
long SCardEstablishContext(unsigned long, const void *, const void *, long *) {
  return Called("SCardEstablishContext");
}
long SCardReleaseContext(long) { return Called("SCardReleaseContext"); }
long SCardConnect(long, const char *, unsigned long, unsigned long, long *, unsigned long *) {
  return Called("SCardConnect");
}
long SCardReconnect(long, unsigned long, unsigned long, unsigned long, unsigned long *) {
  return Called("SCardReconnect");
}
long SCardDisconnect(long, unsigned long) { return Called("SCardDisconnect"); }
long SCardStatus(long, char *, unsigned long *, unsigned long *, unsigned long *, unsigned char *,
                 unsigned long *) {
  return Called("SCardStatus");
}
long SCardGetStatusChange(long, unsigned long, void *, unsigned long) {
  return Called("SCardGetStatusChange");
}
long SCardTransmit(long, const void *, const unsigned char *, unsigned long, void *,
                   unsigned char *, unsigned long *) {
  return Called("SCardTransmit");
}
long SCardFreeMemory(long, const void *) { return Called("SCardFreeMemory"); }
const char *pcsc_stringify_error(long) {
  Called("pcsc_stringify_error");
  return "partial";
}
}
