#include "Readers.h"

#include <stdlib.h>

#include <filesystem>

#ifdef QELT_TOOL_HAVE_BAY
#include "Bay.h"
#endif
#ifdef QELT_TOOL_HAVE_PCSC
#include "PcscReaders.h"
#endif

namespace qelt_tool {

std::vector<std::string> PcscReaderNames() {
  std::vector<std::string> names;
#ifdef QELT_TOOL_HAVE_PCSC
  // In the driver's slot order, with the slot and whether it holds a card.
  for (const mwusbd::PcscReaderInfo &reader : mwusbd::ListPcscReaders().readers) {
    std::string line = reader.slot > 0 ? "USB" + std::to_string(reader.slot) + ": " : "-: ";
    line += reader.name;
    line += reader.cardPresent ? " (card, ATR " + reader.atr + ")" : " (no card)";
    names.push_back(line);
  }
#endif
  return names;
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
