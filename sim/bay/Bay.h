// The key bay: eight simulated USB slots, which keys sit in them, and every
// key's stored state, all in one directory shared by every process.
//
// Layout of the directory:
//   lock            the lock file (whole-file record locks: fcntl, LockFileEx); readers
//                   hold it shared, every write exclusive
//   bay.json        slots, the keys in them, settings: what every call reads
//   unplugged.json  the keys known to the bay but in no slot
//   keys/<id>.json  one key's state, as its family's code saves it
//
// Every file is replaced atomically (temporary file, flush, replacing move, flush of
// the directory). A file that cannot be read or parsed is a BayError naming
// it: the bay never resets itself and never drops a key silently.
#ifndef QSIM_BAY_H
#define QSIM_BAY_H

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BackendCodes.h"

namespace qsim {

enum class Family { M, S, Z, H };

const char *FamilyName(Family family);                     // "M", "S", "Z", "H"
std::optional<Family> ParseFamily(std::string_view name);  // either case

constexpr int kBaySlots = qelt::SLOT_COUNT;

struct PluggedKey {
  Family family = Family::M;
  int slot = 0;    // 1..8
  std::string id;  // stable for the key's life, also while unplugged
  // Grows every time any key goes into any slot: a connection made to a key
  // that was pulled and put back sees a different value.
  uint64_t insertion = 0;
};

// Any failure to read, parse, lock or write bay files; what() names the file
// and the cause.
class BayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bay's lock stayed held by another program past the wait; what() says
// the bay is busy and names the holder where it can.
class BayBusy : public BayError {
 public:
  using BayError::BayError;
};

// The bay or one of its files is another user's, or writable by others: a
// reset, which would refuse it too, does not mend it; fix() is the shell
// command that does, and what() ends with it.
class BayAccessError : public BayError {
 public:
  BayAccessError(const std::string &problem, std::string fix)
      : BayError(problem + "; to fix it: " + fix), fix_(std::move(fix)) {}
  const std::string &fix() const { return fix_; }

 private:
  std::string fix_;
};

// One Bay object serves one thread at a time; threads and processes that
// share a bay each use their own object.
class Bay {
 public:
  // $QELT_SIM_HOME, else $XDG_DATA_HOME/qelt-sim, else ~/.local/share/qelt-sim.
  static std::filesystem::path DefaultDir();

  // Opens the bay in dir; on first use creates it with one family-M key in
  // USB1 (see docs/simulator.md for its PINs and container name).
  explicit Bay(std::filesystem::path dir = DefaultDir());
  // Opens the bay even when its registry was lost beside remaining key
  // files, which the constructor refuses: for Reset, which forgets them all.
  static Bay ForReset(std::filesystem::path dir = DefaultDir());
  // Whether dir holds a bay (its registry), without creating one: a bound
  // key whose bay is gone was pulled, and the bay must not be made afresh.
  static bool Exists(const std::filesystem::path &dir);
  // Why the bay in dir cannot be read now, asked once without waiting: the
  // BayBusy text while another program holds it for writing, else nullopt.
  static std::optional<std::string> Busy(const std::filesystem::path &dir = DefaultDir());
  ~Bay();
  Bay(Bay &&) noexcept;
  Bay &operator=(Bay &&) noexcept;
  Bay(const Bay &) = delete;
  Bay &operator=(const Bay &) = delete;

  const std::filesystem::path &dir() const;

  // A lock of the whole bay for the scope of the object: shared (ReadLocked)
  // for reading, so that any number of readers run at once, or exclusive
  // (Locked) where anything is written. Re-entrant per Bay object (a read
  // lock inside an exclusive one included; an exclusive one inside a read
  // lock is a BayError); two Bay objects (in one process or two) exclude
  // each other as their kinds do. Every method below takes the kind it
  // needs for its own duration, so a caller needs one only to make several
  // calls one step.
  class Lock {
   public:
    Lock(Lock &&other) noexcept;
    Lock &operator=(Lock &&) = delete;
    Lock(const Lock &) = delete;
    ~Lock();

   private:
    friend class Bay;
    Lock(Bay *bay, bool shared);
    Bay *bay_;
  };
  Lock Locked();
  Lock ReadLocked();

  // What is plugged now, in slot order (re-read from disk every call).
  std::vector<PluggedKey> Plugged();
  std::optional<PluggedKey> At(int slot);

  // A new key with its family's fresh default state. BayError when the slot
  // is taken or out of 1..8.
  PluggedKey Plug(Family family, int slot);
  // Puts an unplugged key back, its state as it was left.
  PluggedKey Replug(const std::string &id, int slot);
  // Takes the key out of the slot; its state stays in the bay, so Replug
  // can put it back. BayError when the slot is empty.
  void Unplug(int slot);
  // Keys known to the bay but in no slot.
  std::vector<PluggedKey> Unplugged();
  // Back to the first-use default: every key forgotten, one new family-M
  // key in USB1.
  void Reset();

  // A key's state; BayError when its file is missing or damaged.
  nlohmann::json LoadKey(const std::string &id);
  // The same, unless the file holds, byte for byte (by its SHA-256, kept in
  // digest), the text of the last load through this digest: then nullopt,
  // and the caller's parse of that text still stands.
  using Digest = std::array<unsigned char, 32>;
  std::optional<nlohmann::json> LoadKeyIfChanged(const std::string &id, Digest &digest);
  // Replaces a key's state atomically.
  void SaveKey(const std::string &id, const nlohmann::json &state);
  // The file holding a key's state (for messages).
  std::filesystem::path KeyFile(const std::string &id) const;

  // "virtual" (default) or "pcsc": $QELT_READER, else the bay's setting.
  std::string ReaderMode();
  void SetReaderMode(const std::string &mode);

 private:
  struct Impl;
  Bay(std::filesystem::path dir, bool forReset);
  std::unique_ptr<Impl> impl_;
};

// A fresh key of the family, as Plug stores it.
nlohmann::json DefaultKeyState(Family family);

}  // namespace qsim

#endif
