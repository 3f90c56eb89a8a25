/*
 * Asks the simulated key bay about its state and turns the replies into plain values for messages.
 * The functions that read keys first look for the default directory, then open a qsim::Bay and
 * walk its plugged keys. Exceptions stop here: BayProblem turns them into text, the others into an
 * empty answer. Built without QELT_TOOL_HAVE_BAY, each function returns its empty default.
 */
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

BayTrouble BayProblem() {
#ifdef QELT_TOOL_HAVE_BAY
  std::error_code ec;
  // The error_code overload does not throw, so a directory that cannot be examined counts as no
  // bay.
  if (!std::filesystem::exists(qsim::Bay::DefaultDir(), ec)) return {};
  try {
    qsim::Bay bay;
    for (const qsim::PluggedKey &key : bay.Plugged()) {
      nlohmann::json state = bay.LoadKey(key.id);
      // Read as the key's own library reads it: a file that parses may still
      // not be a key of its family.
      std::string damage;
      // Caught here rather than by the outer handler, so that the loaded state is wiped before the
      // function returns and the message can name the key's file.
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
        return {qplat::PathText(bay.KeyFile(key.id)) + ": damaged key state: " + damage};
    }
  } catch (const qsim::BayAccessError &e) {
    // An access error alone clears resetMends; the handler below leaves it at its default of true.
    return {e.what(), false};
  } catch (const std::exception &e) {
    return {e.what()};
  }
#endif
  return {};
}

#ifdef QELT_TOOL_HAVE_BAY
namespace {

// Each family's library binds its first key in slot order.
std::optional<qsim::PluggedKey> BoundKey(qsim::Bay &bay, Family family) {
  for (const qsim::PluggedKey &key : bay.Plugged()) {
    // The bay and the tool have separate family types, so they are matched by letter, as text.
    if (std::string(qsim::FamilyName(key.family)) == FamilyLetter(family)) return key;
  }
  return std::nullopt;
}

// True at 0 tries left, false at 3, nothing when the stored value is not an integer.
std::optional<bool> Blocked(const nlohmann::json &record) {
  const nlohmann::json &tries = record["triesLeft"];
  if (!tries.is_number_integer()) return std::nullopt;
  return tries.get<int>() == 0;
}

}  // namespace
#endif

PinsBlocked SimulatedPinsBlocked(Family family, bool virtualReaders) {
  PinsBlocked blocked;
#ifdef QELT_TOOL_HAVE_BAY
  // A family-M card behind a PC/SC reader is not the bay's to tell.
  if (family == Family::kM && !virtualReaders) return blocked;
  std::error_code ec;
  if (!std::filesystem::is_directory(qsim::Bay::DefaultDir(), ec)) return blocked;
  try {
    qsim::Bay bay;
    const std::optional<qsim::PluggedKey> key = BoundKey(bay, family);
    if (!key) return blocked;
    nlohmann::json state = bay.LoadKey(key->id);
    blocked.user = Blocked(state["userPin"]);
    blocked.admin = Blocked(state["adminPin"]);
    qsim::WipeJson(state);
  } catch (const std::exception &) {
    // Returns a fresh value, so a failure after user was filled does not leave a half answer.
    return {};
  }
#else
  (void)family;
  (void)virtualReaders;
#endif
  return blocked;
}

std::vector<std::string> OtherPluggedKeys(Family family) {
  std::vector<std::string> others;
#ifdef QELT_TOOL_HAVE_BAY
  std::error_code ec;
  if (!std::filesystem::is_directory(qsim::Bay::DefaultDir(), ec)) return others;
  try {
    qsim::Bay bay;
    const std::optional<qsim::PluggedKey> bound = BoundKey(bay, family);
    for (const qsim::PluggedKey &key : bay.Plugged()) {
      // Skips by id, not by family: with two S keys in USB1 and USB2, the second is still listed
      // for family S. When no key is bound, every plugged key is listed.
      if (bound && key.id == bound->id) continue;
      others.push_back("USB" + std::to_string(key.slot) + " family " +
                       qsim::FamilyName(key.family));
    }
  } catch (const std::exception &) {
    return {};
  }
#else
  (void)family;
#endif
  return others;
}

}  // namespace qelt_tool
