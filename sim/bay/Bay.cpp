#include "Bay.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "CardState.h"
#include "PlatformFiles.h"
#include "TokenState.h"

namespace qsim {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char *kBayFile = "bay.json";
constexpr const char *kLockFile = "lock";
constexpr const char *kKeysDir = "keys";
constexpr const char *kBayFormat = "qsim-bay";
constexpr int kBayVersion = 1;

[[noreturn]] void Fail(const fs::path &file, const std::string &what) {
  throw BayError(qplat::PathText(file) + ": " + what);
}

// Runs a file operation of the platform layer, its failures as BayError.
template <typename Step>
auto Io(Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const qplat::FileError &e) {
    throw BayError(e.what());
  }
}

void FsyncDir(const fs::path &dir) {
  Io([&] { qplat::SyncDirectory(dir); });
}

// Temporary file beside the target, flushed, moved over it, the move
// flushed: a reader sees the old content or the new, never a mixture, and
// the new content survives a crash once this returns.
void WriteFileAtomic(const fs::path &file, const std::string &content) {
  Io([&] { qplat::WriteFileAtomic(file, content); });
}

// nullopt when the file does not exist; BayError when it cannot be read.
std::optional<std::string> ReadFile(const fs::path &file) {
  return Io([&] { return qplat::ReadWholeFile(file); });
}

// The registry as parsed, with what every call asks of it.
struct Registry {
  json bay;
  std::vector<PluggedKey> plugged;  // in slot order
};

// Parsed registries of this process, one per bay directory. An entry serves
// only while bay.json has the same length and begins with the same bytes,
// which hold its generation: every write through a Bay raises it under the
// lock, so a registry changed by any process is read afresh, and anything
// else that rewrites the file changes its first bytes or its length.
constexpr size_t kRegistryHead = 96;
struct CachedRegistry {
  std::string head;
  uint64_t size = 0;
  std::shared_ptr<const Registry> registry;
};
std::mutex g_registryMutex;
std::map<std::string, CachedRegistry> g_registries;

json ParseObject(const fs::path &file, std::string &content) {
  json value = json::parse(content, nullptr, /*allow_exceptions=*/false);
  // The text may hold private keys and PIN hashes.
  OPENSSL_cleanse(content.data(), content.size());
  if (value.is_discarded()) Fail(file, "damaged: not valid JSON");
  if (!value.is_object()) Fail(file, "damaged: not a JSON object");
  return value;
}

bool ValidKeyId(const std::string &id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
  });
}

std::string NewKeyId(Family family, const json &keys) {
  for (;;) {
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw BayError("key bay: no random bytes");
    char id[16];
    snprintf(id, sizeof id, "%c-%02x%02x%02x%02x", std::tolower(FamilyName(family)[0]), bytes[0],
             bytes[1], bytes[2], bytes[3]);
    if (!keys.contains(id)) return id;
  }
}

void CheckSlot(int slot) {
  if (slot < 1 || slot > kBaySlots)
    throw BayError("key bay: slot " + std::to_string(slot) + " does not exist (USB1 to USB8)");
}

std::string CheckedReaderMode(const std::string &origin, const std::string &mode) {
  if (mode == "virtual" || mode == "pcsc") return mode;
  throw BayError(origin + ": unknown reader mode \"" + mode + "\" (virtual or pcsc)");
}

}  // namespace

const char *FamilyName(Family family) {
  switch (family) {
    case Family::M:
      return "M";
    case Family::S:
      return "S";
    case Family::Z:
      return "Z";
    case Family::H:
      return "H";
  }
  return "?";
}

std::optional<Family> ParseFamily(std::string_view name) {
  if (name.size() != 1) return std::nullopt;
  switch (std::toupper(static_cast<unsigned char>(name[0]))) {
    case 'M':
      return Family::M;
    case 'S':
      return Family::S;
    case 'Z':
      return Family::Z;
    case 'H':
      return Family::H;
    default:
      return std::nullopt;
  }
}

json DefaultKeyState(Family family) {
  if (family == Family::M) return DefaultMCardState();
  return DefaultTokenState(family);
}

struct Bay::Impl {
  fs::path dir;
  std::unique_ptr<qplat::FileLock> lock;
  int depth = 0;

  fs::path BayFile() const { return dir / kBayFile; }
  fs::path KeysDir() const { return dir / kKeysDir; }

  static json ParseRegistry(const fs::path &file, std::string &content) {
    json bay = ParseObject(file, content);
    if (bay.value("format", "") != kBayFormat || !bay.contains("version"))
      Fail(file, "damaged: not a key bay file");
    if (bay["version"] != kBayVersion) Fail(file, "written by an unknown version of the simulator");
    const json &keys = bay["keys"];
    if (!keys.is_object() || !bay["insertions"].is_number_unsigned() ||
        !bay["readerMode"].is_string() ||
        (bay.contains("generation") && !bay["generation"].is_number_unsigned()))
      Fail(file, "damaged: missing or malformed fields");
    std::set<int> taken;
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      const json &key = it.value();
      // contains() first: operator[] of a const json must not meet a
      // missing field.
      const bool wellFormed =
          ValidKeyId(it.key()) && key.is_object() && key.contains("family") &&
          key.contains("slot") && key.contains("insertion") && key["family"].is_string() &&
          ParseFamily(key["family"].get<std::string>()) && key["slot"].is_number_integer() &&
          key["insertion"].is_number_unsigned();
      if (!wellFormed) Fail(file, "damaged: malformed entry for key \"" + it.key() + "\"");
      const int slot = key["slot"].get<int>();
      if (slot < 0 || slot > kBaySlots || (slot != 0 && !taken.insert(slot).second))
        Fail(file, "damaged: bad or doubly used slot for key \"" + it.key() + "\"");
    }
    return bay;
  }

  // The registry, checked: a file that does not hold together is damaged,
  // not half-used. Read once per call at most, and parsed again only when
  // it changed (see CachedRegistry). Callers hold the lock.
  std::shared_ptr<const Registry> CurrentRegistry() {
    const fs::path file = BayFile();
    constexpr const char *kMissing = "missing (the bay was not set up, or the file was removed)";
    const std::optional<qplat::FileHead> seen =
        Io([&] { return qplat::ReadFileHead(file, kRegistryHead); });
    if (!seen) Fail(file, kMissing);
    const std::string key = qplat::PathText(dir);
    {
      std::lock_guard<std::mutex> guard(g_registryMutex);
      const auto it = g_registries.find(key);
      if (it != g_registries.end() && it->second.size == seen->size &&
          it->second.head == seen->head)
        return it->second.registry;
    }
    // What is kept is what this read found, whatever the look above saw.
    std::optional<std::string> read = ReadFile(file);
    if (!read) Fail(file, kMissing);
    std::string &content = *read;
    CachedRegistry entry;
    entry.head = content.substr(0, kRegistryHead);
    entry.size = content.size();
    auto registry = std::make_shared<Registry>();
    registry->bay = ParseRegistry(file, content);
    for (auto it = registry->bay["keys"].begin(); it != registry->bay["keys"].end(); ++it) {
      if (it.value()["slot"].get<int>() != 0)
        registry->plugged.push_back(KeyOf(it.key(), it.value()));
    }
    std::sort(registry->plugged.begin(), registry->plugged.end(),
              [](const PluggedKey &a, const PluggedKey &b) { return a.slot < b.slot; });
    // Kept only when the first bytes hold the generation, so that no write
    // through a Bay can leave them as they were.
    const json &generation = registry->bay["generation"];
    if (generation.is_number_unsigned() &&
        entry.head.find("\"generation\": " + std::to_string(generation.get<uint64_t>())) !=
            std::string::npos) {
      entry.registry = registry;
      std::lock_guard<std::mutex> guard(g_registryMutex);
      g_registries[key] = std::move(entry);
    }
    return registry;
  }

  // A copy to change and save.
  json LoadRegistry() { return CurrentRegistry()->bay; }

  // Raises the generation: readers that kept the registry read it again.
  void SaveRegistry(json bay) {
    const json &old = bay["generation"];
    bay["generation"] = (old.is_number_unsigned() ? old.get<uint64_t>() : 0) + 1;
    WriteFileAtomic(BayFile(), bay.dump(2) + "\n");
  }

  static PluggedKey KeyOf(const std::string &id, const json &entry) {
    return PluggedKey{*ParseFamily(entry["family"].get<std::string>()), entry["slot"].get<int>(),
                      id, entry["insertion"].get<uint64_t>()};
  }

  // Adds a new key of the family in the slot to the registry and stores its
  // state. The registry is saved by the caller, after the state file
  // exists: a key in bay.json always has its file.
  PluggedKey AddKey(json &bay, Family family, int slot) {
    const std::string id = NewKeyId(family, bay["keys"]);
    json state = DefaultKeyState(family);
    WriteFileAtomic(KeysDir() / (id + ".json"), state.dump(2) + "\n");
    const uint64_t insertion = bay["insertions"].get<uint64_t>() + 1;
    bay["insertions"] = insertion;
    bay["keys"][id] = {{"family", FamilyName(family)}, {"slot", slot}, {"insertion", insertion}};
    return PluggedKey{family, slot, id, insertion};
  }

  json FirstUseRegistry() {
    json bay = {{"format", kBayFormat},
                {"version", kBayVersion},
                {"readerMode", "virtual"},
                {"insertions", 0u},
                {"keys", json::object()}};
    AddKey(bay, Family::M, 1);
    return bay;
  }

  void Create() {
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
      // The bay holds private keys: its own directory is the owner's only.
      if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
      if (ec) Fail(dir.parent_path(), "cannot create: " + ec.message());
      Io([&] { qplat::MakePrivateDirectory(dir); });
    }
    if (!fs::is_directory(dir, ec)) Fail(dir, "not a directory");
    const fs::path keys = KeysDir();
    // A bay in use has it: no failing mkdir at every opening.
    if (fs::is_directory(keys, ec)) return;
    Io([&] { qplat::MakePrivateDirectory(keys); });
  }
};

fs::path Bay::DefaultDir() {
  // Absolute, so that a program that changes its working directory while a
  // key is bound keeps talking to the same bay.
  if (const std::optional<std::string> home = qplat::Environment("QELT_SIM_HOME")) {
    const fs::path given = qplat::PathFromText(*home);
    std::error_code ec;
    const fs::path dir = fs::absolute(given, ec);
    return ec ? given : dir;
  }
  return Io([] { return qplat::UserDataHome(); }) / "qelt-sim";
}

Bay::Bay(fs::path dir) : Bay(std::move(dir), false) {}

Bay Bay::ForReset(fs::path dir) { return Bay(std::move(dir), true); }

bool Bay::Exists(const fs::path &dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / kBayFile, ec);
}

Bay::Bay(fs::path dir, bool forReset) : impl_(std::make_unique<Impl>()) {
  impl_->dir = std::move(dir);
  impl_->Create();
  // A bay in use needs nothing of its own opening: the caller's own calls
  // take the lock.
  std::error_code exists;
  if (fs::exists(impl_->BayFile(), exists)) return;
  Lock lock = Locked();
  if (fs::exists(impl_->BayFile())) return;
  // No registry: a fresh bay, unless keys are there already, which means the
  // registry was lost; recreating it would hide those keys.
  std::error_code ec;
  if (!fs::is_empty(impl_->KeysDir(), ec) || ec) {
    if (forReset) return;
    Fail(impl_->BayFile(), "missing, but the bay holds key files; not starting afresh");
  }
  impl_->SaveRegistry(impl_->FirstUseRegistry());
}

Bay::~Bay() = default;
Bay::Bay(Bay &&) noexcept = default;
Bay &Bay::operator=(Bay &&other) noexcept {
  if (this != &other) {
    impl_ = std::move(other.impl_);
  }
  return *this;
}

const fs::path &Bay::dir() const { return impl_->dir; }

Bay::Lock::Lock(Bay *bay) : bay_(bay) {
  Impl &impl = *bay_->impl_;
  if (impl.depth++ > 0) return;
  // A lock file handle per outermost lock, never one kept open: a child
  // forked while it is unlocked must not share the parent's open file.
  try {
    impl.lock = std::make_unique<qplat::FileLock>(impl.dir / kLockFile);
  } catch (const qplat::FileError &e) {
    --impl.depth;
    throw BayError(e.what());
  }
}

Bay::Lock::Lock(Lock &&other) noexcept : bay_(std::exchange(other.bay_, nullptr)) {}

Bay::Lock::~Lock() {
  if (bay_ == nullptr || !bay_->impl_) return;
  Impl &impl = *bay_->impl_;
  if (--impl.depth > 0) return;
  impl.lock.reset();
}

Bay::Lock Bay::Locked() { return Lock(this); }

std::vector<PluggedKey> Bay::Plugged() {
  Lock lock = Locked();
  return impl_->CurrentRegistry()->plugged;
}

std::vector<PluggedKey> Bay::Unplugged() {
  Lock lock = Locked();
  const std::shared_ptr<const Registry> registry = impl_->CurrentRegistry();
  const json &bay = registry->bay;
  std::vector<PluggedKey> keys;
  for (auto it = bay["keys"].begin(); it != bay["keys"].end(); ++it) {
    if (it.value()["slot"].get<int>() == 0) keys.push_back(Impl::KeyOf(it.key(), it.value()));
  }
  return keys;
}

std::optional<PluggedKey> Bay::At(int slot) {
  CheckSlot(slot);
  for (PluggedKey &key : Plugged()) {
    if (key.slot == slot) return std::move(key);
  }
  return std::nullopt;
}

PluggedKey Bay::Plug(Family family, int slot) {
  CheckSlot(slot);
  Lock lock = Locked();
  json bay = impl_->LoadRegistry();
  if (At(slot)) throw BayError("key bay: USB" + std::to_string(slot) + " already holds a key");
  PluggedKey key = impl_->AddKey(bay, family, slot);
  impl_->SaveRegistry(bay);
  return key;
}

PluggedKey Bay::Replug(const std::string &id, int slot) {
  CheckSlot(slot);
  Lock lock = Locked();
  json bay = impl_->LoadRegistry();
  if (!bay["keys"].contains(id)) throw BayError("key bay: no key \"" + id + "\"");
  json &entry = bay["keys"][id];
  if (entry["slot"].get<int>() != 0)
    throw BayError("key bay: key \"" + id + "\" is plugged into USB" +
                   std::to_string(entry["slot"].get<int>()));
  if (At(slot)) throw BayError("key bay: USB" + std::to_string(slot) + " already holds a key");
  // The key's state must still be readable before it counts as plugged.
  json state = LoadKey(id);
  (void)state;
  const uint64_t insertion = bay["insertions"].get<uint64_t>() + 1;
  bay["insertions"] = insertion;
  entry["slot"] = slot;
  entry["insertion"] = insertion;
  impl_->SaveRegistry(bay);
  return Impl::KeyOf(id, entry);
}

void Bay::Unplug(int slot) {
  CheckSlot(slot);
  Lock lock = Locked();
  json bay = impl_->LoadRegistry();
  for (auto it = bay["keys"].begin(); it != bay["keys"].end(); ++it) {
    if (it.value()["slot"].get<int>() == slot) {
      it.value()["slot"] = 0;
      impl_->SaveRegistry(bay);
      return;
    }
  }
  throw BayError("key bay: USB" + std::to_string(slot) + " holds no key");
}

void Bay::Reset() {
  Lock lock = Locked();
  // The new registry goes in first: from then on the old key files are
  // unreferenced, so a crash part-way leaves a sound bay.
  std::error_code ec;
  std::vector<fs::path> old;
  for (const fs::directory_entry &entry : fs::directory_iterator(impl_->KeysDir(), ec))
    old.push_back(entry.path());
  if (ec) Fail(impl_->KeysDir(), "cannot list: " + ec.message());
  json bay = impl_->FirstUseRegistry();
  impl_->SaveRegistry(bay);
  const std::string keep = bay["keys"].begin().key() + ".json";
  for (const fs::path &file : old) {
    if (file.filename() == keep) continue;
    std::error_code removed;
    fs::remove(file, removed);
    if (removed) Fail(file, "cannot remove: " + removed.message());
  }
  FsyncDir(impl_->KeysDir());
}

fs::path Bay::KeyFile(const std::string &id) const {
  if (!ValidKeyId(id)) throw BayError("key bay: invalid key id \"" + id + "\"");
  return impl_->KeysDir() / (id + ".json");
}

json Bay::LoadKey(const std::string &id) {
  const fs::path file = KeyFile(id);
  Lock lock = Locked();
  std::optional<std::string> content = ReadFile(file);
  if (!content) Fail(file, "missing: the key's state is gone");
  return ParseObject(file, *content);
}

void Bay::SaveKey(const std::string &id, const json &state) {
  const fs::path file = KeyFile(id);
  if (!state.is_object()) Fail(file, "refusing to store a key state that is not a JSON object");
  Lock lock = Locked();
  std::string text = state.dump(2) + "\n";
  try {
    WriteFileAtomic(file, text);
  } catch (...) {
    OPENSSL_cleanse(text.data(), text.size());
    throw;
  }
  OPENSSL_cleanse(text.data(), text.size());
}

std::string Bay::ReaderMode() {
  if (const std::optional<std::string> mode = qplat::Environment("QELT_READER"))
    return CheckedReaderMode("QELT_READER", *mode);
  Lock lock = Locked();
  const std::shared_ptr<const Registry> registry = impl_->CurrentRegistry();
  return CheckedReaderMode(qplat::PathText(impl_->BayFile()),
                           registry->bay["readerMode"].get<std::string>());
}

void Bay::SetReaderMode(const std::string &mode) {
  CheckedReaderMode("reader mode", mode);
  Lock lock = Locked();
  json bay = impl_->LoadRegistry();
  bay["readerMode"] = mode;
  impl_->SaveRegistry(bay);
}

}  // namespace qsim
