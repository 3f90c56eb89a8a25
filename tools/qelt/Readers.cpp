/*
 * Answers which smart-card readers the tool will use and what to tell the user when no key
 * responds. QELT_READER wins over the mode kept in the bay, and an empty value counts as unset.
 * NoKeyAdvice starts from ReaderMode, then asks the PC/SC driver or the bay for the exact cause.
 * The bay and PC/SC parts are compiled in separately, so the functions that use them keep a plain
 * fallback answer.
 */
#include "Readers.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "ExitStatus.h"

#ifdef QELT_TOOL_HAVE_BAY
#include "Bay.h"
#endif
#ifdef QELT_TOOL_HAVE_PCSC
#include "PcscReaders.h"
#endif

namespace qelt_tool {

#ifdef QELT_TOOL_HAVE_PCSC
namespace {
// Who serves PC/SC on this system, and how it is started.
#ifdef _WIN32
constexpr const char *kPcscService = "the Smart Card service";
constexpr const char *kStartPcsc = "start the Smart Card service (sc start SCardSvr)";
#else
constexpr const char *kPcscService = "pcscd";
constexpr const char *kStartPcsc = "start pcscd (systemctl start pcscd.socket)";
#endif
}  // namespace
#endif

std::vector<std::string> PcscReaderNames() {
  std::vector<std::string> names;
#ifdef QELT_TOOL_HAVE_PCSC
  // In the driver's slot order, with the slot and whether it holds a card.
  for (const mwusbd::PcscReaderInfo &reader : mwusbd::ListPcscReaders().readers) {
    // A slot of 0 or less means the driver gave the reader no slot, shown as "-". Slot 1 without a
    // card gives "USB1: <name> (no card)".
    std::string line = reader.slot > 0 ? "USB" + std::to_string(reader.slot) + ": " : "-: ";
    line += reader.name;
    line += reader.cardPresent ? " (card, ATR " + reader.atr + ")" : " (no card)";
    names.push_back(line);
  }
#endif
  return names;
}

void CheckReaderSetting() {
  const char *env = getenv("QELT_READER");
  if (env == nullptr || *env == '\0') return;
  const std::string mode = env;
  // The match is exact, so "PCSC" in capitals is refused too.
  if (mode == "virtual" || mode == "pcsc") return;
  UsageError("QELT_READER is \"" + mode +
             "\", not a reader mode: set it to virtual (the simulated key bay's readers) or pcsc "
             "(the machine's PC/SC readers), or unset it");
}

std::string ReaderMode() {
  const char *env = getenv("QELT_READER");
  // Returned as it stands, even if it is no known mode; CheckReaderSetting does the refusing.
  if (env != nullptr && *env != '\0') return env;
#ifdef QELT_TOOL_HAVE_BAY
  // Asking must not create a bay where none is in use.
  std::error_code ec;
  // With the error code the test does not throw: a directory that cannot be looked at counts as no
  // bay.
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

std::string NoKeyAdvice() {
  const std::string mode = ReaderMode();
#ifdef QELT_TOOL_HAVE_PCSC
  if (mode == "pcsc") {
    const mwusbd::PcscListing listing = mwusbd::ListPcscReaders();
    // The causes are tested from the outside in: service, then reader, then card. Each message
    // relies on the earlier causes being ruled out.
    if (!listing.ok) {
      return "the reader mode is pcsc, and PC/SC does not answer (" + listing.error +
             "): " + kStartPcsc + ", or set QELT_READER=virtual for the simulated keys";
    }
    if (listing.readers.empty()) {
      return std::string("the reader mode is pcsc, and ") + kPcscService +
             " lists no reader: connect a reader, or set QELT_READER=virtual for the simulated "
             "keys";
    }
    for (const mwusbd::PcscReaderInfo &reader : listing.readers) {
      if (reader.cardPresent) {
        return "the card in the PC/SC reader " + reader.name +
               " did not answer as a family-M key (qelt --trace status shows what it said)";
      }
    }
    return "the reader mode is pcsc, and no PC/SC reader holds a card: insert a family-M card";
  }
#endif
#ifdef QELT_TOOL_HAVE_BAY
  std::error_code ec;
  // An empty mode comes here as well as "virtual". The directory is tested first for the same
  // reason as in ReaderMode.
  if (mode != "pcsc" && std::filesystem::is_directory(qsim::Bay::DefaultDir(), ec)) {
    try {
      qsim::Bay bay;
      if (bay.Plugged().empty()) {
        return "the simulated key bay " + bay.dir().string() +
               " has no key plugged in: plug one in (qelt sim plug FAMILY SLOT)";
      }
    } catch (const std::exception &) {
      // An unreadable bay is named before this advice is asked for.
    }
  }
#endif
  // Reached in pcsc mode only when PC/SC is not built in, since the block above returns on all its
  // paths.
  if (mode == "pcsc") return "the reader mode is pcsc: insert a family-M card in a PC/SC reader";
  return "plug in a key (qelt sim plug FAMILY SLOT)";
}

}  // namespace qelt_tool
