// Carry-over from the predecessor app: the file half against small fixture
// folders, the start-at-sign-in half against fake entries, and the lines.
#include "core/carryover.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "file_text.hpp"
#include "platform/fake_autostart_entries.hpp"
#include "core/status.hpp"
#include "temp_dir.hpp"

namespace plexa {
namespace {

namespace fs = std::filesystem;
using Kind = CarryOutcome::Kind;
using Marker = CarryOutcome::Marker;

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the code under test looks at it.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Stands in for this app's own start-at-sign-in entry. The fail switch affects turning it on and
// nothing else.
class FakeAutostart final : public fw::Autostart {
 public:
  std::expected<void, std::string> enable() override {
    if (fail) return std::unexpected(std::string("the entry could not be written"));
    enabled = true;
    return {};
  }
  std::expected<void, std::string> disable() override {
    enabled = false;
    return {};
  }
  std::expected<bool, std::string> is_enabled() override { return enabled; }

  bool enabled = false;
  bool fail = false;
};

// The messages of the log's lines (time stamp cut off).
std::vector<std::string> messages(const StatusLog& log) {
  std::vector<std::string> out;
  // The time stamp takes the first 21 characters. A shorter line would make substr throw, so a
  // changed stamp format shows up here first.
  for (const std::string& line : status_log_copy(log)) out.push_back(line.substr(21));
  return out;
}

// Holds a roaming folder with the predecessor's data and this app's store beside each other. None
// of the folders is created up front, because a missing one is itself a case to test.
class Carry : public ::testing::Test {
 protected:
  fs::path roaming() const { return dir_.path() / "roaming"; }
  fs::path predecessor() const { return roaming() / "Plexa"; }
  fs::path store() const { return roaming() / "plexa-app" / "userData"; }

  CarryOutcome files() { return migrate_files(roaming(), store()); }

  std::vector<std::string> report(const CarryOutcome& outcome) {
    StatusLog log(std::nullopt);
    migrate_report(log, outcome, &entries, &autostart);
    return messages(log);
  }

  test::TempDir dir_;
  platform::FakeAutostartEntries entries;
  FakeAutostart autostart;
};

// Four files are looked for in a fixed order, and the ones the predecessor lacks are listed as
// left with the reason. No sign-in entry exists, so the report is this single line.
TEST_F(Carry, FirstLaunchCarriesWhatThePredecessorHasInOrder) {
  put(predecessor() / "config.json", R"({"lang":"de"})");
  put(predecessor() / "analytics-id.json", R"({"id":"x"})");

  CarryOutcome outcome = files();
  EXPECT_EQ(outcome.kind, Kind::examined);
  EXPECT_EQ(outcome.carried, (std::vector<std::string>{"config.json", "analytics-id.json"}));
  EXPECT_EQ(outcome.marker, Marker::not_attempted);
  EXPECT_EQ(test::read_file_text(store() / "config.json"), R"({"lang":"de"})");
  EXPECT_EQ(report(outcome),
            (std::vector<std::string>{
                "[migrate] carried from the Electron app: [config.json, analytics-id.json]; left: "
                "[vorta-consent.json (Electron has none), analytics-version.json (Electron has none)]",
            }));
  EXPECT_FALSE(fs::exists(store() / "account-invite.json")) << "the main window shows its first run";
}

TEST_F(Carry, EachFileTakesTheFirstRuleThatApplies) {
  struct Case {
    std::string file;
    std::function<void(const fs::path& src)> make;
    std::optional<std::string> reason;  // nothing: carried
  };
  // The wrapping {"a":" and "} take 8 bytes, so 0x100000 - 8 letters make a file of exactly
  // 0x100000 bytes, which is still carried. One letter more is too large. A folder under the
  // file's name gets the same reason as a file that is too large.
  const std::vector<Case> cases = {
      {"config.json", [](const fs::path& p) { put(p, "{\"a\":\"" + std::string(0x100000 - 8, 'x') + "\"}"); },
       std::nullopt},
      {"config.json", [](const fs::path& p) { put(p, "{\"a\":\"" + std::string(0x100000 - 7, 'x') + "\"}"); },
       "not a file, or too large"},
      {"config.json", [](const fs::path& p) { fs::create_directories(p); }, "not a file, or too large"},
      {"config.json", [](const fs::path& p) { put(p, "[1,2]"); }, "not a JSON object"},
      {"config.json", [](const fs::path& p) { put(p, "{\"a\":"); }, "not a JSON object"},
      {"config.json", [](const fs::path& p) { put(p, "{} {}"); }, "not a JSON object"},
      {"config.json", [](const fs::path& p) { put(p, "{}"); }, std::nullopt},
      {"config.json", [](const fs::path&) {}, "Electron has none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason.value_or("carried"));
    fs::remove_all(roaming());
    // The folder has to exist even for the case that writes no file. Without it the outcome would
    // be that there is no predecessor, and no file would be examined.
    fs::create_directories(predecessor());
    c.make(predecessor() / c.file);
    CarryOutcome outcome = files();
    ASSERT_EQ(outcome.kind, Kind::examined);
    if (c.reason) {
      // config.json is the first file looked at, so its entry is at the front, ahead of the three
      // that are absent in every case.
      EXPECT_EQ(outcome.left.front(), (CarryLeft{c.file, *c.reason}));
      EXPECT_FALSE(fs::exists(store() / c.file));
    } else {
      EXPECT_EQ(outcome.carried, std::vector<std::string>{c.file});
      EXPECT_EQ(test::read_file_text(store() / c.file), test::read_file_text(predecessor() / c.file));
    }
    // Each of the four files ends in exactly one of the two lists; none is dropped without a word.
    EXPECT_EQ(outcome.left.size() + outcome.carried.size(), 4u);
  }
}

TEST_F(Carry, WhatThisAppHasIsNeverOverwritten) {
  put(predecessor() / "config.json", R"({"newer":true})");
  put(predecessor() / "vorta-consent.json", R"({"ok":true})");
  // Only config.json is in the store, not the first-run marker, so this still counts as a first
  // launch and the other file is carried.
  put(store() / "config.json", R"({"mine":true})");

  CarryOutcome outcome = files();
  EXPECT_EQ(outcome.carried, std::vector<std::string>{"vorta-consent.json"});
  EXPECT_EQ(outcome.left.front(), (CarryLeft{"config.json", "this app already has it"}));
  EXPECT_EQ(test::read_file_text(store() / "config.json"), R"({"mine":true})");
}

TEST_F(Carry, TheMarkerFollowsThePredecessorsFirstRun) {
  // The text is not JSON on purpose: that the file exists is enough. The marker gets its own fixed
  // text and is not a copy.
  put(predecessor() / "account-invite.json", "anything");
  CarryOutcome outcome = files();
  EXPECT_EQ(outcome.marker, Marker::written);
  EXPECT_EQ(test::read_file_text(store() / "account-invite.json"), R"({"invited":true})");
  auto lines = report(outcome);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "[migrate] first run skipped: the Electron app already took this player through its own");

  // The next launch finds the marker: nothing is read, touched or carried.
  put(predecessor() / "config.json", "{}");
  // A sign-in entry and a new file are laid out as bait. The cleared call list then shows that a
  // later launch does not even read the entry.
  entries.entries["plexa-app"] = {};
  entries.calls.clear();
  CarryOutcome second = files();
  EXPECT_EQ(second.kind, Kind::not_first_launch);
  EXPECT_EQ(report(second), std::vector<std::string>{"[migrate] not the first launch: nothing to carry"});
  EXPECT_FALSE(fs::exists(store() / "config.json"));
  EXPECT_TRUE(entries.calls.empty());
}

TEST_F(Carry, AStoreThatCannotBeWrittenLeavesEverythingAndFailsTheMarker) {
  put(predecessor() / "config.json", "{}");
  put(predecessor() / "account-invite.json", "{}");
  // A plain file sits where the store's parent folder belongs, so the store cannot be created and
  // every write into it fails.
  put(roaming() / "plexa-app", "a file where the data folder should be");

  CarryOutcome outcome = files();
  EXPECT_EQ(outcome.left.front(), (CarryLeft{"config.json", "could not write it"}));
  // The predecessor did finish its first run, so the marker was tried. Failed is kept apart from
  // not attempted because the player will see the first run again and the log should say why.
  EXPECT_EQ(outcome.marker, Marker::failed);
  auto lines = report(outcome);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[migrate] first run NOT skipped: could not write the first-run marker");
}

TEST_F(Carry, OutcomesWithoutAnExamination) {
  CarryOutcome none = files();
  EXPECT_EQ(none.kind, Kind::no_predecessor);
  EXPECT_EQ(report(none), std::vector<std::string>{"[migrate] no Electron app data on this PC"});
  // One read and no removal: without an entry there is nothing to take over. The sign-in step does
  // not depend on the predecessor's files being there.
  EXPECT_EQ(entries.calls, std::vector<std::string>{"read plexa-app"}) << "the sign-in step still runs";

  entries.calls.clear();
  // The roaming folder is passed as an error, whose text ends up in the report. In this case the
  // sign-in step is left out altogether.
  CarryOutcome no_roaming = migrate_files(std::unexpected(std::string("HOME is not set")), store());
  EXPECT_EQ(no_roaming.kind, Kind::no_roaming_folder);
  EXPECT_EQ(report(no_roaming),
            std::vector<std::string>{"[migrate] no roaming folder to look in: HOME is not set"});
  EXPECT_TRUE(entries.calls.empty());
}

// The old entry is removed first, and this app's own is turned on only after that. If the removal
// is refused, nothing is turned on, so the two apps do not both start at sign-in.
TEST_F(Carry, StartAtSignInFollowsThePredecessorsChoice) {
  struct Case {
    std::string name;
    std::optional<platform::AutostartEntry> entry;
    std::optional<platform::WindowsError> remove_error;
    bool enable_fails;
    std::vector<std::string> lines;
    bool own_enabled;
    bool entry_left;
  };
  const std::string kept = "[migrate] Windows kept the Electron app's start-at-sign-in (5)";
  // If turning on the own entry fails, the old one is already gone and is not put back. An entry
  // that vanished before the removal counts as removed, so the choice still carries over; the fake
  // keeps its copy then, hence the last true.
  const std::vector<Case> cases = {
      {"no entry", std::nullopt, std::nullopt, false, {}, false, false},
      {"on",
       platform::AutostartEntry{false},
       std::nullopt,
       false,
       {"[migrate] start at sign-in: on, as it was in the Electron app"},
       true,
       false},
      {"off",
       platform::AutostartEntry{true},
       std::nullopt,
       false,
       {"[migrate] start at sign-in: off, as it was in the Electron app"},
       false,
       false},
      {"on, own entry fails",
       platform::AutostartEntry{false},
       std::nullopt,
       true,
       {"[migrate] start at sign-in: could not turn it on (the entry could not be written)"},
       false,
       false},
      {"removal refused", platform::AutostartEntry{true}, platform::error_access_denied, false, {kept}, false, true},
      {"removal refused, was on", platform::AutostartEntry{false}, platform::error_access_denied, false, {kept}, false,
       true},
      {"gone meanwhile",
       platform::AutostartEntry{false},
       platform::error_file_not_found,
       false,
       {"[migrate] start at sign-in: on, as it was in the Electron app"},
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fakes start afresh for each case, or an entry or an enabled flag from the case before
    // would decide the result.
    entries = {};
    autostart = {};
    if (c.entry) entries.entries["plexa-app"] = *c.entry;
    entries.remove_error = c.remove_error;
    autostart.fail = c.enable_fails;

    auto lines = report(files());
    // No predecessor folder is made in this test, so the first line is about the files and is cut
    // off before the comparison.
    lines.erase(lines.begin());  // "no Electron app data on this PC"
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(autostart.enabled, c.own_enabled);
    EXPECT_EQ(entries.entries.contains("plexa-app"), c.entry_left);
    if (c.entry_left) {
      // A refused removal must leave the entry as it was. If the disabled mark were lost, the old
      // app would start again although the user had turned it off.
      EXPECT_EQ(entries.entries["plexa-app"].disabled, c.entry->disabled)
          << "the user's off mark stays with it";
    }
  }
}

}  // namespace
}  // namespace plexa
