#include "Readers.h"

#include <stdlib.h>

#include <filesystem>

#ifdef QELT_TOOL_HAVE_BAY
#include "Bay.h"
#include "Token.h"
#include "TokenState.h"
#include "VirtualCard.h"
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

std::string BayProblem() {
#ifdef QELT_TOOL_HAVE_BAY
  std::error_code ec;
  if (!std::filesystem::exists(qsim::Bay::DefaultDir(), ec)) return "";
  try {
    qsim::Bay bay;
    for (const qsim::PluggedKey &key : bay.Plugged()) {
      nlohmann::json state = bay.LoadKey(key.id);
      // Read as the key's own library reads it: a file that parses may still
      // not be a key of its family.
      std::string damage;
      try {
        if (key.family == qsim::Family::M) {
          qsim::VirtualCard card(state);
        } else {
          qsim::TokenSession session;
          qsim::Token token(state, session, key.family);
        }
      } catch (const std::exception &e) {
        damage = e.what();
      }
      qsim::WipeJson(state);
      if (!damage.empty()) return bay.KeyFile(key.id).string() + ": damaged key state: " + damage;
    }
  } catch (const std::exception &e) {
    return e.what();
  }
#endif
  return "";
}

}  // namespace qelt_tool
