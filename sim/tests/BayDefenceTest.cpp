// The key bay against a hostile or careless neighbour and a killed
// process: directories another user controls, links, FIFOs and devices in
// a file's place, files too large or too deep, leftovers of an interrupted
// write, a lock nobody releases, and the order in which a save reaches the
// disk.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "Bay.h"
#include "BayFiles.h"
#include "FileSeam.h"
#include "SimTestSupport.h"
#include "TokenState.h"

namespace qsim {
namespace {

namespace fs = std::filesystem;
using qsim_test::FileCall;
using qsim_test::FileSeam;
using qsim_test::ReadText;
using qsim_test::TempDir;
using qsim_test::WriteText;

class BayDefence : public ::testing::Test {
 protected:
  fs::path BayDir() const { return temp_.path() / "bay"; }
  fs::path Keys() const { return BayDir() / "keys"; }
  std::string FirstKey() { return Bay(BayDir()).Plugged().at(0).id; }

  // The BayError message of opening the bay and listing its slots; empty
  // when that worked.
  std::string OpenError() {
    try {
      Bay(BayDir()).Plugged();
    } catch (const BayError &e) {
      return e.what();
    }
    return "";
  }
  TempDir temp_;
};

bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST_F(BayDefence, ADirectoryAnotherUserControlsIsRefusedByName) {
  struct Case {
    const char *what;
    std::function<void(const fs::path &bay, const fs::path &keys)> spoil;
    const char *dir;  // "bay" or "keys"
    const char *reason;
  };
  const fs::path elsewhere = temp_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  const std::vector<Case> cases = {
      {"bay writable by all", [](const fs::path &b, const fs::path &) { chmod(b.c_str(), 0777); },
       "bay", "writable by other users"},
      {"bay writable by the group",
       [](const fs::path &b, const fs::path &) { chmod(b.c_str(), 0770); }, "bay",
       "writable by other users"},
      {"keys writable by all", [](const fs::path &, const fs::path &k) { chmod(k.c_str(), 0777); },
       "keys", "writable by other users"},
      {"keys a link to another directory",
       [&](const fs::path &, const fs::path &k) {
         fs::remove_all(k);
         fs::create_directory_symlink(elsewhere, k);
       },
       "keys", "symbolic link"},
      {"bay owned by another user",
       [](const fs::path &b, const fs::path &) {
         if (chown(b.c_str(), 65534, 65534) != 0) perror("chown");
       },
       "bay", "owned by another user"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "bay owned by another user" && geteuid() != 0) continue;
    fs::remove_all(BayDir());
    Bay(BayDir()).Plug(Family::S, 2);
    c.spoil(BayDir(), Keys());
    const std::string message = OpenError();
    EXPECT_TRUE(Contains(message, c.reason)) << message;
    const fs::path named = std::string(c.dir) == "bay" ? BayDir() : Keys();
    EXPECT_TRUE(Contains(message, named.string() + ":")) << message;
    EXPECT_THROW(Bay::ForReset(BayDir()).Reset(), BayError);
    chmod(BayDir().c_str(), 0700);
    if (chown(BayDir().c_str(), geteuid(), getegid()) != 0) perror("chown");
  }
  fs::remove_all(BayDir());
}

// In a bay folder others may read, a key file made writable by all let
// another user give a blocked PIN its tries back.
TEST_F(BayDefence, AFileAnotherUserOwnsOrMayWriteIsRefusedByName) {
  Bay{BayDir()};
  const std::string id = FirstKey();
  const fs::path keyFile = Keys() / (id + ".json");
  const fs::path registry = BayDir() / "bay.json";
  const fs::path lock = BayDir() / "lock";
  struct Case {
    fs::path file;
    mode_t mode;
    uid_t owner;  // 0: the user's own
    const char *reason;
  };
  const std::vector<Case> cases = {
      {keyFile, 0666, 0, "writable by other users (mode 0666)"},
      {keyFile, 0620, 0, "writable by other users (mode 0620)"},
      {keyFile, 0602, 0, "writable by other users (mode 0602)"},
      {keyFile, 0600, 65534, "owned by another user (uid 65534)"},
      {registry, 0666, 0, "writable by other users"},
      {registry, 0600, 65534, "owned by another user"},
      {lock, 0622, 0, "writable by other users"},
      {lock, 0600, 65534, "owned by another user"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file.string() + " " + c.reason);
    if (c.owner != 0 && geteuid() != 0) continue;
    ASSERT_EQ(chmod(c.file.c_str(), c.mode), 0);
    if (c.owner != 0) {
      ASSERT_EQ(chown(c.file.c_str(), c.owner, c.owner), 0);
    }
    std::string message;
    try {
      Bay bay(BayDir());
      bay.Plugged();
      bay.LoadKey(id);
    } catch (const BayError &e) {
      message = e.what();
    }
    EXPECT_TRUE(Contains(message, c.file.string() + ": " + c.reason)) << message;
    ASSERT_EQ(chown(c.file.c_str(), geteuid(), getegid()), 0);
    ASSERT_EQ(chmod(c.file.c_str(), 0600), 0);
  }
  EXPECT_EQ(OpenError(), "");
  // What the bay itself writes is the owner's alone, whatever the umask.
  const mode_t before = umask(0);
  Bay(BayDir()).SaveKey(id, Bay(BayDir()).LoadKey(id));
  Bay(BayDir()).SetReaderMode("virtual");
  umask(before);
  for (const fs::path &file : {keyFile, registry}) {
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
  }
}

TEST_F(BayDefence, LinksFifosAndDevicesInAFilesPlaceAreRefusedWithoutBlocking) {
  Bay{BayDir()};
  const std::string id = FirstKey();
  const fs::path keyFile = Keys() / (id + ".json");
  const fs::path target = temp_.path() / "planted";
  struct Case {
    const char *what;
    fs::path file;
    std::function<void()> plant;
    const char *reason;
  };
  const std::vector<Case> cases = {
      {"lock a link", BayDir() / "lock",
       [&] {
         fs::remove(BayDir() / "lock");
         fs::create_symlink(target, BayDir() / "lock");
       },
       "symbolic link"},
      {"lock a FIFO", BayDir() / "lock",
       [&] {
         fs::remove(BayDir() / "lock");
         ASSERT_EQ(mkfifo((BayDir() / "lock").c_str(), 0600), 0);
       },
       "not a regular file"},
      {"lock a directory", BayDir() / "lock",
       [&] {
         fs::remove(BayDir() / "lock");
         fs::create_directory(BayDir() / "lock");
       },
       "Is a directory"},
      {"key file a link to a copy", keyFile,
       [&] {
         fs::copy_file(keyFile, target);
         fs::remove(keyFile);
         fs::create_symlink(target, keyFile);
       },
       "symbolic link"},
      {"key file a FIFO", keyFile,
       [&] {
         fs::remove(keyFile);
         ASSERT_EQ(mkfifo(keyFile.c_str(), 0600), 0);
       },
       "a FIFO"},
      {"registry a link to /dev/zero", BayDir() / "bay.json",
       [&] {
         fs::remove(BayDir() / "bay.json");
         fs::create_symlink("/dev/zero", BayDir() / "bay.json");
       },
       "symbolic link"},
      // The two below pass the look at the registry that decides whether
      // this process's parse of it still serves.
      {"registry a link to a copy", BayDir() / "bay.json",
       [&] {
         fs::copy_file(BayDir() / "bay.json", target);
         fs::remove(BayDir() / "bay.json");
         fs::create_symlink(target, BayDir() / "bay.json");
       },
       "symbolic link"},
      {"registry a FIFO", BayDir() / "bay.json",
       [&] {
         fs::remove(BayDir() / "bay.json");
         ASSERT_EQ(mkfifo((BayDir() / "bay.json").c_str(), 0600), 0);
       },
       "a FIFO"},
      {"registry a directory", BayDir() / "bay.json",
       [&] {
         fs::remove(BayDir() / "bay.json");
         fs::create_directory(BayDir() / "bay.json");
       },
       "a directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(BayDir());
    fs::remove_all(target);
    Bay bay(BayDir());
    const std::string key = bay.Plugged().at(0).id;
    // The same id in every round keeps keyFile right.
    fs::rename(Keys() / (key + ".json"), keyFile);
    nlohmann::json registry = nlohmann::json::parse(ReadText(BayDir() / "bay.json"));
    registry["keys"][id] = registry["keys"][key];
    registry["keys"].erase(key);
    // As a Bay writes it, so that this process keeps its parse (the child
    // inherits it) until the look at the file tells it changed.
    WriteText(BayDir() / "bay.json", registry.dump(2) + "\n");
    ASSERT_EQ(Bay(BayDir()).Plugged().at(0).id, id);
    c.plant();
    // In a child with a deadline: a blocking open would hang forever.
    const int status = qsim_test::RunChild(
        [&] {
          try {
            Bay again(BayDir());
            again.LoadKey(id);
            again.Plugged();
          } catch (const BayError &e) {
            const std::string m = e.what();
            return Contains(m, c.file.string() + ":") && Contains(m, c.reason) ? 0 : 2;
          }
          return 3;
        },
        20);
    EXPECT_EQ(qsim_test::ExitCode(status), 0);
    EXPECT_FALSE(fs::exists(target) && fs::is_empty(target)) << "a file was made at the target";
  }
}

TEST_F(BayDefence, OversizedOrDeeplyNestedFilesAreRefusedByName) {
  Bay{BayDir()};
  const std::string id = FirstKey();
  const fs::path keyFile = Keys() / (id + ".json");
  const fs::path registry = BayDir() / "bay.json";
  const std::string original = ReadText(registry);
  const std::string deep = std::string(35000, '[') + std::string(35000, ']');
  struct Case {
    const char *what;
    fs::path file;
    std::string content;
    const char *reason;
  };
  const std::vector<Case> cases = {
      {"key file nested 35000 deep", keyFile, deep, "nested deeper"},
      {"registry nested 35000 deep", registry, deep, "nested deeper"},
      {"key file of 2 MiB", keyFile, "{\"pad\": \"" + std::string(2 << 20, 'a') + "\"}",
       "too large"},
      // Brackets inside a string are text, not nesting.
      {"brackets in a string", keyFile, "{\"s\": \"" + std::string(100, '[') + "\"}",
       "not a family"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = ReadText(c.file);
    WriteText(c.file, c.content);
    std::string message;
    try {
      Bay bay(BayDir());
      bay.Plug(Family::S, 3);
      bay.Unplug(3);
      bay.LoadKey(id);
    } catch (const BayError &e) {
      message = e.what();
    } catch (const std::exception &e) {
      message = std::string("not a bay error: ") + e.what();
    }
    if (std::string(c.reason) == "not a family") {
      EXPECT_EQ(message, "") << "a shallow file is not refused for its brackets";
    } else {
      EXPECT_TRUE(Contains(message, c.file.string() + ": ")) << message;
      EXPECT_TRUE(Contains(message, c.reason)) << message;
    }
    WriteText(c.file, before);
  }
}

// A lenient parse takes these without a word; a writer of ours never
// makes them, so a file holding one was edited or damaged.
TEST_F(BayDefence, InputsNoWriterOfOursMakesAreRefusedByName) {
  Bay{BayDir()};
  const std::string id = FirstKey();
  const fs::path keyFile = Keys() / (id + ".json");
  const fs::path registry = BayDir() / "bay.json";
  const std::string key = ReadText(keyFile);
  const std::string bay = ReadText(registry);
  auto withField = [](std::string text, const std::string &field) {
    return text.insert(text.find('{') + 1, field + ",");
  };
  auto count = [&](const char *name, const std::string &value) {
    nlohmann::json parsed = nlohmann::json::parse(bay);
    parsed[name] = nlohmann::json::parse(value);
    return parsed.dump(2);
  };
  struct Case {
    const char *what;
    fs::path file;
    std::string content;
    const char *reason;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"key file with a byte-order mark", keyFile, "\xEF\xBB\xBF" + key,
       "begins with a byte-order mark"},
      {"registry with a byte-order mark", registry, "\xEF\xBB\xBF" + bay,
       "begins with a byte-order mark"},
      {"key file with a trailing NUL", keyFile, key + std::string(1, '\0'), "holds a NUL byte"},
      {"registry with a NUL after the object", registry, bay + std::string("\0{}", 3),
       "holds a NUL byte"},
      {"key file with a name twice", keyFile, withField(key, "\"application\": false"),
       "the name \"application\" appears twice"},
      {"registry with a name twice", registry, withField(bay, "\"readerMode\": \"pcsc\""),
       "the name \"readerMode\" appears twice"},
      {"registry with a key entry twice", registry,
       withField(bay, "\"keys\": {\"" + id + "\": {}}"), "the name \"keys\" appears twice"},
      {"registry entry with a field twice", registry,
       [&] {
         std::string text = bay;
         return text.insert(text.find("\"slot\""), "\"slot\": 0, ");
       }(),
       "the name \"slot\" appears twice"},
      {"generation at the top of the range", registry, count("generation", "18446744073709551615"),
       "generation 18446744073709551615 was never counted up to"},
      {"insertions at the top of the range", registry, count("insertions", "18446744073709551615"),
       "insertions 18446744073709551615"},
      {"generation one short of the top", registry, count("generation", "18446744073709551614"),
       ""},
      {"one name in two objects", registry, count("slot", "3"), ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(c.file, c.content);
    std::string message;
    try {
      Bay opened(BayDir());
      opened.Plugged();
      opened.LoadKey(id);
    } catch (const BayError &e) {
      message = e.what();
    }
    if (*c.reason == '\0') {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_TRUE(Contains(message, c.file.string() + ": damaged: " + c.reason)) << message;
      EXPECT_EQ(ReadText(c.file), c.content) << "the refused file was rewritten";
    }
    WriteText(keyFile, key);
    WriteText(registry, bay);
  }
}

// Only names the bay itself makes count as its leftovers: one that merely
// looks like them is someone else's and stays.
TEST_F(BayDefence, AFileNamedAlmostLikeALeftoverStays) {
  Bay{BayDir()};
  const std::vector<fs::path> lookalikes = {
      Keys() / "s-deadbeef.json.bak",
      Keys() / "s-deadbeef.JSON",
      Keys() / "s.deadbeef.json",
      Keys() / ".json",
      Keys() / ".s-deadbeef.json.0123456789a.tmp",    // 11 digits
      Keys() / ".s-deadbeef.json.0123456789abc.tmp",  // 13
      Keys() / ".s-deadbeef.json.0123456789ag.tmp",   // not hex
      Keys() / ".s-deadbeef.json.0123456789ab.tmp~",
      Keys() / "s-deadbeef.json.0123456789ab.tmp",  // no leading dot
      Keys() / ".s-dead.beef.json.0123456789ab.tmp",
      Keys() / ("." + std::string(65, 'a') + ".json.0123456789ab.tmp"),
      BayDir() / ".bay.json.0123456789ab.tmp.old",
      BayDir() / ".other.json.0123456789ab.tmp",
  };
  for (const fs::path &file : lookalikes) WriteText(file, "{}");
  // A real leftover beside them, and a writer killed part-way, so that the
  // next opening looks for leftovers.
  const fs::path stray = Keys() / ".s-deadbeef.json.0123456789ab.tmp";
  WriteText(stray, "{}");
  const int status = qsim_test::RunChild([&] {
    FileSeam seam;
    seam.after = [](const FileCall &call) {
      if (call.call == "rename" && Contains(call.path, "/keys/")) _exit(42);
    };
    Bay writer(BayDir());
    writer.Plug(Family::S, 5);
    return 0;
  });
  ASSERT_EQ(qsim_test::ExitCode(status), 42);
  Bay again(BayDir());
  again.Plugged();  // the next user clears what the writer left
  EXPECT_FALSE(fs::exists(stray));
  for (const fs::path &file : lookalikes) EXPECT_TRUE(fs::exists(file)) << file;
}

TEST_F(BayDefence, TheWipeWalksAValueOfAnyDepth) {
  nlohmann::json value = "secret";
  for (int i = 0; i < 200000; ++i) value = nlohmann::json::array({std::move(value)});
  WipeJson(value);
  const nlohmann::json *node = &value;
  while (node->is_array()) node = &(*node)[0];
  EXPECT_EQ(node->get<std::string>(), std::string(6, '\0'));
}

TEST_F(BayDefence, ResetRemovesOnlyTheBaysOwnFiles) {
  Bay bay(BayDir());
  const PluggedKey s = bay.Plug(Family::S, 2);
  WriteText(Keys() / "notes.txt", "mine");
  WriteText(Keys() / ("." + s.id + ".json.0123456789ab.tmp"), "{}");
  bay.Reset();
  EXPECT_EQ(ReadText(Keys() / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(Keys() / (s.id + ".json")));
  EXPECT_FALSE(fs::exists(Keys() / ("." + s.id + ".json.0123456789ab.tmp")));
  EXPECT_EQ(bay.Plugged().size(), 1u);

  // keys/ swapped for a link: reset refuses, and what the link points at
  // stays whole.
  const fs::path other = temp_.path() / "other";
  fs::create_directory(other);
  WriteText(other / "m-00000000.json", "someone else's");
  fs::remove_all(Keys());
  fs::create_directory_symlink(other, Keys());
  EXPECT_THROW(Bay::ForReset(BayDir()).Reset(), BayError);
  EXPECT_EQ(ReadText(other / "m-00000000.json"), "someone else's");
}

// The bay's own names in the directory and keys/, temporary files included.
std::vector<std::string> BayNames(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) names.push_back(name);
    if (bay_files::TargetOfTemporary(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(BayDefence, LeftoversOfAKilledWriteAreRemovedByTheNextUser) {
  struct Case {
    const char *what;
    std::function<void(Bay &, const std::string &id)> write;
    // The call after which the writer dies, as a crash would end it.
    std::function<bool(const FileCall &)> dieAfter;
  };
  auto tempOf = [](const char *target) {
    return [target](const FileCall &c) {
      return c.call == "fsync" && Contains(c.path, std::string("/.") + target);
    };
  };
  const std::vector<Case> cases = {
      {"a key's save before its move",
       [](Bay &bay, const std::string &id) { bay.SaveKey(id, bay.LoadKey(id)); },
       [](const FileCall &c) {
         return c.call == "fsync" && Contains(c.path, "/keys/.") && Contains(c.path, ".tmp");
       }},
      {"a plug before its registry save",
       [](Bay &bay, const std::string &) { bay.Plug(Family::S, 5); },
       [](const FileCall &c) { return c.call == "rename" && Contains(c.path, "/keys/"); }},
      {"a registry save before its move", [](Bay &bay, const std::string &) { bay.Unplug(4); },
       tempOf("bay.json")},
      {"a reset before the old keys go", [](Bay &bay, const std::string &) { bay.Reset(); },
       [](const FileCall &c) { return c.call == "rename" && Contains(c.path, "bay.json"); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(BayDir());
    Bay bay(BayDir());
    const PluggedKey z = bay.Plug(Family::Z, 4);
    const std::vector<fs::path> kept = {BayDir() / "README", Keys() / "notes.json.bak"};
    for (const fs::path &file : kept) WriteText(file, "x");
    const std::vector<std::string> before = BayNames(Keys());
    const int status = qsim_test::RunChild([&] {
      FileSeam seam;
      seam.after = [&](const FileCall &call) {
        if (c.dieAfter(call)) _exit(42);
      };
      Bay writer(BayDir());
      c.write(writer, z.id);
      return 0;
    });
    ASSERT_EQ(qsim_test::ExitCode(status), 42);
    // The crash left something behind: the next user of the bay clears it.
    ASSERT_NE(BayNames(Keys()).size() + BayNames(BayDir()).size(),
              before.size() + 1 /* bay.json */);
    Bay next(BayDir());
    const std::vector<PluggedKey> plugged = next.Plugged();
    std::vector<std::string> expected;
    for (const PluggedKey &key : plugged) expected.push_back(key.id + ".json");
    for (const PluggedKey &key : next.Unplugged()) expected.push_back(key.id + ".json");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(BayNames(Keys()), expected);
    for (const std::string &name : BayNames(BayDir()))
      EXPECT_FALSE(bay_files::TargetOfTemporary(name)) << name;
    // No key is lost or found twice, whatever moved between the files.
    std::vector<std::string> ids;
    for (const std::string &name : expected) ids.push_back(name);
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
    const bool reset = Contains(c.what, "reset");
    EXPECT_EQ(std::find(ids.begin(), ids.end(), z.id + ".json") != ids.end(), !reset);
    for (const fs::path &file : kept) EXPECT_TRUE(fs::exists(file)) << file;
    // The lock file no longer says a write is under way: the next opening
    // does not look again.
    EXPECT_EQ(ReadText(BayDir() / "lock").substr(0, 1), "-");
  }

  // A damaged registry: key files cannot be judged, so none is removed,
  // while the temporary files still go.
  fs::remove_all(BayDir());
  Bay{BayDir()};
  const int status = qsim_test::RunChild([&] {
    FileSeam seam;
    seam.after = [&](const FileCall &call) {
      if (call.call == "fsync" && Contains(call.path, "/keys/.")) _exit(42);
    };
    Bay(BayDir()).Plug(Family::S, 5);
    return 0;
  });
  ASSERT_EQ(qsim_test::ExitCode(status), 42);
  WriteText(Keys() / "s-deadbeef.json", "{}");
  WriteText(BayDir() / "bay.json", "damaged");
  EXPECT_THROW(Bay(BayDir()).Plugged(), BayError);
  EXPECT_TRUE(fs::exists(Keys() / "s-deadbeef.json"));
  for (const std::string &name : BayNames(Keys()))
    EXPECT_FALSE(bay_files::TargetOfTemporary(name)) << name;
}

TEST_F(BayDefence, OpeningABayInUseNeitherListsNorLocksIt) {
  Bay{BayDir()};
  FileSeam seam;
  Bay bay(BayDir());
  for (const FileCall &call : seam.log) {
    EXPECT_FALSE(Contains(call.path, "keys") && call.call == "open")
        << call.call << " " << call.path;
    EXPECT_FALSE(Contains(call.path, "lock")) << call.call << " " << call.path;
  }
}

// The lock's record names the holder of this hold: the name a holder of
// another process left is replaced, not kept.
TEST_F(BayDefence, TheHolderNamedIsThisHoldsNotTheLastOnes) {
  Bay bay(BayDir());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A write, whose mark names the writer.
    Bay mine(BayDir());
    const std::string id = mine.Plugged().at(0).id;
    mine.SaveKey(id, mine.LoadKey(id));
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const Bay::Lock held = bay.Locked();
  const std::optional<std::string> busy = Bay::Busy(BayDir());
  ASSERT_TRUE(busy);
  EXPECT_TRUE(Contains(*busy, "(process " + std::to_string(getpid()) + " (")) << *busy;
  EXPECT_FALSE(Contains(*busy, "(process " + std::to_string(child) + " (")) << *busy;
}

TEST_F(BayDefence, ALockNobodyReleasesIsWaitedForOneBoundAndNamed) {
  Bay holder(BayDir());
  const std::string id = holder.Plugged().at(0).id;
  std::optional<Bay::Lock> held;
  held.emplace(holder.Locked());
  FileSeam seam(1500);
  for (const char *trace : {"", "1"}) {
    SCOPED_TRACE(std::string("QELT_TRACE=") + trace);
    setenv("QELT_TRACE", trace, 1);
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    std::string message, again;
    // A thread of its own: the bound is per thread.
    std::async(std::launch::async, [&] {
      Bay waiter(BayDir());
      try {
        waiter.Plugged();
      } catch (const BayError &e) {
        message = e.what();
      }
      // A later wait of the same thread gives up at once while the bay
      // stays busy: one command's waits add up to one bound.
      try {
        waiter.LoadKey(id);
      } catch (const BayError &e) {
        again = e.what();
      }
    }).wait();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string said = ::testing::internal::GetCapturedStderr();
    unsetenv("QELT_TRACE");
    EXPECT_TRUE(Contains(message, "the key bay is busy: " + (BayDir() / "lock").string() + ": "))
        << message;
    EXPECT_TRUE(
        Contains(message, "locked by another program (process " + std::to_string(getpid()) + " ("))
        << message;
    EXPECT_TRUE(Contains(again, "the key bay is busy")) << again;
    EXPECT_GE(seconds, 1.4);
    EXPECT_LT(seconds, 2.9);
    // Said only when asked for.
    EXPECT_EQ(Contains(said, "waiting for another program"), trace[0] != '\0') << said;
  }
  // Once the lock is had again, a wait has its whole bound again.
  held.reset();
  Bay waiter(BayDir());
  EXPECT_NO_THROW(waiter.Plugged());
  held.emplace(holder.Locked());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(waiter.Plugged(), BayError);
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.4);
}

TEST_F(BayDefence, ASlotNumberIsReadAtFullWidth) {
  Bay{BayDir()};
  const std::string id = FirstKey();
  for (const char *slot : {"4294967297", "-1", "9", "18446744073709551615"}) {
    SCOPED_TRACE(slot);
    nlohmann::json registry = nlohmann::json::parse(ReadText(BayDir() / "bay.json"));
    registry["keys"][id]["slot"] = nlohmann::json::parse(slot);
    WriteText(BayDir() / "bay.json", registry.dump());
    const std::string message = OpenError();
    EXPECT_TRUE(Contains(message, "keys[\"" + id + "\"].slot out of range")) << message;
  }
}

// Every system call of a save failing, or a write taking less than it was
// given: the save fails naming the file and its cause, the file keeps its
// old content, no temporary file stays, and the next save works.
TEST_F(BayDefence, EachFailingCallOfASaveLeavesTheOldFileAndNoTemporary) {
  Bay bay(BayDir());
  const std::string id = FirstKey();
  const fs::path file = Keys() / (id + ".json");
  const std::string old = ReadText(file);
  auto isTemp = [&](const FileCall &call) {
    return bay_files::TargetOfTemporary(fs::path(call.path).filename().string()) ==
           file.filename().string();
  };
  struct Case {
    const char *what;
    const char *call;  // failed with EIO, or the write cut short
    bool temporary;    // on the temporary file, else the directory
    size_t writeAtMost;
    const char *reason;  // empty: the save works
    bool replaced;       // the new content is in place all the same
  };
  const std::vector<Case> cases = {
      {"open of the temporary file", "open", true, SIZE_MAX, "cannot create", false},
      {"write", "write", true, SIZE_MAX, "cannot write: Input/output error", false},
      {"write returning 0", "", true, 0, "cannot write: No space left", false},
      {"writes of one byte each", "", true, 1, "", true},
      {"fsync of the temporary file", "fsync", true, SIZE_MAX, "cannot sync: Input/output error",
       false},
      {"close of the temporary file", "close", true, SIZE_MAX, "cannot write: Input/output error",
       false},
      {"rename", "rename", false, SIZE_MAX, "cannot replace: Input/output error", false},
      {"fsync of the directory", "fsync", false, SIZE_MAX, "cannot sync the directory", true},
  };
  const nlohmann::json next = {{"format", "changed"}, {"pad", std::string(300, 'x')}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string message;
    {
      FileSeam seam;
      seam.fail = [&](const FileCall &call) {
        if (call.call != c.call) return 0;
        const bool onTemp = isTemp(call);
        const bool onDir = call.path == Keys().string() || call.path == file.string();
        return (c.temporary ? onTemp : onDir && !onTemp) ? EIO : 0;
      };
      seam.writeAtMost = [&](const FileCall &call) {
        return isTemp(call) ? c.writeAtMost : SIZE_MAX;
      };
      try {
        bay.SaveKey(id, next);
      } catch (const BayError &e) {
        message = e.what();
      }
    }
    if (*c.reason == '\0') {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_TRUE(Contains(message, c.reason)) << message;
      EXPECT_TRUE(Contains(message, Keys().string())) << message;
    }
    EXPECT_EQ(ReadText(file), c.replaced ? next.dump(2) + "\n" : old);
    for (const std::string &name : bay_files::ListDirectory(Keys()))
      EXPECT_FALSE(bay_files::TargetOfTemporary(name)) << "left behind: " << name;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    WriteText(file, old);
    EXPECT_NO_THROW(Bay(BayDir()).LoadKey(id));
  }
}

// Content reaches the disk before its name does, and the name before the
// save returns: fsync of the temporary file, rename, fsync of the directory.
TEST_F(BayDefence, ASaveSyncsTheFileThenRenamesThenSyncsTheDirectory) {
  Bay bay(BayDir());
  const std::string id = FirstKey();
  struct Case {
    const char *what;
    fs::path file;
    std::function<void()> save;
  };
  const std::vector<Case> cases = {
      {"key state", Keys() / (id + ".json"),
       [&] {
         bay.SaveKey(id, {{"x", 1}});
       }},
      {"registry", BayDir() / "bay.json", [&] { bay.SetReaderMode("pcsc"); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> steps;
    {
      FileSeam seam;
      c.save();
      const std::string dir = c.file.parent_path().string();
      for (const FileCall &call : seam.log) {
        const bool isTemp = bay_files::TargetOfTemporary(fs::path(call.path).filename().string()) ==
                            c.file.filename().string();
        std::string step;
        if (isTemp) {
          step = call.call + " temp";
        } else if (call.path == c.file.string()) {
          step = call.call + " file";
        } else if (call.path == dir) {
          step = call.call + " dir";
        } else {
          continue;
        }
        // From the first step of the write on: reading the old file first
        // is no part of the order.
        if (steps.empty() && step != "open temp") continue;
        if (steps.empty() || steps.back() != step) steps.push_back(step);
      }
    }
    const std::vector<std::string> expected = {"open temp",  "write temp",  "fsync temp",
                                               "close temp", "rename file", "open dir",
                                               "fsync dir",  "close dir"};
    EXPECT_EQ(steps, expected);
  }
}

}  // namespace
}  // namespace qsim
