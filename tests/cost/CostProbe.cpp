// One call of the library, counted by callgrind between the start and stop
// of its instrumentation (run with --instr-atstart=no; outside Valgrind
// the requests do nothing):
//   cost_probe make-bay N       a bay ($QELT_SIM_HOME) with a family-S key in
//                               USB2 and N keys plugged and unplugged beside it
//   cost_probe detect [warm]    QELT_InitSCard and QELT_ExitSCard
//   cost_probe token [warm]     one token call (QELT_SCardGetCertNo) of a bound key
//   cost_probe export|direct    the same call through the export, or straight
//                               to the simulated library the library routes to
// With warm, the same calls are made once before the counted one.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <valgrind/callgrind.h>

#include <string>

#include "Bay.h"
#include "QELTSCardCert.h"

namespace {

int MakeBay(int count) {
  qsim::Bay bay;
  bay.Unplug(1);
  for (int i = 0; i < count; ++i) {
    bay.Plug(qsim::Family::Z, 3);
    bay.Unplug(3);
  }
  bay.Plug(qsim::Family::S, 2);
  return bay.Unplugged().size() == static_cast<size_t>(count) + 1 ? 0 : 1;
}

using GetCertNo = int32_t (*)(intptr_t);

int Bind() {
  if (QELT_InitSCard() != 1 || QELT_GetKeyType() != 2) {
    fprintf(stderr, "cost_probe: no family-S key bound\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "make-bay" && argc == 3) return MakeBay(atoi(argv[2]));
  const bool warm = argc == 3 && strcmp(argv[2], "warm") == 0;
  if (mode == "detect") {
    if (warm) {
      if (Bind() != 0) return 1;
      QELT_ExitSCard();
    }
    CALLGRIND_START_INSTRUMENTATION;
    const int32_t bound = QELT_InitSCard();
    QELT_ExitSCard();
    CALLGRIND_STOP_INSTRUMENTATION;
    return bound == 1 ? 0 : 1;
  }
  if (Bind() != 0) return 1;
  uint32_t number = 0;
  GetCertNo call = &QELT_SCardGetCertNo;
  if (mode == "direct") {
    // The copy the library bound: loaded already, under its own name.
    void *library = dlopen("libSCardCert.so", RTLD_NOW | RTLD_NOLOAD);
    call = library != nullptr ? reinterpret_cast<GetCertNo>(dlsym(library, "SCardGetCertNo"))
                              : nullptr;
    if (call == nullptr) return 1;
  } else if (mode != "token" && mode != "export") {
    return 2;
  }
  const intptr_t out = reinterpret_cast<intptr_t>(&number);
  if (warm || mode != "token") call(out);
  CALLGRIND_START_INSTRUMENTATION;
  const int32_t done = call(out);
  CALLGRIND_STOP_INSTRUMENTATION;
  QELT_ExitSCard();
  return done == 1 && number == 1 ? 0 : 1;
}
