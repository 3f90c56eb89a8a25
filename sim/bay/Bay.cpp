#include "Bay.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "BayFiles.h"
#include "CardState.h"
#include "PlatformFiles.h"
#include "TokenState.h"

namespace qsim {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char *kBayFile = "bay.json";
constexpr const char *kShelfFile = "unplugged.json";
constexpr const char *kShelfFormat = "qsim-unplugged";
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
  Io([&] { bay_files::SyncDirectory(dir); });
}

// nullopt when the file does not exist; BayError when it cannot be read or
// is no regular file of a state file's size.
std::optional<std::string> ReadFile(const fs::path &file) {
  return Io([&] { return bay_files::ReadStateFile(file); });
}

// Deeper than any state the simulator writes (three or four levels), far
// short of what a recursive walk of the parsed value could not survive.
constexpr int kMaxNesting = 32;

bool NestedTooDeep(const std::string &text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The registry as parsed, with what every call asks of it.
struct Registry {
  json bay;
  std::vector<PluggedKey> plugged;  // in slot order
};

// Parsed registries of this process, one per bay directory. An entry serves
// only while bay.json holds, byte for byte, the text it was parsed from (by
// its SHA-256): any change by any process, through a Bay or by hand, is
// read afresh, whatever it keeps of the file's length, first bytes or times.
struct CachedRegistry {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  std::shared_ptr<const Registry> registry;
};
std::mutex g_registryMutex;
std::map<std::string, CachedRegistry> g_registries;

// SHA-256 fetched once: the one-shot SHA256() looks the algorithm up at
// every call, which costs more than hashing a registry. Freed when the
// library goes, before OpenSSL's own clean-up (registered earlier).
struct Sha256Method {
  EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  ~Sha256Method() { EVP_MD_free(md); }
};

std::array<unsigned char, SHA256_DIGEST_LENGTH> DigestOf(const std::string &text) {
  static const Sha256Method sha256;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  unsigned int length = 0;
  if (sha256.md == nullptr ||
      EVP_Digest(text.data(), text.size(), digest.data(), &length, sha256.md, nullptr) != 1 ||
      length != digest.size())
    throw BayError("key bay: SHA-256 failed");
  return digest;
}

// What a writer of ours never writes, which a lenient parse would accept:
// a byte-order mark (skipped), a NUL byte (taken as the end of the text),
// a name twice in one object (the last one winning). A file holding one was
// made by hand or damaged; its reading must not depend on which copy counts.
std::string Unwritten(const std::string &content) {
  if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) return "begins with a byte-order mark";
  if (content.find('\0') != std::string::npos) return "holds a NUL byte";
  return "";
}

// A key's state as stored: as dump(2) writes it, into a string allocated
// once at its full size, since a string grown while written would leave its
// text in every block it outgrew. The caller wipes the text.
std::string StateText(const json &state) {
  struct Counter : nlohmann::detail::output_adapter_protocol<char> {
    size_t size = 0;
    void write_character(char) override { ++size; }
    void write_characters(const char *, size_t length) override { size += length; }
  };
  const auto counter = std::make_shared<Counter>();
  nlohmann::detail::serializer<json>(counter, ' ').dump(state, true, false, 2);
  std::string text;
  text.reserve(counter->size + 1);
  nlohmann::detail::serializer<json>(nlohmann::detail::output_adapter<char>(text), ' ')
      .dump(state, true, false, 2);
  text.push_back('\n');
  return text;
}

json ParseObject(const fs::path &file, std::string &content) {
  std::string refused = NestedTooDeep(content)
                            ? "nested deeper than " + std::to_string(kMaxNesting) + " levels"
                            : Unwritten(content);
  if (!refused.empty()) {
    OPENSSL_cleanse(content.data(), content.size());
    Fail(file, "damaged: " + refused);
  }
  // The names seen in each open object, innermost last.
  std::vector<std::set<std::string>> names;
  std::string duplicate;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json &parsed) {
    if (event == json::parse_event_t::object_start) {
      names.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!names.empty()) names.pop_back();
    } else if (event == json::parse_event_t::key && !names.empty() && duplicate.empty() &&
               !names.back().insert(parsed.get<std::string>()).second) {
      duplicate = parsed.get<std::string>();
    }
    return true;
  };
  json value = json::parse(content, watch, /*allow_exceptions=*/false);
  // The text may hold private keys and PIN hashes.
  OPENSSL_cleanse(content.data(), content.size());
  if (value.is_discarded()) Fail(file, "damaged: not valid JSON");
  if (!value.is_object()) {
    WipeJson(value);
    Fail(file, "damaged: not a JSON object");
  }
  if (!duplicate.empty()) {
    WipeJson(value);
    Fail(file, "damaged: the name \"" + duplicate + "\" appears twice in one object");
  }
  return value;
}

bool ValidKeyId(const std::string &id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
  });
}

// The key id of a key file's name ("<id>.json"), else empty.
std::string KeyIdOfFile(const std::string &name) {
  constexpr std::string_view kSuffix = ".json";
  if (name.size() <= kSuffix.size() ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return "";
  const std::string id = name.substr(0, name.size() - kSuffix.size());
  return ValidKeyId(id) ? id : "";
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
  std::unique_ptr<bay_files::BayLock> lock;
  int depth = 0;
  // This hold marked a write as under way in the lock file.
  bool writeMarked = false;

  fs::path LockFile() const { return dir / kLockFile; }

  // Before the first change to the bay's files in an exclusive hold: the
  // mark reaches the disk first, so that whatever a crash leaves of the
  // change is looked for by the next holder, and only then.
  void BeginWrite() {
    if (!lock || lock->shared())
      Fail(LockFile(), "a write was asked for without the exclusive lock");
    if (writeMarked) return;
    lock->MarkWriteUnfinished(true);
    writeMarked = true;
  }

  // Temporary file beside the target, flushed, moved over it, the move
  // flushed: a reader sees the old content or the new, never a mixture, and
  // the new content survives a crash once this returns.
  void WriteFileAtomic(const fs::path &file, const std::string &content) {
    BeginWrite();
    Io([&] { bay_files::WriteFileAtomic(file, content); });
  }

  // Writes a key's state and wipes its text, whatever happens.
  void WriteState(const fs::path &file, const json &state) {
    std::string text = StateText(state);
    try {
      WriteFileAtomic(file, text);
    } catch (...) {
      OPENSSL_cleanse(text.data(), text.size());
      throw;
    }
    OPENSSL_cleanse(text.data(), text.size());
  }

  // The lock of the kind asked for, with the leftovers of a holder that
  // died writing removed first (which takes the exclusive lock).
  std::unique_ptr<bay_files::BayLock> Acquire(bool shared) {
    for (;;) {
      auto held = std::make_unique<bay_files::BayLock>(LockFile(), shared);
      if (!held->WriteUnfinished()) return held;
      if (!shared) {
        RemoveStrays();
        held->MarkWriteUnfinished(false);
        return held;
      }
      held.reset();
      bay_files::BayLock writer(LockFile(), false);
      if (writer.WriteUnfinished()) {
        RemoveStrays();
        writer.MarkWriteUnfinished(false);
      }
    }
  }

  fs::path BayFile() const { return dir / kBayFile; }
  fs::path ShelfFile() const { return dir / kShelfFile; }

  // The keys taken out of their slots, apart from the registry that every
  // call reads: what is plugged costs the same however many keys wait
  // beside it. Entries as the registry's, without a slot. A key in both
  // files is plugged (a move between them stopped half-way).
  json LoadShelf() {
    const fs::path file = ShelfFile();
    std::optional<std::string> content = ReadFile(file);
    if (!content) return json::object();
    json shelf = ParseObject(file, *content);
    if (shelf.value("format", "") != kShelfFormat || shelf.value("version", 0) != kBayVersion ||
        !shelf.contains("keys") || !shelf["keys"].is_object())
      Fail(file, "damaged: not a list of unplugged keys");
    json &keys = shelf["keys"];
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      const json &key = it.value();
      if (!ValidKeyId(it.key()) || !key.is_object() || !key.contains("family") ||
          !key["family"].is_string() || !ParseFamily(key["family"].get<std::string>()) ||
          !key.contains("insertion") || !key["insertion"].is_number_unsigned())
        Fail(file, "damaged: malformed entry for key \"" + it.key() + "\"");
    }
    return std::move(keys);
  }

  void SaveShelf(const json &keys) {
    const json shelf = {{"format", kShelfFormat}, {"version", kBayVersion}, {"keys", keys}};
    WriteFileAtomic(ShelfFile(), shelf.dump(2) + "\n");
  }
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
    // Counts that grow by one at each write or plug: one at the top of the
    // range was not counted up to, and the next step would wrap to zero.
    for (const char *count : {"generation", "insertions"}) {
      if (bay.contains(count) && bay[count].get<uint64_t>() == UINT64_MAX)
        Fail(file, std::string("damaged: ") + count + " " + std::to_string(UINT64_MAX) +
                       " was never counted up to");
    }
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
      // Read wide: a narrowing read would make 2^32 + 1 slot 1.
      const json &slotField = key["slot"];
      const bool inRange =
          slotField.is_number_unsigned()
              ? slotField.get<uint64_t>() <= static_cast<uint64_t>(kBaySlots)
              : slotField.get<int64_t>() >= 0 && slotField.get<int64_t>() <= kBaySlots;
      if (!inRange)
        Fail(file, "damaged: keys[\"" + it.key() + "\"].slot out of range (0 to " +
                       std::to_string(kBaySlots) + ")");
      const int slot = slotField.get<int>();
      if (slot != 0 && !taken.insert(slot).second)
        Fail(file, "damaged: keys[\"" + it.key() + "\"].slot " + std::to_string(slot) +
                       " is used by another key too");
    }
    return bay;
  }

  // The registry, checked: a file that does not hold together is damaged,
  // not half-used. Read once per call at most, and parsed again only when
  // it changed (see CachedRegistry). Callers hold the lock.
  std::shared_ptr<const Registry> CurrentRegistry() {
    const fs::path file = BayFile();
    std::optional<std::string> read = ReadFile(file);
    if (!read) Fail(file, "missing (the bay was not set up, or the file was removed)");
    std::string &content = *read;
    CachedRegistry entry;
    entry.digest = DigestOf(content);
    const std::string key = qplat::PathText(dir);
    {
      std::lock_guard<std::mutex> guard(g_registryMutex);
      const auto it = g_registries.find(key);
      if (it != g_registries.end() && it->second.digest == entry.digest) {
        OPENSSL_cleanse(content.data(), content.size());
        return it->second.registry;
      }
    }
    auto registry = std::make_shared<Registry>();
    registry->bay = ParseRegistry(file, content);
    for (auto it = registry->bay["keys"].begin(); it != registry->bay["keys"].end(); ++it) {
      if (it.value()["slot"].get<int>() != 0)
        registry->plugged.push_back(KeyOf(it.key(), it.value()));
    }
    std::sort(registry->plugged.begin(), registry->plugged.end(),
              [](const PluggedKey &a, const PluggedKey &b) { return a.slot < b.slot; });
    entry.registry = registry;
    std::lock_guard<std::mutex> guard(g_registryMutex);
    g_registries[key] = std::move(entry);
    return registry;
  }

  // The generation bay.json holds, or 0 when it holds none or cannot be
  // read: a damaged bay is what a reset mends.
  uint64_t GenerationOnFile() {
    try {
      const fs::path file = BayFile();
      std::optional<std::string> content = ReadFile(file);
      if (!content) return 0;
      const json old = ParseObject(file, *content);
      const auto it = old.find("generation");
      return it != old.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
    } catch (const BayError &) {
      return 0;
    }
  }

  // A copy to change and save.
  json LoadRegistry() { return CurrentRegistry()->bay; }

  // Raises the generation: readers that kept the registry read it again.
  // Keys without a slot move to the shelf first, so that a crash between
  // the two saves leaves them in both (plugged), never in neither; shelf
  // entries of keys plugged now leave it after.
  void SaveRegistry(json bay) {
    json &keys = bay["keys"];
    json shelf;
    bool shelfChanged = false;
    for (auto it = keys.begin(); it != keys.end();) {
      if (it.value()["slot"].get<int>() != 0) {
        ++it;
        continue;
      }
      if (!shelfChanged) shelf = LoadShelf();
      shelf[it.key()] = {{"family", it.value()["family"]}, {"insertion", it.value()["insertion"]}};
      shelfChanged = true;
      it = keys.erase(it);
    }
    if (shelfChanged) SaveShelf(shelf);
    const json &old = bay["generation"];
    bay["generation"] = (old.is_number_unsigned() ? old.get<uint64_t>() : 0) + 1;
    WriteFileAtomic(BayFile(), bay.dump(2) + "\n");
  }

  // After a replug's registry save: the key leaves the shelf.
  void TakeOffShelf(const std::string &id) {
    json shelf = LoadShelf();
    if (shelf.erase(id) != 0) SaveShelf(shelf);
  }

  static PluggedKey KeyOf(const std::string &id, const json &entry) {
    return PluggedKey{*ParseFamily(entry["family"].get<std::string>()), entry["slot"].get<int>(),
                      id, entry["insertion"].get<uint64_t>()};
  }

  // Adds a new key of the family in the slot to the registry and stores its
  // state. The registry is saved by the caller, after the state file
  // exists: a key in bay.json always has its file.
  PluggedKey AddKey(json &bay, Family family, int slot, const json &shelf) {
    std::string id;
    do {
      id = NewKeyId(family, bay["keys"]);
    } while (shelf.contains(id));
    json state = DefaultKeyState(family);
    try {
      WriteState(KeysDir() / (id + ".json"), state);
    } catch (...) {
      WipeJson(state);
      throw;
    }
    WipeJson(state);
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
    AddKey(bay, Family::M, 1, json::object());
    return bay;
  }

  // The directory named may be reached through a link; what it holds is
  // never. A bay in use is looked at once per directory: no failing mkdir
  // and no second look at every opening.
  void Create() {
    if (!bay_files::CheckOwnDirectoryIfThere(dir, /*followLink=*/true)) {
      std::error_code ec;
      // The bay holds private keys: its own directory is the owner's only.
      if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
      if (ec) Fail(dir.parent_path(), "cannot create: " + ec.message());
      Io([&] { qplat::MakePrivateDirectory(dir); });
      bay_files::CheckOwnDirectory(dir, /*followLink=*/true);
    }
    if (!bay_files::CheckOwnDirectoryIfThere(KeysDir(), /*followLink=*/false)) {
      Io([&] { qplat::MakePrivateDirectory(KeysDir()); });
      bay_files::CheckOwnDirectory(KeysDir(), /*followLink=*/false);
    }
  }

  // What a process killed half-way left behind: temporary files of an
  // interrupted save (which may hold a key's whole state) and key files no
  // registry refers to (an interrupted plug or reset). Only names the bay
  // itself makes count. It lists keys/, so it is made only when the lock
  // file says a write was left unfinished (Acquire), never at every use.
  std::vector<fs::path> Strays() {
    std::shared_ptr<const Registry> registry;
    json shelf;
    try {
      registry = CurrentRegistry();
      shelf = LoadShelf();
    } catch (const BayError &) {
      // A damaged registry is reported by the operation that needs it;
      // without it no key file can be judged unreferenced.
      registry.reset();
    }
    std::vector<fs::path> strays;
    for (const std::string &name : bay_files::ListDirectory(dir)) {
      const std::optional<std::string> target = bay_files::TargetOfTemporary(name);
      if (target == std::string(kBayFile) || target == std::string(kShelfFile))
        strays.push_back(dir / name);
    }
    for (const std::string &name : bay_files::ListDirectory(KeysDir())) {
      const std::optional<std::string> target = bay_files::TargetOfTemporary(name);
      const std::string id = KeyIdOfFile(target ? *target : name);
      if (id.empty()) continue;
      if (target || (registry && !registry->bay["keys"].contains(id) && !shelf.contains(id)))
        strays.push_back(KeysDir() / name);
    }
    return strays;
  }

  // Under the exclusive lock.
  void RemoveStrays() {
    std::set<fs::path> synced;
    for (const fs::path &file : Strays()) {
      bay_files::RemoveEntry(file);
      synced.insert(file.parent_path());
    }
    for (const fs::path &parent : synced) FsyncDir(parent);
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

std::optional<std::string> Bay::Busy(const fs::path &dir) {
  std::error_code ec;
  if (!fs::is_regular_file(dir / kLockFile, ec)) return std::nullopt;
  try {
    bay_files::BayLock probe(dir / kLockFile, true, 0);
  } catch (const BayBusy &e) {
    return std::string(e.what());
  } catch (const BayError &) {
  }
  return std::nullopt;
}

bool Bay::Exists(const fs::path &dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / kBayFile, ec);
}

Bay::Bay(fs::path dir, bool forReset) : impl_(std::make_unique<Impl>()) {
  impl_->dir = std::move(dir);
  impl_->Create();
  // A bay in use is opened without its lock: the caller's own calls take it,
  // and the first of them clears what a killed writer left.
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

Bay::Lock::Lock(Bay *bay, bool shared) : bay_(bay) {
  Impl &impl = *bay_->impl_;
  if (impl.depth > 0) {
    if (!shared && impl.lock->shared())
      Fail(impl.LockFile(), "the exclusive lock was asked for under a shared one");
    ++impl.depth;
    return;
  }
  // A lock file handle per outermost lock, never one kept open: a child
  // forked while it is unlocked must not share the parent's open file.
  impl.lock = impl.Acquire(shared);
  impl.depth = 1;
}

Bay::Lock::Lock(Lock &&other) noexcept : bay_(std::exchange(other.bay_, nullptr)) {}

Bay::Lock::~Lock() {
  if (bay_ == nullptr || !bay_->impl_) return;
  Impl &impl = *bay_->impl_;
  if (--impl.depth > 0) return;
  // A hold that ends by an exception leaves the mark: the next holder looks
  // for what the failed write may have left.
  if (impl.writeMarked && std::uncaught_exceptions() == 0) {
    try {
      impl.lock->MarkWriteUnfinished(false);
    } catch (const BayError &) {
    }
  }
  impl.writeMarked = false;
  impl.lock.reset();
}

Bay::Lock Bay::Locked() { return Lock(this, false); }

Bay::Lock Bay::ReadLocked() { return Lock(this, true); }

std::vector<PluggedKey> Bay::Plugged() {
  Lock lock = ReadLocked();
  return impl_->CurrentRegistry()->plugged;
}

std::vector<PluggedKey> Bay::Unplugged() {
  Lock lock = ReadLocked();
  const std::shared_ptr<const Registry> registry = impl_->CurrentRegistry();
  const json &bay = registry->bay;
  std::vector<PluggedKey> keys;
  for (auto it = bay["keys"].begin(); it != bay["keys"].end(); ++it) {
    if (it.value()["slot"].get<int>() == 0) keys.push_back(Impl::KeyOf(it.key(), it.value()));
  }
  const json shelf = impl_->LoadShelf();
  for (auto it = shelf.begin(); it != shelf.end(); ++it) {
    if (bay["keys"].contains(it.key())) continue;
    json entry = it.value();
    entry["slot"] = 0;
    keys.push_back(Impl::KeyOf(it.key(), entry));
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
  PluggedKey key = impl_->AddKey(bay, family, slot, impl_->LoadShelf());
  impl_->SaveRegistry(bay);
  return key;
}

PluggedKey Bay::Replug(const std::string &id, int slot) {
  CheckSlot(slot);
  Lock lock = Locked();
  json bay = impl_->LoadRegistry();
  if (!bay["keys"].contains(id)) {
    const json shelf = impl_->LoadShelf();
    if (!shelf.contains(id)) throw BayError("key bay: no key \"" + id + "\"");
    bay["keys"][id] = shelf[id];
    bay["keys"][id]["slot"] = 0;
  }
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
  const PluggedKey key = Impl::KeyOf(id, entry);
  impl_->SaveRegistry(bay);
  impl_->TakeOffShelf(id);
  return key;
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
  // Only the bay's own names go: whatever else was put in keys/ stays.
  std::vector<std::string> old;
  for (const std::string &name : bay_files::ListDirectory(impl_->KeysDir())) {
    const std::optional<std::string> target = bay_files::TargetOfTemporary(name);
    if (!KeyIdOfFile(target ? *target : name).empty()) old.push_back(name);
  }
  impl_->BeginWrite();
  // The shelf goes first: a crash before the registry's save leaves the
  // plugged keys, each with its file, and the others' files as leftovers.
  if (fs::exists(impl_->ShelfFile())) impl_->SaveShelf(json::object());
  json bay = impl_->FirstUseRegistry();
  // Counting on from the old registry's generation: the count a reader
  // may compare never goes back.
  bay["generation"] = impl_->GenerationOnFile();
  impl_->SaveRegistry(bay);
  const std::string keep = bay["keys"].begin().key() + ".json";
  for (const std::string &name : old) {
    if (name != keep) bay_files::RemoveEntry(impl_->KeysDir() / name);
  }
  FsyncDir(impl_->KeysDir());
}

fs::path Bay::KeyFile(const std::string &id) const {
  if (!ValidKeyId(id)) throw BayError("key bay: invalid key id \"" + id + "\"");
  return impl_->KeysDir() / (id + ".json");
}

json Bay::LoadKey(const std::string &id) {
  const fs::path file = KeyFile(id);
  Lock lock = ReadLocked();
  std::optional<std::string> content = ReadFile(file);
  if (!content) Fail(file, "missing: the key's state is gone");
  return ParseObject(file, *content);
}

std::optional<json> Bay::LoadKeyIfChanged(const std::string &id, Digest &digest) {
  static_assert(sizeof(Digest) == SHA256_DIGEST_LENGTH);
  const fs::path file = KeyFile(id);
  Lock lock = ReadLocked();
  std::optional<std::string> content = ReadFile(file);
  if (!content) Fail(file, "missing: the key's state is gone");
  const Digest now = DigestOf(*content);
  if (now == digest) {
    OPENSSL_cleanse(content->data(), content->size());
    return std::nullopt;
  }
  digest = Digest{};
  json state = ParseObject(file, *content);
  digest = now;
  return state;
}

void Bay::SaveKey(const std::string &id, const json &state) {
  const fs::path file = KeyFile(id);
  if (!state.is_object()) Fail(file, "refusing to store a key state that is not a JSON object");
  Lock lock = Locked();
  impl_->WriteState(file, state);
}

std::string Bay::ReaderMode() {
  if (const std::optional<std::string> mode = qplat::Environment("QELT_READER"))
    return CheckedReaderMode("QELT_READER", *mode);
  Lock lock = ReadLocked();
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
