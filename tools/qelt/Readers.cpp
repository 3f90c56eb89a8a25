#include "Readers.h"

#include <stdlib.h>

#include <filesystem>

#ifdef QELT_TOOL_HAVE_BAY
#include "Bay.h"
#endif

namespace qelt_tool {

std::vector<std::string> PcscReaderNames() {
  // Filled in by the PC/SC reader support; until then none are listed.
  return {};
}

std::string ReaderMode() {
  const char *env = getenv("QELT_READER");
  if (env != nullptr && *env != '\0') return env;
#ifdef QELT_TOOL_HAVE_BAY
  // Asking must not create a bay where none is in use.
  std::error_code ec;
  if (!std::filesystem::exists(qsim::Bay::DefaultDir(), ec)) return "";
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
