#include "Readers.h"

#ifdef QELT_TOOL_HAVE_BAY
#include "Bay.h"
#endif

namespace qelt_tool {

std::vector<std::string> PcscReaderNames() {
  // Filled in by the PC/SC reader support; until then none are listed.
  return {};
}

std::string ReaderMode() {
#ifdef QELT_TOOL_HAVE_BAY
  try {
    return qsim::Bay().ReaderMode();
  } catch (const std::exception &) {
    return "";
  }
#else
  return "";
#endif
}

}  // namespace qelt_tool
