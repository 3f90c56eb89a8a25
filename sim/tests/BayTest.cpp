// The key bay on its own: first use, plugging, damaged files, atomic
// replacement, the lock, the reader mode and where the bay lives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "Bay.h"
#include "SimTestSupport.h"

namespace qsim {
namespace {

namespace fs = std::filesystem;
using qsim_test::ReadText;
using qsim_test::ScopedEnv;
using qsim_test::TempDir;
using qsim_test::WriteText;

class BayTest : public ::testing::Test {
 protected:
  fs::path BayDir() const { return temp_.path() / "bay"; }
  TempDir temp_;
};

TEST_F(BayTest, FirstUseHoldsOneFamilyMKeyInUsb1) {
  Bay bay(BayDir());
  const std::vector<PluggedKey> plugged = bay.Plugged();
  ASSERT_EQ(plugged.size(), 1u);
  EXPECT_EQ(plugged[0].family, Family::M);
  EXPECT_EQ(plugged[0].slot, 1);
  EXPECT_EQ(bay.LoadKey(plugged[0].id).value("format", ""), "qsim-mcard");
  // Opening it again changes nothing.
  EXPECT_EQ(Bay(BayDir()).Plugged()[0].id, plugged[0].id);
}

TEST_F(BayTest, PlugUnplugAndReplugKeepTheKeyState) {
  Bay bay(BayDir());
  const PluggedKey s = bay.Plug(Family::S, 3);
  EXPECT_EQ(bay.LoadKey(s.id).value("family", ""), "S");
  EXPECT_THROW(bay.Plug(Family::Z, 3), BayError);
  EXPECT_THROW(bay.Plug(Family::Z, 9), BayError);
  EXPECT_THROW(bay.Plug(Family::Z, 0), BayError);

  nlohmann::json state = bay.LoadKey(s.id);
  state["marker"] = "kept";
  bay.SaveKey(s.id, state);
  bay.Unplug(3);
  EXPECT_FALSE(bay.At(3));
  EXPECT_THROW(bay.Unplug(3), BayError);
  ASSERT_EQ(bay.Unplugged().size(), 1u);

  const PluggedKey back = bay.Replug(s.id, 5);
  EXPECT_EQ(back.slot, 5);
  EXPECT_EQ(back.family, Family::S);
  EXPECT_GT(back.insertion, s.insertion) << "a key put back is a new insertion";
  EXPECT_EQ(bay.LoadKey(s.id).value("marker", ""), "kept");
  EXPECT_THROW(bay.Replug(s.id, 6), BayError) << "already plugged";
}

TEST_F(BayTest, ResetForgetsEveryKey) {
  Bay bay(BayDir());
  const PluggedKey h = bay.Plug(Family::H, 2);
  bay.Reset();
  const std::vector<PluggedKey> plugged = bay.Plugged();
  ASSERT_EQ(plugged.size(), 1u);
  EXPECT_EQ(plugged[0].family, Family::M);
  EXPECT_TRUE(bay.Unplugged().empty());
  EXPECT_THROW(bay.LoadKey(h.id), BayError);
}

TEST_F(BayTest, SaveReplacesWholeAndLeavesNoTemporaryFile) {
  Bay bay(BayDir());
  const PluggedKey z = bay.Plug(Family::Z, 4);
  for (int i = 0; i < 5; ++i) bay.SaveKey(z.id, {{"round", i}});
  EXPECT_EQ(bay.LoadKey(z.id)["round"], 4);
  for (const auto &entry : fs::recursive_directory_iterator(BayDir()))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
  EXPECT_THROW(bay.SaveKey(z.id, nlohmann::json::array()), BayError);
  EXPECT_THROW(bay.LoadKey("../bay"), BayError) << "ids never leave the bay's directory";
}

// Each case damages one file; the error names it and nothing is reset.
struct Damage {
  const char *name;
  bool keyFile;  // else bay.json
  const char *content;
};

// A registry that is sound but for its one key's id (JSON text, escaped).
const char *RegistryWithKeyId(const std::string &id) {
  static std::vector<std::unique_ptr<std::string>> kept;
  kept.push_back(std::make_unique<std::string>(
      "{\"format\":\"qsim-bay\",\"version\":1,\"readerMode\":\"virtual\",\"generation\":1,"
      "\"insertions\":1,\"keys\":{\"" +
      id + "\":{\"family\":\"S\",\"slot\":1,\"insertion\":1}}}"));
  return kept.back()->c_str();
}

// Printed by name: gtest would otherwise dump the bytes, padding included.
void PrintTo(const Damage &damage, std::ostream *os) { *os << damage.name; }

class BayDamageTest : public BayTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(BayDamageTest, IsAnErrorNamingTheFile) {
  const Damage &damage = GetParam();
  std::string id;
  {
    Bay bay(BayDir());
    id = bay.Plug(Family::S, 2).id;
  }
  const fs::path file = damage.keyFile ? BayDir() / "keys" / (id + ".json") : BayDir() / "bay.json";
  if (damage.content != nullptr) {
    WriteText(file, damage.content);
  } else {
    fs::remove(file);
  }
  const std::string before = fs::exists(file) ? ReadText(file) : "";
  Bay bay(BayDir());
  try {
    if (damage.keyFile) {
      bay.LoadKey(id);
    } else {
      bay.Plugged();
    }
    FAIL() << "no error";
  } catch (const BayError &e) {
    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
  }
  if (fs::exists(file)) {
    EXPECT_EQ(ReadText(file), before) << "the damaged file was rewritten";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, BayDamageTest,
    ::testing::Values(Damage{"KeyNotJson", true, "{\"format\": \"qsim-tok"},
                      Damage{"KeyNotObject", true, "[1, 2]"}, Damage{"KeyEmpty", true, ""},
                      Damage{"KeyMissing", true, nullptr},
                      Damage{"BayNotJson", false, "\x01\x02garbage"},
                      Damage{"BayWrongFormat", false, "{\"format\": \"other\"}"},
                      Damage{"BayTwoKeysOneSlot", false,
                             "{\"format\":\"qsim-bay\",\"version\":1,\"readerMode\":\"virtual\","
                             "\"insertions\":2,\"keys\":{\"s-1\":{\"family\":\"S\",\"slot\":1,"
                             "\"insertion\":1},\"s-2\":{\"family\":\"S\",\"slot\":1,"
                             "\"insertion\":2}}}"},
                      Damage{"BayEntryMissingFields", false,
                             "{\"format\":\"qsim-bay\",\"version\":1,\"readerMode\":\"virtual\","
                             "\"insertions\":1,\"keys\":{\"s-1\":{\"family\":\"S\"}}}"},
                      Damage{"BayUnknownFamily", false,
                             "{\"format\":\"qsim-bay\",\"version\":1,\"readerMode\":\"virtual\","
                             "\"insertions\":1,\"keys\":{\"q-1\":{\"family\":\"Q\",\"slot\":1,"
                             "\"insertion\":1}}}"},
                      // Key ids name files: none may be empty or reach
                      // another directory.
                      Damage{"BayKeyIdEmpty", false, RegistryWithKeyId("")},
                      Damage{"BayKeyIdParent", false, RegistryWithKeyId("../s-1")},
                      Damage{"BayKeyIdDot", false, RegistryWithKeyId("s.1")},
                      Damage{"BayKeyIdSlash", false, RegistryWithKeyId("keys/s-1")},
                      Damage{"BayKeyIdBackslash", false, RegistryWithKeyId("s\\\\1")},
                      Damage{"BayKeyIdTooLong", false, RegistryWithKeyId(std::string(65, 'a'))}),
    [](const ::testing::TestParamInfo<Damage> &param) { return param.param.name; });

TEST_F(BayTest, ResetIsTheWayBackFromADamagedBay) {
  { Bay bay(BayDir()); }
  WriteText(BayDir() / "bay.json", "garbage");
  Bay bay(BayDir());
  EXPECT_THROW(bay.Plugged(), BayError);
  bay.Reset();
  EXPECT_EQ(bay.Plugged().size(), 1u);
  EXPECT_EQ(fs::status(BayDir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(BayTest, LostRegistryBesideKeysIsNotAFreshStart) {
  { Bay bay(BayDir()); }
  fs::remove(BayDir() / "bay.json");
  try {
    Bay bay(BayDir());
    FAIL() << "started afresh over existing keys";
  } catch (const BayError &e) {
    EXPECT_NE(std::string(e.what()).find("bay.json"), std::string::npos) << e.what();
  }
  // Only a reset, which forgets every key, may go past it.
  Bay bay = Bay::ForReset(BayDir());
  bay.Reset();
  ASSERT_EQ(bay.Plugged().size(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(BayDir() / "keys"), fs::directory_iterator()), 1);
  EXPECT_NO_THROW(Bay{BayDir()});
}

// This process keeps the registry it parsed; what another process changes
// is what the next call reads, also when the file keeps its length.
TEST_F(BayTest, ARegistryChangedByAnotherProcessIsWhatTheNextCallSees) {
  Bay bay(BayDir());
  const PluggedKey key = bay.Plug(Family::Z, 2);
  ASSERT_EQ(bay.At(2)->id, key.id);
  const fs::path file = BayDir() / "bay.json";
  const auto length = fs::file_size(file);
  ASSERT_EQ(qsim_test::ExitCode(qsim_test::RunChild([&] {
              Bay other(BayDir());
              other.Unplug(2);
              other.Replug(key.id, 3);
              return 0;
            })),
            0);
  ASSERT_EQ(fs::file_size(file), length) << "the change was to keep the file's length";
  EXPECT_FALSE(bay.At(2));
  ASSERT_TRUE(bay.At(3));
  EXPECT_EQ(bay.At(3)->insertion, key.insertion + 1);

  // Only a slot changes, nothing counted.
  ASSERT_EQ(qsim_test::ExitCode(qsim_test::RunChild([&] {
              Bay(BayDir()).Unplug(3);
              return 0;
            })),
            0);
  EXPECT_FALSE(bay.At(3));
  ASSERT_EQ(bay.Unplugged().size(), 1u);
  EXPECT_EQ(Bay(BayDir()).Plugged().size(), 1u);

  // Rewritten by hand, outside any Bay and without its generation: a file
  // of another length is read afresh.
  std::string text = ReadText(file);
  text.replace(text.find("\"readerMode\": \"virtual\""), 23, "\"readerMode\": \"pcsc\"");
  WriteText(file, text);
  ScopedEnv unset("QELT_READER", "");
  EXPECT_EQ(bay.ReaderMode(), "pcsc");
}

// Registries written before the generation was kept have none: read as
// they are, and given one by the next write.
TEST_F(BayTest, ARegistryWithoutAGenerationIsReadAndGivenOneByTheNextWrite) {
  Bay bay(BayDir());
  const std::string id = bay.At(1)->id;
  const fs::path file = BayDir() / "bay.json";
  nlohmann::json registry = nlohmann::json::parse(ReadText(file));
  registry.erase("generation");
  WriteText(file, registry.dump(2) + "\n");
  ASSERT_TRUE(bay.At(1));
  EXPECT_EQ(bay.At(1)->id, id);
  bay.Plug(Family::S, 2);
  EXPECT_EQ(nlohmann::json::parse(ReadText(file))["generation"], 1);
  EXPECT_EQ(Bay(BayDir()).Plugged().size(), 2u);
}

// An edit by hand that keeps the file's length, its first bytes and its
// modification time: a long-lived process must not go on binding the key.
TEST_F(BayTest, AnEditKeepingLengthHeadAndTimeIsSeenByALongLivedProcess) {
  Bay bay(BayDir());
  const std::string id = bay.At(1)->id;
  const fs::path file = BayDir() / "bay.json";
  std::string text = ReadText(file);
  const size_t at = text.find("\"slot\": 1");
  ASSERT_NE(at, std::string::npos) << text;
  const auto written = fs::last_write_time(file);
  text[at + 8] = '0';
  WriteText(file, text);
  fs::last_write_time(file, written);
  EXPECT_FALSE(bay.At(1));
  ASSERT_EQ(bay.Unplugged().size(), 1u);
  EXPECT_EQ(bay.Unplugged()[0].id, id);
  text[at + 8] = '1';
  WriteText(file, text);
  ASSERT_TRUE(bay.At(1));
  EXPECT_EQ(bay.At(1)->id, id);
}

// A reset by another process makes a registry of the same length, whose
// generation goes on counting; the next call here reads it afresh.
TEST_F(BayTest, AResetByAnotherProcessIsWhatTheNextCallSees) {
  Bay bay(BayDir());
  const std::string before = bay.At(1)->id;
  const fs::path file = BayDir() / "bay.json";
  const auto length = fs::file_size(file);
  const uint64_t generation = nlohmann::json::parse(ReadText(file))["generation"];
  ASSERT_EQ(qsim_test::ExitCode(qsim_test::RunChild([&] {
              Bay(BayDir()).Reset();
              return 0;
            })),
            0);
  ASSERT_EQ(fs::file_size(file), length);
  const nlohmann::json registry = nlohmann::json::parse(ReadText(file));
  EXPECT_GT(registry["generation"].get<uint64_t>(), generation);
  const std::string after = registry["keys"].begin().key();
  ASSERT_NE(after, before);
  ASSERT_TRUE(bay.At(1));
  EXPECT_EQ(bay.At(1)->id, after);
  EXPECT_THROW(bay.LoadKey(before), BayError);
}

TEST_F(BayTest, LocksExcludeAsTheirKindsSayAndAreReentrant) {
  struct Case {
    bool heldShared, takenShared, excludes;
  };
  for (const Case &c : {Case{false, false, true}, Case{false, true, true}, Case{true, false, true},
                        Case{true, true, false}}) {
    SCOPED_TRACE(std::string(c.heldShared ? "shared" : "exclusive") + " held, " +
                 (c.takenShared ? "shared" : "exclusive") + " asked for");
    Bay first(BayDir());
    std::atomic<bool> acquired{false};
    std::future<void> other;
    {
      Bay::Lock outer = c.heldShared ? first.ReadLocked() : first.Locked();
      Bay::Lock inner = first.ReadLocked();  // re-entrant: no self-deadlock
      first.Plugged();                       // methods lock again inside
      other = std::async(std::launch::async, [&] {
        Bay second(BayDir());
        Bay::Lock lock = c.takenShared ? second.ReadLocked() : second.Locked();
        acquired = true;
      });
      if (c.excludes) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(acquired) << "a second Bay got the lock while the first held it";
      } else {
        EXPECT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      }
    }
    ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(acquired);
  }
  // A write needs the exclusive lock, which a read lock cannot become.
  Bay bay(BayDir());
  const std::string id = bay.Plugged().at(0).id;
  Bay::Lock read = bay.ReadLocked();
  EXPECT_THROW(bay.Locked(), BayError);
  EXPECT_THROW(bay.SaveKey(id, bay.LoadKey(id)), BayError);
  EXPECT_THROW(bay.Plug(Family::S, 2), BayError);
}

TEST_F(BayTest, ReaderModeFromEnvironmentElseSetting) {
  Bay bay(BayDir());
  {
    ScopedEnv unset("QELT_READER", "");
    EXPECT_EQ(bay.ReaderMode(), "virtual");
    bay.SetReaderMode("pcsc");
    EXPECT_EQ(Bay(BayDir()).ReaderMode(), "pcsc");
    EXPECT_THROW(bay.SetReaderMode("serial"), BayError);
  }
  ScopedEnv env("QELT_READER", "virtual");
  EXPECT_EQ(bay.ReaderMode(), "virtual");
  ScopedEnv bad("QELT_READER", "/dev/ttyS0");
  EXPECT_THROW(bay.ReaderMode(), BayError);
}

TEST_F(BayTest, DefaultDirFollowsTheEnvironment) {
  ScopedEnv home("HOME", (temp_.path() / "home").string());
  {
    ScopedEnv sim("QELT_SIM_HOME", (temp_.path() / "sim").string());
    ScopedEnv xdg("XDG_DATA_HOME", (temp_.path() / "xdg").string());
    EXPECT_EQ(Bay::DefaultDir(), temp_.path() / "sim");
  }
  {
    // Made absolute, so that a later change of directory keeps the same bay.
    ScopedEnv sim("QELT_SIM_HOME", "rel/bay");
    EXPECT_EQ(Bay::DefaultDir(), fs::current_path() / "rel" / "bay");
  }
  ScopedEnv sim("QELT_SIM_HOME", "");
  {
    ScopedEnv xdg("XDG_DATA_HOME", (temp_.path() / "xdg").string());
    EXPECT_EQ(Bay::DefaultDir(), temp_.path() / "xdg" / "qelt-sim");
  }
  ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
  EXPECT_EQ(Bay::DefaultDir(), temp_.path() / "home" / ".local" / "share" / "qelt-sim");
}

TEST(FamilyNames, RoundTrip) {
  for (Family f : {Family::M, Family::S, Family::Z, Family::H})
    EXPECT_EQ(ParseFamily(FamilyName(f)), f);
  EXPECT_EQ(ParseFamily("h"), Family::H);
  EXPECT_FALSE(ParseFamily("X"));
  EXPECT_FALSE(ParseFamily("SS"));
  EXPECT_FALSE(ParseFamily(""));
}

}  // namespace
}  // namespace qsim
