// The shared settings hive: its file-backed form and the in-memory fake
// behave alike; the files stay inside their folder and survive two writers.
#include "platform/registry.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "env_guard.hpp"
#include "file_text.hpp"
#include "killed_writer.hpp"
#include "platform/fake_registry.hpp"
#include "temp_dir.hpp"

namespace plexa::platform {
namespace {

namespace fs = std::filesystem;
constexpr auto kCu = RegHive::current_user;

// One form of the registry under test: the label becomes the suffix of the test names, and make
// builds a fresh instance. The fake ignores the folder it is given.
struct Hive {
  std::string label;
  std::function<std::shared_ptr<Registry>(const fs::path&)> make;
  // GoogleTest finds this function through its argument type and prints the label instead of the
  // bytes of the object.
  friend void PrintTo(const Hive& hive, std::ostream* out) { *out << hive.label; }
};

// Runs each test below once per form, with a registry of its own. The order of the members counts:
// registry is initialised from dir, so dir must be declared first, and it also outlives the
// registry.
class BothHives : public testing::TestWithParam<Hive> {
 protected:
  test::TempDir dir;
  std::shared_ptr<Registry> registry = GetParam().make(dir.path() / "hive");
};

INSTANTIATE_TEST_SUITE_P(
    Registry, BothHives,
    testing::Values(Hive{"file", [](const fs::path& root) { return make_file_registry(root); }},
                    Hive{"fake", [](const fs::path&) { return std::make_shared<FakeRegistry>(); }}),
    [](const auto& info) { return info.param.label; });

// The second set spells key and name differently and still has to replace the first value: one
// entry remains, with the new data under the old spelling "Plexa". It passes false, so it also
// needs the key to be found rather than made.
TEST_P(BothHives, NamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
  ASSERT_TRUE(registry->set_value(kCu, "Software\\Plexa\\Run", "Plexa", RegValue::text("/opt/plexa "), true));
  EXPECT_EQ(registry_read_text(*registry, kCu, "SOFTWARE\\plexa\\RUN", "PLEXA"), "/opt/plexa ");
  ASSERT_TRUE(registry->set_value(kCu, "software\\PLEXA\\run", "plexa", RegValue::text("/new "), false));
  auto values = registry->list_values(kCu, "Software\\Plexa\\Run");
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 1u);
  EXPECT_EQ((*values)[0].name, "Plexa");
  EXPECT_EQ((*values)[0].value, RegValue::text("/new "));
  // Non-ASCII letters compare in their upper case too.
  ASSERT_TRUE(registry->set_value(kCu, "Software\\Ärger", "été", RegValue::dword(7), true));
  EXPECT_EQ(registry_read_dword(*registry, kCu, "software\\äRGER", "ÉTÉ"), 7u);
}

TEST_P(BothHives, KeepsEachTypeAndTheOrderOfValues) {
  // Data with NUL bytes is built with an explicit length, since a plain literal would end at its
  // first NUL. 0xfffffffe does not fit a signed 32-bit number. The value named by a path shows
  // that backslashes divide keys only: in a value name they are ordinary characters.
  const std::vector<RegNamedValue> values = {
      {"", RegValue::text("default")},
      {"count", RegValue::dword(0xfffffffe)},
      {"big", {RegType::qword, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)}},
      {"blob", RegValue::binary(std::string("\x02\x00\x00\x00\xff", 5))},
      {"path", {RegType::expand_sz, "%USERPROFILE%\\x"}},
      {"list", {RegType::multi_sz, std::string("a\0b\0\0", 5)}},
      {"C:\\Riot Games\\League of Legends\\Game\\League of Legends.exe", RegValue::text("~ HIGHDPIAWARE")},
      {"nothing", {RegType::none, ""}},
      // A folder whose name is no UTF-8 comes back byte for byte.
      {"folder", RegValue::text("/home/h\xff\xc3/Plexa")},
  };
  for (const auto& [name, value] : values) ASSERT_TRUE(registry->set_value(kCu, "K", name, value, true)) << name;
  auto listed = registry->list_values(kCu, "k");
  ASSERT_TRUE(listed);
  // Must hold before the loop, which indexes both lists by the same position to check the order.
  ASSERT_EQ(listed->size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ((*listed)[i].name, values[i].name);
    EXPECT_EQ((*listed)[i].value, values[i].value) << values[i].name;
  }
  // Texts lose their terminating NULs when read as text; other types are no
  // text, and only a 4-byte dword is a dword.
  ASSERT_TRUE(registry->set_value(kCu, "K", "nul", RegValue::text(std::string("x\0\0", 3)), false));
  EXPECT_EQ(registry_read_text(*registry, kCu, "K", "nul"), "x");
  EXPECT_EQ(registry_read_text(*registry, kCu, "K", "path"), "%USERPROFILE%\\x");
  EXPECT_EQ(registry_read_text(*registry, kCu, "K", "count"), std::nullopt);
  // The blob begins with the bytes 02 00 00 00, which would read as the dword 2, yet it is five
  // bytes long and of another type.
  EXPECT_EQ(registry_read_dword(*registry, kCu, "K", "blob"), std::nullopt);
  EXPECT_EQ(registry_read_dword(*registry, kCu, "K", "count"), 0xfffffffeu);
}

TEST_P(BothHives, AnswersWithTheWindowsErrorCodes) {
  EXPECT_EQ(registry->open_key(kCu, "Missing").error(), reg_error::not_found);
  EXPECT_EQ(registry->get_value(kCu, "Missing", "x").error(), reg_error::not_found);
  EXPECT_EQ(registry->list_values(kCu, "Missing").error(), reg_error::not_found);
  // The last argument says whether a missing key may be made. With false the call must fail and
  // leave nothing behind, which the next line confirms.
  EXPECT_EQ(registry->set_value(kCu, "Missing", "x", RegValue::dword(1), false).error(), reg_error::not_found);
  EXPECT_EQ(registry->open_key(kCu, "Missing").error(), reg_error::not_found) << "a refused set creates nothing";
  ASSERT_TRUE(registry->create_key(kCu, "A\\B"));
  // Making "A\\B" has made its parent as well, and it is found in lower case.
  EXPECT_TRUE(registry->open_key(kCu, "a"));
  EXPECT_EQ(registry->get_value(kCu, "A\\B", "x").error(), reg_error::not_found);
  // Deleting what is not there is success.
  EXPECT_TRUE(registry->delete_value(kCu, "A\\B", "x"));
  EXPECT_TRUE(registry->delete_value(kCu, "Missing", "x"));
  EXPECT_TRUE(registry->delete_tree(kCu, "Missing\\Deeper"));
  // A leading, trailing or doubled backslash leaves an empty component, and "\xff" is no UTF-8.
  // Names are stricter than data here: a text value may hold such bytes, a key or value name may
  // not.
  for (const char* bad : {"\\A", "A\\", "A\\\\B", "\xff"}) {
    EXPECT_EQ(registry->create_key(kCu, bad).error(), reg_error::invalid_parameter) << bad;
  }
  // The empty path stands for the hive itself, so accepting it would wipe every key at once.
  EXPECT_EQ(registry->delete_tree(kCu, "").error(), reg_error::invalid_parameter);
  // A dword must bring exactly four bytes, and "123" has three.
  EXPECT_EQ(registry->set_value(kCu, "A", "x", {RegType::dword, "123"}, true).error(), reg_error::invalid_parameter);
  EXPECT_EQ(registry->set_value(kCu, "A", "\xc3", RegValue::text("x"), true).error(), reg_error::invalid_parameter);
}

// "Plexa2" catches a deletion that compares paths by their beginning, and the same path under
// local_machine catches one that forgets the hive. The parent "PLEXA LLC" stays although other
// keys below it go: removing emptied parents is left to prune_key.
TEST_P(BothHives, DeletingATreeTakesItsSubkeysAndNothingBeside) {
  ASSERT_TRUE(registry->set_value(kCu, "Software\\PLEXA LLC\\Plexa\\Deep", "x", RegValue::dword(1), true));
  ASSERT_TRUE(registry->set_value(kCu, "Software\\PLEXA LLC\\Plexa", "", RegValue::text("/dir"), true));
  ASSERT_TRUE(registry->set_value(kCu, "Software\\PLEXA LLC\\Plexa2", "", RegValue::text("/other"), true));
  ASSERT_TRUE(registry->set_value(RegHive::local_machine, "Software\\PLEXA LLC\\Plexa", "", RegValue::text("/m"), true));
  ASSERT_TRUE(registry->delete_tree(kCu, "software\\plexa llc\\plexa"));
  EXPECT_EQ(registry->open_key(kCu, "Software\\PLEXA LLC\\Plexa\\Deep").error(), reg_error::not_found);
  EXPECT_EQ(registry->open_key(kCu, "Software\\PLEXA LLC\\Plexa").error(), reg_error::not_found);
  EXPECT_TRUE(registry->open_key(kCu, "Software\\PLEXA LLC"));
  EXPECT_EQ(registry_read_text(*registry, kCu, "Software\\PLEXA LLC\\Plexa2", ""), "/other");
  EXPECT_EQ(registry_read_text(*registry, RegHive::local_machine, "Software\\PLEXA LLC\\Plexa", ""), "/m");
}

TEST_P(BothHives, PruningRemovesAKeyAndItsParentsWhileTheyHoldNothing) {
  const std::string uninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  ASSERT_TRUE(registry->set_value(kCu, uninstall + "\\Plexa", "DisplayName", RegValue::text("Plexa"), true));
  ASSERT_TRUE(registry->set_value(kCu, "Software\\Microsoft\\Windows\\CurrentVersion\\GameDVR", "On",
                                  RegValue::dword(0), true));
  ASSERT_TRUE(registry->create_key(kCu, "Software\\PLEXA LLC\\Plexa"));

  // A key that holds a value stays, and so do its parents.
  ASSERT_TRUE(registry->prune_key(kCu, uninstall + "\\Plexa"));
  EXPECT_TRUE(registry->open_key(kCu, uninstall + "\\Plexa"));
  // Emptied: it goes, up to the first parent that holds another key.
  ASSERT_TRUE(registry->delete_tree(kCu, uninstall + "\\Plexa"));
  // The deleted key is gone already, so pruning starts at its parent. Uninstall is empty and goes,
  // while CurrentVersion still holds GameDVR and stops the climb.
  ASSERT_TRUE(registry->prune_key(kCu, uninstall));
  EXPECT_EQ(registry->open_key(kCu, uninstall).error(), reg_error::not_found);
  EXPECT_TRUE(registry->open_key(kCu, "Software\\Microsoft\\Windows\\CurrentVersion\\GameDVR"));
  // Neither this key nor "PLEXA LLC" holds a value, so both go. Software stays because of its
  // Microsoft branch.
  ASSERT_TRUE(registry->prune_key(kCu, "software\\plexa llc\\plexa"));
  EXPECT_EQ(registry->open_key(kCu, "Software\\PLEXA LLC").error(), reg_error::not_found);
  EXPECT_TRUE(registry->open_key(kCu, "Software"));

  // A missing key is nothing to prune; the hive itself is no key.
  EXPECT_TRUE(registry->prune_key(kCu, "Software\\Nothing\\Here"));
  EXPECT_EQ(registry->prune_key(kCu, "").error(), reg_error::invalid_parameter);
  // This was the last value in the hive. Pruning now climbs through all five levels, from GameDVR
  // up to Software itself.
  ASSERT_TRUE(registry->delete_value(kCu, "Software\\Microsoft\\Windows\\CurrentVersion\\GameDVR", "On"));
  ASSERT_TRUE(registry->prune_key(kCu, "Software\\Microsoft\\Windows\\CurrentVersion\\GameDVR"));
  EXPECT_EQ(registry->open_key(kCu, "Software").error(), reg_error::not_found);
}

// These names would mean something as file names: the folder itself, its parent, a separator, an
// escape. All are written before any is read back, so two names that share one place would show up
// as a wrong value.
TEST_P(BothHives, HostileNamesAreKeysLikeAnyOther) {
  for (const char* name : {".", "..", "/", "../..", "%2E", "con", "a/b"}) {
    ASSERT_TRUE(registry->set_value(kCu, std::string("Top\\") + name, name, RegValue::text(name), true)) << name;
  }
  for (const char* name : {".", "..", "/", "../..", "%2E", "con", "a/b"}) {
    EXPECT_EQ(registry_read_text(*registry, kCu, std::string("Top\\") + name, name), name);
  }
  // Taken as a path, "Top\\.." would be the folder above Top. Here it is just one key, and its
  // neighbour "." and its parent have to survive.
  ASSERT_TRUE(registry->delete_tree(kCu, "Top\\.."));
  EXPECT_TRUE(registry->open_key(kCu, "Top\\."));
  EXPECT_TRUE(registry->open_key(kCu, "Top"));
}

TEST(FileRegistry, EveryFileStaysInsideTheHiveFolder) {
  test::TempDir dir;
  const fs::path root = dir.path() / "hive";
  auto registry = make_file_registry(root);
  // Longer than the 255 bytes that common Linux file systems allow for one file name, so it cannot
  // be stored under its own name.
  const std::string long_name(300, 'x');
  for (const std::string& name : std::vector<std::string>{".", "..", "/", "..\\..", long_name}) {
    ASSERT_TRUE(registry->set_value(kCu, name, name, RegValue::text(name), true)) << name;
    EXPECT_EQ(registry_read_text(*registry, kCu, name, name), name);
  }
  // The walk starts one level above the hive, so that a file which escaped into the neighbourhood
  // is met as well. The relative path of such a file begins with "..", and that of the root itself
  // is ".".
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    const auto relative = entry.path().lexically_relative(root);
    EXPECT_FALSE(relative.empty() || *relative.begin() == "..") << entry.path();
    EXPECT_LE(entry.path().filename().string().size(), 255u);
  }
  // Exactly 0700: the owner may do everything, group and others nothing.
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(FileRegistry, ReadingOrRemovingFromAHiveThatIsNotThereMakesNothing) {
  test::TempDir dir;
  const fs::path root = dir.path() / "hive";
  auto registry = make_file_registry(root);
  const std::string key = "Software\\PLEXA LLC\\Plexa";
  EXPECT_EQ(registry->open_key(kCu, key).error(), reg_error::not_found);
  EXPECT_EQ(registry->get_value(kCu, key, "").error(), reg_error::not_found);
  EXPECT_EQ(registry->list_values(kCu, key).error(), reg_error::not_found);
  EXPECT_TRUE(registry->delete_value(kCu, key, ""));
  EXPECT_TRUE(registry->delete_tree(kCu, key));
  EXPECT_TRUE(registry->prune_key(kCu, key));
  // Checked before the first write, since three reads and three removals must not have made even
  // the root folder.
  EXPECT_FALSE(fs::exists(root));
  // The first write makes it.
  ASSERT_TRUE(registry->set_value(kCu, key, "", RegValue::text("/dir"), true));
  EXPECT_EQ(registry_read_text(*registry, kCu, key, ""), "/dir");
}

TEST(FileRegistry, WritesTheDocumentedRecordAndRefusesADamagedOne) {
  test::TempDir dir;
  auto registry = make_file_registry(dir.path());
  ASSERT_TRUE(registry->set_value(kCu, "Software\\Run", "Plexa", RegValue::text("/opt/plexa "), true));
  ASSERT_TRUE(registry->set_value(kCu, "Software\\Run", "n", RegValue::dword(2), true));
  ASSERT_TRUE(registry->set_value(kCu, "Software\\Run", "dir", RegValue::text("/h\xff"), true));
  // Each key is a folder named "k" plus its name in upper case, which is how spellings that differ
  // in case meet in one place. The first spelling survives inside the record, as "Run".
  const fs::path record = dir.path() / "HKCU" / "kSOFTWARE" / "kRUN" / "key.json";
  // Text that is not UTF-8 cannot stand in JSON as it is, so it is written as an object with
  // base64: the bytes 2f 68 ff become "L2j/". The values keep the order in which they were set.
  EXPECT_EQ(test::read_file_text(record),
            R"({"name":"Run","values":[{"name":"Plexa","type":"REG_SZ","data":"/opt/plexa "},)"
            R"({"name":"n","type":"REG_DWORD","data":2},)"
            R"({"name":"dir","type":"REG_SZ","data":{"bytes":"L2j/"}}]})"
            "\n");
  // The temporary stream closes at the end of this statement, so the cut-off record is on disk
  // before the next call reads it.
  std::ofstream(record) << "{\"name\":\"Run\",\"values\":[";
  EXPECT_EQ(registry->get_value(kCu, "Software\\Run", "n").error(), reg_error::corrupt);
  // Writing one value means rewriting the record that holds them all. Going on from an unreadable
  // one would drop the other values, so the set is refused too.
  EXPECT_EQ(registry->set_value(kCu, "Software\\Run", "n", RegValue::dword(3), false).error(), reg_error::corrupt);
  EXPECT_EQ(test::read_file_text(record), "{\"name\":\"Run\",\"values\":[") << "a damaged record is not overwritten";
}

TEST(FileRegistry, TheRootComesFromTheEnvironmentOrTheLocalDataHome) {
  test::EnvGuard env;
  env.set("PLEXA_REGISTRY_ROOT", "/tmp/hive-here");
  EXPECT_EQ(registry_default_root(), fs::path("/tmp/hive-here"));
  // A relative root is passed over. With LOCALAPPDATA unset the local data home comes from
  // XDG_DATA_HOME, which gives /data and plexa-registry below it.
  env.set("PLEXA_REGISTRY_ROOT", "relative");
  env.set("LOCALAPPDATA", std::nullopt);
  env.set("XDG_DATA_HOME", "/data");
  EXPECT_EQ(registry_default_root(), fs::path("/data/plexa-registry"));
}

// All values of a key share one record, so each set reads, changes and replaces the same file. If
// the two writers did not exclude each other, one would write back a record without the other's
// latest value, and fewer than 2 * 150 = 300 would remain.
TEST(FileRegistry, TwoProcessesWritingAtOnceLoseNothing) {
  test::TempDir dir;
  constexpr int kEach = 150;
  std::vector<pid_t> children;
  for (const char* writer : {"first", "second"}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens its own registry after the fork, so the two share the files and no object
      // in memory.
      auto registry = make_file_registry(dir.path());
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        const std::string name = std::string(writer) + "-" + std::to_string(i);
        if (!registry->set_value(kCu, "Shared\\Key", name, RegValue::dword(i), true)) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto values = make_file_registry(dir.path())->list_values(kCu, "Shared\\Key");
  ASSERT_TRUE(values);
  EXPECT_EQ(values->size(), 2u * kEach);
}

TEST(FileRegistry, AWriterKilledAtAnyPointLeavesAWholeRecordAndTheNextOpenNoTemporary) {
  test::TempDir dir;
  const fs::path root = dir.path() / "hive";
  // The key is made beforehand, so the writers can pass false and the kills land in the writing of
  // the value, not in the making of folders.
  ASSERT_TRUE(make_file_registry(root)->create_key(kCu, "Software\\Plexa"));
  // A long text, so that kills land inside writes too.
  constexpr std::size_t kSize = 64 * 1024;
  auto registry = make_file_registry(root);
  test::kill_writers_then_reopen(
      8,
      [&](int, int n) {
        if (!registry->set_value(kCu, "Software\\Plexa", "Record", RegValue::text(test::one_letter_record(n, kSize)),
                                 false)) {
          ::_exit(2);
        }
      },
      [&](int round, bool any_finished) {
        // A new registry is opened before the folder is examined, because the opening is what must
        // clear away leftovers of the killed writer.
        registry = make_file_registry(root);
        EXPECT_EQ(test::temporaries_in(root), std::vector<std::string>{}) << "round " << round;
        auto read = registry->get_value(kCu, "Software\\Plexa", "Record");
        // If no writer got through a whole set, the value may not exist yet. Once it can be read,
        // it has to pass the check below in any case.
        if (!any_finished && !read) return;
        ASSERT_TRUE(read) << "round " << round;
        // One of the values written whole: they cycle through 26 letters.
        bool whole = false;
        for (int n = 0; n < 26; ++n) whole = whole || *read == RegValue::text(test::one_letter_record(n, kSize));
        EXPECT_TRUE(whole) << "round " << round;
      });
}

TEST(FileRegistry, AKeyWriterKilledAtAnyPointLeavesWholeKeysAndTheNextOpenNoHalfMadeFolder) {
  test::TempDir dir;
  const fs::path root = dir.path() / "hive";
  auto key = [](int i) { return "Software\\Tree\\K" + std::to_string(i) + "\\Deep"; };
  constexpr int kKeys = 8;
  // Gives the walk below a root to start from: recursive_directory_iterator throws on a missing
  // folder, and a kill may come before a writer has made anything.
  ASSERT_TRUE(make_file_registry(root)->create_key(kCu, "Software"));
  auto registry = make_file_registry(root);
  // Keys made and removed in turn: kills land inside the making and the
  // removal of key folders.
  test::kill_writers_then_reopen(
      16,
      [&](int, int n) {
        // Odd steps make the eight branches, even steps remove the whole tree. A removal that
        // finds no tree counts as success, so the steps may begin with either, also after a kill.
        for (int i = 0; i < kKeys; ++i) {
          if (n % 2 == 1 && !registry->create_key(kCu, key(i))) ::_exit(2);
        }
        if (n % 2 == 0 && !registry->delete_tree(kCu, "Software\\Tree")) ::_exit(2);
      },
      [&](int round, bool) {
        registry = make_file_registry(root);
        std::vector<std::string> half_made;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
          const std::string name = entry.path().filename().string();
          // Folders of finished keys begin with "k", so a leading "~" marks one that was still
          // being made or removed.
          if (name.starts_with("~")) half_made.push_back(name);
        }
        EXPECT_EQ(half_made, std::vector<std::string>{}) << "round " << round;
        EXPECT_EQ(test::temporaries_in(root), std::vector<std::string>{}) << "round " << round;
        for (int i = 0; i < kKeys; ++i) {
          auto values = registry->list_values(kCu, key(i));
          // A kill may leave a key present or absent, both are whole states. Any other error, such
          // as corrupt, means that half a key was left.
          EXPECT_TRUE(values || values.error() == reg_error::not_found) << key(i) << " round " << round;
        }
      });
}

TEST(RegistryRecord, RefusesWhatItWouldNotWrite) {
  // Each text breaks one rule and should be sound otherwise, so that a refusal points to its
  // label. 4294967296 is 2^32, one more than a dword holds. "v" and "V" are one name, since names
  // compare without case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "[1"},
      {"trailing bytes", R"({"name":"a","values":[]} x)"},
      {"no name", R"({"values":[]})"},
      {"no values", R"({"name":"a"})"},
      {"unknown type", R"({"name":"a","values":[{"name":"v","type":"REG_LINK","data":""}]})"},
      {"dword too big", R"({"name":"a","values":[{"name":"v","type":"REG_DWORD","data":4294967296}]})"},
      {"negative dword", R"({"name":"a","values":[{"name":"v","type":"REG_DWORD","data":-1}]})"},
      {"text as number", R"({"name":"a","values":[{"name":"v","type":"REG_SZ","data":1}]})"},
      {"bad base64", R"({"name":"a","values":[{"name":"v","type":"REG_BINARY","data":"A"}]})"},
      {"text bytes not base64", R"({"name":"a","values":[{"name":"v","type":"REG_SZ","data":{"bytes":"A"}}]})"},
      {"text bytes and more", R"({"name":"a","values":[{"name":"v","type":"REG_SZ","data":{"bytes":"","x":1}}]})"},
      {"text object without bytes", R"({"name":"a","values":[{"name":"v","type":"REG_SZ","data":{}}]})"},
      {"no data", R"({"name":"a","values":[{"name":"v","type":"REG_SZ"}]})"},
      {"one name twice", R"({"name":"a","values":[{"name":"v","type":"REG_SZ","data":""},{"name":"V","type":"REG_SZ","data":""}]})"},
      {"duplicate key", R"({"name":"a","name":"b","values":[]})"},
  };
  for (const auto& [label, text] : cases) EXPECT_FALSE(registry_parse_record(text)) << label;
  // 2^64 - 1, the largest qword. A parser that went through a double would round it and miss the
  // eight ff bytes expected below.
  auto record = registry_parse_record(R"({"name":"a","values":[{"name":"q","type":"REG_QWORD","data":18446744073709551615}]})");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->values[0].value.data, std::string(8, '\xff'));
}

}  // namespace
}  // namespace plexa::platform
