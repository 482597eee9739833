// Updating the real program, driven from its page as a user does it: the
// page finds 1.0.0 on the web double's release feed and offers it; the
// offer's buttons are clicked with the pointer (XTest, where the page draws
// them) and what the offer shows is read through WebKit's remote inspector.
// The roads: Download, Pause mid-download and Download again until the
// verified installer is there; "Restart to update", where the installer
// double runs the verified bytes with the relaunch arguments and starts the
// next release, which puts the window back and tells its page once; and
// "Install when I quit", where quitting runs the installer without a
// relaunch and the next start says once what changed. And the start after
// an update on its own: the resume record is read once and deleted.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "file_text.hpp"
#include "loopback_port.hpp"
#include "webkit_remote_page.hpp"
#include "page_pointer.hpp"
#include "plexa_home.hpp"
#include "web_double_process.hpp"
#include "x11_windows.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;
using common::Json;
namespace fs = std::filesystem;

class UpdateE2e : public test::PlexaHome {
 protected:
  std::filesystem::path record() const { return roaming() / "plexa-app" / "update-resume.json"; }

  void run_until_ready(const std::vector<std::string>& args, const std::string& name, const std::string& ready) {
    auto program = launch(args, name);
    ASSERT_TRUE(program->started());
    ASSERT_TRUE(test::eventually([&] { return log().find(ready) != std::string::npos; }))
        << log() << program->standard_error();
    auto quitter = launch({"--quit"}, name + "-quit");
    EXPECT_EQ(quitter->wait(), 0) << quitter->standard_error();
    EXPECT_EQ(program->wait(), 0) << program->standard_error();
  }
};

TEST_F(UpdateE2e, TheRelaunchedProgramRestoresTheWindowAndThePageItsTabOnce) {
  // A first run makes the data folders and passes the first-run screen.
  run_until_ready({}, "first", "[core] main page ready at index.html#/start");
  ASSERT_TRUE(common::atomic_write(record(),
                                   R"({"from":"0.98.0","to":"0.99.0","tab":"settings","window":{"visible":true,)"
                                   R"("minimized":false,"maximized":false,"focused":true,"x":40.0,"y":30.0,)"
                                   R"("w":900.0,"h":640.0}})"));
  run_until_ready({"--pl-updated"}, "updated", "[core] main page ready at index.html#/settings");
  const std::string after = log();
  EXPECT_EQ(test::count_occurrences(after, "[updates] updated from 0.98.0 to 0.99.0; the window goes back where it was"),
            1u)
      << after;
  EXPECT_FALSE(std::filesystem::exists(record()));

  // The next start finds no record: nothing is said, no tab is chosen.
  run_until_ready({}, "later", "[core] main page ready at index.html:");
  EXPECT_EQ(test::count_occurrences(log(), "[updates]"), 1u) << log();
}

// The process running `program`, as /proc lists it.
std::optional<pid_t> running(const fs::path& program) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::error_code unreadable;
    if (fs::read_symlink(entry.path() / "exe", unreadable) == program) return std::stoi(entry.path().filename());
  }
  return std::nullopt;
}

// The running release's update offer, with the web double's feed announcing
// 1.0.0 (the installer double, signed with the test build's updater key).
class UpdateOffer : public UpdateE2e {
 protected:
  void SetUp() override {
    UpdateE2e::SetUp();
    ASSERT_TRUE(x11.open()) << "no X display";
    ASSERT_TRUE(web.started());
    fs::create_directories(installer.parent_path());
    fs::copy_file(PLEXA_INSTALLER_DOUBLE, installer);
    const std::string sign = "minisign -S -s '" + (test::test_trust_dir / "updater.key").string() + "' -m '" +
                             installer.string() + "' -t 'timestamp:1\tversion:1.0.0' >/dev/null";
    ASSERT_EQ(std::system(("bash -c \"" + sign + "\"").c_str()), 0);
    const std::string signature = common::base64_encode(test::read_file_text(installer.string() + ".minisig"));
    ASSERT_TRUE(web.script({{"path", "/releases/native/latest.json"},
                            {"status", 200},
                            {"body", common::json_write(Json{
                                         {"version", "1.0.0"},
                                         {"platforms",
                                          {{"linux-x86_64-classic",
                                            {{"url", "https://127.0.0.1/dl/installer"}, {"signature", signature}}}}}})}}));
  }

  void TearDown() override {
    if (!program || program->wait(0ms).has_value()) return;
    auto quitter = launch({"--quit"}, "quitter");
    EXPECT_EQ(quitter->wait(), 0) << quitter->standard_error();
    EXPECT_EQ(program->wait(), 0) << program->standard_error();
  }

  std::map<std::string, std::string> program_env() const {
    auto environment = env();
    environment["PLEXA_TEST_CONNECT_TO"] = web.connect_to("127.0.0.1");
    environment["PLEXA_INSTALLER_DOUBLE_RECORD"] = (home() / "installer.json").string();
    environment["PLEXA_INSTALLER_DOUBLE_PROGRAM"] = PLEXA_NEXT_BIN;
    environment["PLEXA_INSTALLER_DOUBLE_PARENT"] = PLEXA_BIN;
    environment["WEBKIT_INSPECTOR_HTTP_SERVER"] = fmt::format("127.0.0.1:{}", inspector_port);
    environment["PLEXA_INSTALLER_DOUBLE_INSPECTOR"] = fmt::format("127.0.0.1:{}", relaunch_inspector_port);
    return environment;
  }

  // Starts `binary` in the folder `name` of the home and finds its window.
  void start(const char* binary, const std::string& name) {
    fs::create_directories(home() / name);
    const std::size_t ready_before = test::count_occurrences(log(), ready_line);
    // Each program listens on an inspector port of its own: a port an ended
    // program listened on can stay held by its closed connections for a
    // while, and the next program could not bind it.
    inspector_port = another_listen_port();
    relaunch_inspector_port = another_listen_port();
    program = std::make_unique<test::ChildProcess>(binary, std::vector<std::string>{}, program_env(), home() / name);
    ASSERT_TRUE(program->started());
    ASSERT_NO_FATAL_FAILURE(inspect_after_ready(ready_before + 1));
    ASSERT_TRUE(test::eventually([&] { return (main = x11.find(program->pid(), "Plexa")).has_value(); }));
  }

  // Connects to the main page once the log has said `times` that a main
  // page is ready.
  void inspect_after_ready(std::size_t times) {
    ASSERT_TRUE(test::eventually([&] { return test::count_occurrences(log(), ready_line) >= times; }))
        << log() << (program ? program->standard_error() : "");
    page.emplace(inspector_port);
    std::expected<void, std::string> opened;
    ASSERT_TRUE(test::eventually([&] { return (opened = page->open("native://localhost/index.html")).has_value(); }))
        << opened.error();
  }

  std::string evaluate(const std::string& expression) { return test::evaluate_text(*page, expression); }

  // What the update offer shows: its text, its buttons and its progress bar
  // (null while the offer is hidden).
  Json offer() {
    return Json::parse(evaluate(R"(JSON.stringify((() => {
      const bar = document.querySelector(".update-bar");
      if (!bar || bar.hidden) return null;
      const progress = bar.querySelector("progress");
      return {
        text: bar.querySelector(".update-text").textContent,
        buttons: [...bar.querySelectorAll(".update-action")].map((button) => button.textContent),
        progress: progress ? { indeterminate: progress.position === -1, value: progress.value, max: progress.max }
                           : null,
      };
    })()))"),
                       nullptr, false);
  }

  // Waits until the offer shows `text` with exactly `buttons`.
  bool offer_shows(const std::string& text, const std::vector<std::string>& buttons) {
    return test::eventually([&] {
      shown = offer();
      return shown.is_object() && shown["text"] == text && shown["buttons"] == Json(buttons);
    });
  }

  // Clicks the offer's button `label`.
  bool press(const std::string& label) {
    return test::click_element(
        *page, x11, *main,
        fmt::format(R"([...document.querySelectorAll(".update-bar:not([hidden]) .update-action")].find(
                         (button) => button.textContent === {}))",
                    Json(label).dump()));
  }

  // From now on the page keeps every `update:progress` it hears.
  void record_progress() {
    evaluate(R"((window.progressHeard = [],
                 window.__PLEXA__.listen("update:progress", (message) => window.progressHeard.push(message.payload))
                   .then(() => { window.progressListening = true; }),
                 "listening"))");
    ASSERT_TRUE(test::eventually([&] { return evaluate("String(window.progressListening)") == "true"; }));
  }
  Json progress_heard() { return Json::parse(evaluate("JSON.stringify(window.progressHeard)"), nullptr, false); }

  // What the installer double recorded once it has (it starts as the
  // program ends); with `key`, once the record has that key.
  Json installer_saw(const std::string& key = "args") {
    Json seen;
    EXPECT_TRUE(test::eventually([&] {
      seen = Json::parse(test::read_file_text(home() / "installer.json"), nullptr, false);
      return seen.is_object() && seen.contains(key);
    })) << seen.dump();
    return seen.is_object() ? seen : Json::object();
  }

  std::size_t installer_requests() {
    return static_cast<std::size_t>(std::ranges::count_if(
        web.requests(), [](const Json& request) { return request.value("target", "") == "/dl/installer"; }));
  }

  // The update folders under the local data folder.
  std::vector<fs::path> update_folders() const {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(home() / "local", error)) {
      if (entry.path().filename().string().starts_with("update-")) found.push_back(entry.path());
    }
    return found;
  }

  // Files under the home, but for the published ones, that begin with the
  // installer's first 64 KiB: what a download left on disk.
  std::vector<fs::path> installer_copies() const {
    const std::string bytes = test::read_file_text(installer);
    const std::string start = bytes.substr(0, 64 * 1024);
    std::vector<fs::path> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(home(), fs::directory_options::skip_permission_denied, error);
         it != fs::recursive_directory_iterator();
         it.increment(error)) {
      if (it->path() == home() / "publish") {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file(error) || it->file_size(error) < start.size()) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::string head(start.size(), '\0');
      if (in.read(head.data(), static_cast<std::streamsize>(head.size())) && head == start) {
        found.push_back(it->path());
      }
    }
    return found;
  }

  static constexpr const char* ready_line = "[core] main page ready at ";
  static constexpr const char* available = "Plexa 1.0.0 is available.";
  static constexpr const char* ready = "Plexa 1.0.0 is ready.";

  test::WebDoubleProcess web{home() / "web", home() / "publish"};
  const fs::path installer = home() / "publish" / "dl" / "installer";
  test::X11Windows x11;
  // A listen port for a program that none of this test's programs had.
  std::uint16_t another_listen_port() {
    std::uint16_t port = 0;
    do {
      port = test::program_listen_port();
    } while (std::ranges::find(used_ports, port) != used_ports.end());
    used_ports.push_back(port);
    return port;
  }

  std::vector<std::uint16_t> used_ports;
  std::uint16_t inspector_port = 0;
  // The inspector port of the release the installer starts.
  std::uint16_t relaunch_inspector_port = 0;
  std::optional<test::PageInspector> page;
  std::unique_ptr<test::ChildProcess> program;
  std::optional<Window> main;
  Json shown;
};

TEST_F(UpdateOffer, PausedMidDownloadAndDownloadedAgainUntilVerified) {
  // A slow line that stops halfway, twice: first without a length, then
  // with one; the third download gets the whole file at once.
  const Json pace = {{"bytes", std::max<std::uintmax_t>(fs::file_size(installer) / 64, 1)}, {"ms", 40}};
  const Json stalled = {{"path", "/dl/installer"}, {"publish", true}, {"pace", pace}, {"stall", "body"}, {"times", 1}};
  ASSERT_TRUE(web.script(stalled));
  Json unsized = stalled;
  unsized["length"] = "chunked";
  ASSERT_TRUE(web.script(unsized));

  ASSERT_NO_FATAL_FAILURE(start(PLEXA_BIN, "old"));
  ASSERT_NO_FATAL_FAILURE(record_progress());
  ASSERT_TRUE(offer_shows(available, {"Download"})) << shown.dump();

  // No length: the bar cannot say how far the download is.
  ASSERT_TRUE(press("Download"));
  Json heard;
  ASSERT_TRUE(test::eventually([&] { return !(heard = progress_heard()).empty(); })) << offer().dump();
  for (const Json& event : heard) EXPECT_TRUE(event["total"].is_null()) << heard.dump();
  ASSERT_TRUE(offer_shows("Downloading Plexa 1.0.0\u2026", {"Pause"})) << shown.dump();
  EXPECT_EQ(shown["progress"]["indeterminate"], true) << shown.dump();
  ASSERT_TRUE(press("Pause"));
  ASSERT_TRUE(offer_shows("Download paused. Plexa 1.0.0 is available.", {"Download"})) << shown.dump();

  // With a length: the bar shows the part received.
  evaluate("(window.progressHeard = [], 'cleared')");
  ASSERT_TRUE(press("Download"));
  const std::uint64_t size = fs::file_size(installer);
  ASSERT_TRUE(test::eventually([&] {
    heard = progress_heard();
    shown = offer();
    return !heard.empty() && shown.is_object() && shown["progress"].is_object() &&
           shown["progress"]["indeterminate"] == false && shown["progress"]["value"] == heard.back()["done"];
  })) << heard.dump() << shown.dump();
  for (const Json& event : heard) EXPECT_EQ(event["total"], size) << heard.dump();
  EXPECT_EQ(shown["progress"]["max"], size);
  EXPECT_LT(heard.back()["done"].get<std::uint64_t>(), size);
  ASSERT_TRUE(press("Pause"));
  ASSERT_TRUE(offer_shows("Download paused. Plexa 1.0.0 is available.", {"Download"})) << shown.dump();

  // The whole file, verified; nothing of the stopped downloads is left.
  ASSERT_TRUE(press("Download"));
  ASSERT_TRUE(offer_shows(ready, {"Install when I quit", "Restart to update"})) << shown.dump() << log();
  EXPECT_EQ(test::count_occurrences(log(), "update 1.0.0 downloaded"), 1u) << log();
  EXPECT_EQ(installer_requests(), 3u);
  EXPECT_EQ(update_folders(), std::vector<fs::path>{});
  EXPECT_EQ(installer_copies(), std::vector<fs::path>{});
}

TEST_F(UpdateOffer, RestartToUpdateStartsTheVerifiedInstallerAndTheNextReleaseTakesOver) {
  ASSERT_NO_FATAL_FAILURE(start(PLEXA_BIN, "old"));
  // The user is on the settings tab when the update is ready.
  ASSERT_TRUE(test::click_element(*page, x11, *main, test::element_by_selector(R"(#tabs a[href="#/settings"])")));
  ASSERT_TRUE(test::eventually([&] { return evaluate("location.hash") == "#/settings"; }));
  ASSERT_TRUE(offer_shows(available, {"Download"})) << shown.dump();
  ASSERT_TRUE(press("Download"));
  ASSERT_TRUE(offer_shows(ready, {"Install when I quit", "Restart to update"})) << shown.dump() << log();
  // ... and has moved the window away from where it first opened.
  const std::pair<int, int> place{137, 91};
  x11.move(*main, place.first, place.second);
  ASSERT_TRUE(test::eventually([&] { return x11.origin(*main) == place; })) << "the window did not move";

  // Restart to update: the program ends, the installer starts the next release.
  const std::size_t ready_before = test::count_occurrences(log(), ready_line);
  ASSERT_TRUE(press("Restart to update"));
  ASSERT_EQ(program->wait(), 0) << log() << program->standard_error();
  const Json seen = installer_saw();
  EXPECT_EQ(seen["args"], (Json{"/P", "/UPDATE", "/R", "/ARGS", "--pl-updated"}));
  EXPECT_EQ(seen["sha256"], common::hex_encode(common::sha256(test::read_file_text(installer))));
  EXPECT_EQ(seen["folderMode"], "700");

  // The next release puts the window back, opens the tab and says once what
  // changed.
  inspector_port = relaunch_inspector_port;
  ASSERT_NO_FATAL_FAILURE(inspect_after_ready(ready_before + 1));
  const std::string after = log();
  EXPECT_EQ(test::count_occurrences(after, "[updates] updated from 0.99.0 to 1.0.0; the window goes back where it was"),
            1u)
      << after;
  EXPECT_EQ(test::count_occurrences(after, "[core] main page ready at index.html#/settings"), 1u) << after;
  std::optional<Window> next;
  ASSERT_TRUE(test::eventually([&] {
    const auto pid = running(PLEXA_NEXT_BIN);
    return pid && (next = x11.find(*pid, "Plexa")).has_value();
  }));
  EXPECT_TRUE(test::eventually([&] { return x11.origin(*next) == place; })) << "the window is not back where it was";
  EXPECT_TRUE(test::eventually(
      [&] { return evaluate("document.getElementById('notice').textContent") == "Plexa updated from 0.99.0 to 1.0.0."; }));
  EXPECT_EQ(installer_saw("parentEnded")["parentEnded"], true);
  EXPECT_FALSE(fs::exists(record()));

  // The next release runs; a second launch asks it to quit.
  auto quitter = launch({"--quit"}, "quit-next");
  EXPECT_EQ(quitter->wait(), 0) << quitter->standard_error();
  EXPECT_TRUE(test::eventually([&] { return test::count_occurrences(log(), "[app] quit (") == 1; })) << log();
}

TEST_F(UpdateOffer, InstallWhenIQuitRunsTheInstallerAsPlexaQuitsAndTheNextStartSaysSoOnce) {
  ASSERT_NO_FATAL_FAILURE(start(PLEXA_BIN, "old"));
  ASSERT_TRUE(offer_shows(available, {"Download"})) << shown.dump();
  ASSERT_TRUE(press("Download"));
  ASSERT_TRUE(offer_shows(ready, {"Install when I quit", "Restart to update"})) << shown.dump() << log();
  ASSERT_TRUE(press("Install when I quit"));
  ASSERT_TRUE(offer_shows("Plexa 1.0.0 installs when you quit.", {"Restart to update"})) << shown.dump();

  // Quit: the page asks for the install, the installer runs without a
  // relaunch and the program ends.
  auto quitter = launch({"--quit"}, "quitter");
  EXPECT_EQ(quitter->wait(), 0) << quitter->standard_error();
  ASSERT_EQ(program->wait(), 0) << log() << program->standard_error();
  const std::string quit_log = log();
  const auto saved = quit_log.find("[app] quit: the page's usage statistics were saved after ");
  const auto installing = quit_log.find("[updates] installing 1.0.0 as Plexa quits; the next start is 1.0.0");
  ASSERT_NE(saved, std::string::npos) << quit_log;
  ASSERT_NE(installing, std::string::npos) << quit_log;
  EXPECT_LT(saved, installing);
  const Json seen = installer_saw();
  EXPECT_EQ(seen["args"], (Json{"/P", "/UPDATE", "--pl-updated"}));
  EXPECT_EQ(seen["sha256"], common::hex_encode(common::sha256(test::read_file_text(installer))));
  EXPECT_EQ(seen["folderMode"], "700");
  EXPECT_FALSE(seen.contains("parentEnded")) << "the installer was asked to start the program again";
  EXPECT_EQ(test::read_file_text(record()), R"({"from":"0.99.0","to":"1.0.0","tab":null,"window":null})");
  EXPECT_EQ(update_folders().size(), 1u);

  // The next start is the new release: it says once what changed, puts no
  // window back and clears what the installer left.
  ASSERT_NO_FATAL_FAILURE(start(PLEXA_NEXT_BIN, "next"));
  const std::string after = log();
  EXPECT_EQ(test::count_occurrences(after, "[updates] updated from 0.99.0 to 1.0.0"), 1u) << after;
  EXPECT_EQ(test::count_occurrences(after, "the window goes back where it was"), 0u) << after;
  EXPECT_TRUE(test::eventually(
      [&] { return evaluate("document.getElementById('notice').textContent") == "Plexa updated from 0.99.0 to 1.0.0."; }));
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(update_folders(), std::vector<fs::path>{});

  // Once: a reloaded page hears nothing more.
  const std::size_t ready_before = test::count_occurrences(log(), ready_line);
  evaluate(R"((location.reload(), "reloading"))");
  ASSERT_NO_FATAL_FAILURE(inspect_after_ready(ready_before + 1));
  EXPECT_EQ(evaluate(R"(window.__PLEXA__.invoke("update_resumed").then((info) => window.resumed = JSON.stringify(info)),
                        "asked")"),
            "asked");
  EXPECT_TRUE(test::eventually([&] { return evaluate("String(window.resumed)") == "null"; }));
  EXPECT_EQ(evaluate("document.getElementById('notice').textContent"), "");
}

}  // namespace
}  // namespace plexa
