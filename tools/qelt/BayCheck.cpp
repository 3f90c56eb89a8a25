#include "BayCheck.h"

#include <filesystem>

#ifdef QELT_TOOL_HAVE_BAY
#include "Bay.h"
#include "PlatformFiles.h"
#include "Token.h"
#include "TokenState.h"
#include "VirtualCard.h"
#endif

namespace qelt_tool {

std::optional<std::string> BayBusy() {
#ifdef QELT_TOOL_HAVE_BAY
  try {
    return qsim::Bay::Busy();
  } catch (const std::exception &) {
  }
#endif
  return std::nullopt;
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
      if (!damage.empty())
        return qplat::PathText(bay.KeyFile(key.id)) + ": damaged key state: " + damage;
    }
  } catch (const std::exception &e) {
    return e.what();
  }
#endif
  return "";
}

std::optional<bool> SimulatedPinBlocked(Family family, bool virtualReaders) {
#ifdef QELT_TOOL_HAVE_BAY
  // A family-M card behind a PC/SC reader is not the bay's to tell.
  if (family == Family::kM && !virtualReaders) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_directory(qsim::Bay::DefaultDir(), ec)) return std::nullopt;
  try {
    qsim::Bay bay;
    // Each family's library binds its first key in slot order.
    for (const qsim::PluggedKey &key : bay.Plugged()) {
      if (std::string(qsim::FamilyName(key.family)) != FamilyLetter(family)) continue;
      nlohmann::json state = bay.LoadKey(key.id);
      std::optional<bool> blocked;
      const nlohmann::json &tries = state["userPin"]["triesLeft"];
      if (tries.is_number_integer()) blocked = tries.get<int>() == 0;
      qsim::WipeJson(state);
      return blocked;
    }
  } catch (const std::exception &) {
  }
#else
  (void)family;
  (void)virtualReaders;
#endif
  return std::nullopt;
}

}  // namespace qelt_tool
