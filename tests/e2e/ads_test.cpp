// The ad rail in the real program. The main page reserves its column and the
// host lays the ad page double over it, reached through the CONNECT proxy
// double with the site's own certificate. The ad page reaches nothing of the
// host, its frames render and its script navigation stays in; real clicks
// leave for the desktop's https handler (a recording one in the throw-away
// home) under the click-out rules, and a page that cannot load leaves the
// rail empty.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "file_text.hpp"
#include "loopback_port.hpp"
#include "plexa_home.hpp"
#include "program_costs.hpp"
#include "web_double_process.hpp"
#include "webkit_remote_page.hpp"
#include "x11_windows.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The ad page double's rows (tools/ad_page_double/README.md), 40 CSS px each.
enum Row { elsewhere = 0, long_2048, long_2049, premium, blank, plain_http, userinfo, new_window, port_8443 };
// The creative's frame: the first ad slot, 8 CSS px below the rows, 80 high.
constexpr int creative_middle = 9 * 40 + 8 + 40;

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

struct RailBounds {
  int x = 0, y = 0, width = 0, height = 0;
};

class AdsE2e : public test::PlexaHome {
 protected:
  void SetUp() override {
    PlexaHome::SetUp();
    site_ = test::read_file_text(test::test_trust_dir / "site-host");
    while (!site_.empty() && (site_.back() == '\n' || site_.back() == '\r')) site_.pop_back();
    web_.emplace(home() / "web", ad_page_folder(), "web-site");
    ASSERT_TRUE(web_->started());
    fs::create_directories(home() / "proxy");
    proxy_.emplace(test::connect_proxy_program,
                   std::vector<std::string>{"--route", site_ + ":443=" + std::to_string(web_->port()), "--route",
                                            site_ + ":8443=" + std::to_string(web_->port())},
                   std::map<std::string, std::string>{}, home() / "proxy");
    ASSERT_TRUE(test::eventually([&] { return proxy_->standard_output().find('\n') != std::string::npos; }));
    proxy_port_ = common::Json::parse(proxy_->standard_output().substr(0, proxy_->standard_output().find('\n')))
                      .value("port", 0);
    install_https_handler();
  }

  void TearDown() override { quit(); }

  // What the web double publishes: the ad page double's folder.
  virtual fs::path ad_page_folder() const { return fs::path(PLEXA_SOURCE_DIR) / "tools" / "ad_page_double"; }

  void quit() {
    if (!program_ || !program_->started()) return;
    auto quitter = launch({"--quit"}, "quit");
    EXPECT_EQ(quitter->wait(), 0) << quitter->standard_error();
    EXPECT_EQ(program_->wait(), 0) << program_->standard_error();
    program_.reset();
  }

  // The desktop's default https handler of the home: a script that writes
  // each start's arguments as one tab-separated line.
  void install_https_handler() {
    const fs::path script = home() / "bin" / "record-https";
    fs::create_directories(script.parent_path());
    write_text(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\t' \"$a\"; done >> '" +
                                      opened_path().string() + "'\necho >> '" + opened_path().string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    fs::create_directories(home() / "share" / "applications");
    write_text(home() / "share" / "applications" / "record-https.desktop",
                          "[Desktop Entry]\nType=Application\nName=Record https\nNoDisplay=true\nExec=" +
                              script.string() + " --new-tab %u\nMimeType=x-scheme-handler/https;\n");
    fs::create_directories(home() / "config");
    write_text(home() / "config" / "mimeapps.list",
                          "[Default Applications]\nx-scheme-handler/https=record-https.desktop\n");
  }
  fs::path opened_path() const { return home() / "opened.txt"; }
  // Whether the handler was started with `--new-tab url`.
  bool opened(const std::string& url) const {
    return test::read_file_text(opened_path()).find("--new-tab\t" + url + "\t\n") != std::string::npos;
  }

  // With the web reached through `proxy_port` (the proxy double's by
  // default); the main page is open to `page`.
  void start(std::optional<int> proxy_port = std::nullopt) {
    auto env = this->env();
    env["XDG_DATA_HOME"] = (home() / "share").string();
    env["PLEXA_TEST_WEB_PROXY"] = "http://127.0.0.1:" + std::to_string(proxy_port.value_or(proxy_port_));
    env["WEBKIT_INSPECTOR_HTTP_SERVER"] = "127.0.0.1:" + std::to_string(inspector_port_);
    env["LANGUAGE"] = "ja";
    env["BROWSER"] = "";
    fs::create_directories(home() / "program");
    program_.emplace(PLEXA_BIN, std::vector<std::string>{}, env, home() / "program");
    ASSERT_TRUE(program_->started());
    ASSERT_TRUE(test::eventually([&] { return has("[ads] guest created at "); })) << log();
    ASSERT_TRUE(test::eventually([&] { return (window_ = windows_.find(program_->pid(), "Plexa")).has_value(); }));
  }

  bool has(const std::string& text) const { return log().find(text) != std::string::npos; }
  std::size_t count(const std::string& text) const { return test::count_occurrences(log(), text); }

  // Where the host last created the rail (physical px of the main window).
  RailBounds rail() const {
    const std::string text = log();
    const std::size_t at = text.rfind("[ads] guest created at ");
    RailBounds bounds;
    if (at != std::string::npos) {
      std::sscanf(text.c_str() + at, "[ads] guest created at %d,%d %dx%d", &bounds.x, &bounds.y, &bounds.width,
                  &bounds.height);
    }
    return bounds;
  }

  // The body of the last request the ad page made to `path`.
  std::optional<common::Json> posted(const std::string& path) {
    std::optional<common::Json> body;
    for (const auto& request : web_->requests()) {
      if (request.value("method", "") == "POST" && request.value("target", "") == path) {
        body = common::Json::parse(request.value("body", ""), nullptr, false);
      }
    }
    return body;
  }
  bool requested(const std::string& target) {
    for (const auto& request : web_->requests()) {
      if (request.value("target", "") == target) return true;
    }
    return false;
  }

  // A click in the middle of the ad page's width, `y` CSS px from its top.
  void click_rail(int y) {
    const auto origin = windows_.origin(*window_);
    ASSERT_TRUE(origin);
    const RailBounds bounds = rail();
    windows_.click_at(origin->first + bounds.x + bounds.width / 2, origin->second + bounds.y + y);
  }
  void click_row(int row) { click_rail(row * 40 + 20); }

  // The line the click-out rules wrote for `label`'s attempt number `nth`
  // (from 1), once it is there.
  std::string attempt(const std::string& label, std::size_t nth) {
    const std::string head = "[ads] a click out to " + label + ": ";
    std::string line;
    test::eventually([&] {
      const std::string text = log();
      std::size_t at = std::string::npos;
      for (std::size_t i = 0, from = 0; i < nth; ++i, from = at + 1) {
        if ((at = text.find(head, from)) == std::string::npos) return false;
      }
      line = text.substr(at + head.size(), text.find('\n', at) - at - head.size());
      return true;
    });
    return line;
  }

  // Clicks "Remove ads" beneath the rail.
  void click_remove_ads() {
    const auto origin = windows_.origin(*window_);
    ASSERT_TRUE(origin);
    const RailBounds bounds = rail();
    windows_.click_at(origin->first + bounds.x + bounds.width - 30, origin->second + bounds.y + bounds.height + 20);
  }

  std::string site_;
  std::uint16_t inspector_port_ = test::program_listen_port();
  std::optional<test::WebDoubleProcess> web_;
  std::optional<test::ChildProcess> proxy_;
  int proxy_port_ = 0;
  std::optional<test::ChildProcess> program_;
  test::X11Windows windows_;
  std::optional<Window> window_;
};

TEST_F(AdsE2e, TheRailSitsInItsColumnInThePagesLanguageReachesNothingAndHidesWithTheWindow) {
  start();
  const std::string ad_page = "https://" + site_ + "/app-ads/?lang=ja";

  // In the page's column: 300 px wide, 10 px from the right edge, below the
  // title bar, above the foot of the window.
  const RailBounds bounds = rail();
  const auto size = windows_.size(*window_);
  ASSERT_TRUE(size);
  EXPECT_EQ(bounds.width, 300) << log();
  EXPECT_EQ(bounds.x + bounds.width, size->first - 10) << log();
  EXPECT_GT(bounds.y, 20);
  EXPECT_LT(bounds.y + bounds.height, size->second - 10);

  // The ad page came through the proxy, in the page's language, and saw
  // the rail's size; none of the host's bridge or schemes reached it.
  ASSERT_TRUE(test::eventually([&] { return posted("/app-ads/probe").has_value(); })) << log();
  EXPECT_TRUE(requested("/app-ads/?lang=ja"));
  const common::Json probe = *posted("/app-ads/probe");
  EXPECT_EQ(probe["bridge"], "undefined") << probe.dump();
  EXPECT_EQ(probe["ipcFunction"], "undefined") << probe.dump();
  EXPECT_EQ(probe["handlers"], "undefined") << probe.dump();
  EXPECT_EQ(probe["ipc"], "blocked") << probe.dump();
  EXPECT_EQ(probe["plasset"], "blocked") << probe.dump();
  EXPECT_EQ(probe["native"], "blocked") << probe.dump();
  EXPECT_EQ(probe["lang"], "ja") << probe.dump();
  EXPECT_EQ(probe["railStyle"], true) << probe.dump();
  EXPECT_EQ(probe["size"], (common::Json{bounds.width, bounds.height})) << probe.dump();
  EXPECT_NE(proxy_->standard_output().find("{\"connect\":\"" + site_ + ":443\",\"allowed\":true,"), std::string::npos);

  // Its frames render: the creative from another origin and the srcdoc
  // frame, each heard from inside.
  const common::Json rendered = {{"creative", "https://" + site_ + ":8443"}, {"srcdoc", "https://" + site_}};
  EXPECT_TRUE(test::eventually([&] { return posted("/app-ads/frames") == rendered; }))
      << posted("/app-ads/frames").value_or(nullptr).dump() << " creative requested: " << requested("/app-ads/creative.html")
      << "\n" << log();

  // Its script's navigations to the premium page and elsewhere are refused
  // and open nothing: it stays on the ad page.
  ASSERT_TRUE(test::eventually([&] { return posted("/app-ads/after-script").has_value(); })) << log();
  EXPECT_EQ((*posted("/app-ads/after-script"))["at"], ad_page);
  EXPECT_EQ(attempt("https://" + site_ + " (in place)", 1), "refused (no click behind it: the page navigated by itself)");
  EXPECT_EQ(attempt("https://elsewhere.test (in place)", 1),
            "refused (no click behind it: the page navigated by itself)");
  EXPECT_FALSE(has("[ads] Remove ads (the ad page's link)")) << log();
  EXPECT_EQ(test::read_file_text(opened_path()), "");
  // (A first load may have stopped at the test certificate before it was
  // let through.)
  const std::size_t loads = count("[ads] page loaded: ");

  // Minimised, it hides; back, it shows again, never reloaded.
  windows_.minimise(*window_);
  ASSERT_TRUE(test::eventually([&] { return has("[ads] hidden, still running at a low priority ("); })) << log();
  const std::string hidden_line = log().substr(log().find("[ads] hidden, still running at a low priority ("));
  EXPECT_TRUE(hidden_line.starts_with("[ads] hidden, still running at a low priority (nobody can see the window)") ||
              hidden_line.starts_with(
                  "[ads] hidden, still running at a low priority (the window is minimised or in the tray)"))
      << hidden_line;
  windows_.activate(*window_);
  ASSERT_TRUE(test::eventually([&] { return log().find("[ads] shown (", log().find("[ads] hidden")) != std::string::npos; }))
      << log();
  EXPECT_EQ(count("[ads] page loaded: "), loads) << log();

  // Too narrow for the column, the page gives the rail up; wide again, it
  // places a new one.
  windows_.resize(*window_, 800, 700);
  ASSERT_TRUE(test::eventually([&] { return has("[ads] guest closed: the rail is gone"); })) << log();
  windows_.resize(*window_, 1300, 800);
  ASSERT_TRUE(test::eventually([&] { return count("[ads] guest created at ") == 2; })) << log();
  EXPECT_EQ(rail().x + rail().width, 1300 - 10) << log();
}

TEST_F(AdsE2e, ClicksLeaveForTheDesktopsBrowserUnderTheClickOutRules) {
  start();
  ASSERT_TRUE(test::eventually([&] { return posted("/app-ads/after-script").has_value(); })) << log();
  const std::size_t loads = count("[ads] page loaded: ");
  const std::string other = "https://elsewhere.test";

  // A click in the creative's frame follows its link inside that frame: the
  // rail stays on its page and nothing opens.
  const std::size_t attempts = count("[ads] a click out to ");
  click_rail(creative_middle);
  EXPECT_TRUE(test::eventually(
      [&] {
        const common::Json frames = posted("/app-ads/frames").value_or(common::Json::object());
        return frames.value("landing", "") == "https://" + site_ + ":8443";
      }))
      << posted("/app-ads/frames").value_or(nullptr).dump() << log();
  EXPECT_EQ(count("[ads] a click out to "), attempts) << log();

  // A click on a link to another host opens it in the browser.
  const auto first_click = std::chrono::steady_clock::now();
  click_row(elsewhere);
  EXPECT_EQ(attempt(other + " (in place)", 2), "opened in the browser");
  auto last_open = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::eventually([&] { return opened(other + "/landing"); })) << test::read_file_text(opened_path());

  // Another click right after: the five-second gap refuses it (unless this
  // machine took five seconds for the round). Port 8443 on the site is not
  // the ad page: its link goes through the same rules.
  const std::string site = "https://" + site_ + " (in place)";
  click_row(port_8443);
  const std::string second = attempt(site, count("[ads] a click out to " + site + ": ") + 1);
  if (std::chrono::steady_clock::now() - first_click < 5s) {
    EXPECT_EQ(second, "refused (another click out opened under 5 s ago)");
  } else if (second == "opened in the browser") {
    last_open = std::chrono::steady_clock::now();
  }

  // Addresses no browser gets, whatever the time.
  click_row(blank);
  EXPECT_EQ(attempt("about: (a new window)", 1), "refused (a blank window, the ad gave no address)");
  click_row(plain_http);
  EXPECT_EQ(attempt("http://elsewhere.test (a new window)", 1), "refused (not https)");
  click_row(userinfo);
  EXPECT_EQ(attempt(other + " (a new window)", 1), "refused (a name or password in the address)");

  // Five seconds after the last opening, "Remove ads" opens the site's
  // premium page in the browser, once; the rail stays.
  const auto after_gap = [&] {
    std::this_thread::sleep_until(last_open + 5s + 200ms);
  };
  after_gap();
  click_row(premium);
  const std::string premium_url =
      "https://" + site_ + "/premium/?utm_source=app&utm_medium=desktop&utm_campaign=remove_ads";
  ASSERT_TRUE(test::eventually([&] { return has("[ads] Remove ads (the ad page's link): opening " + premium_url); }))
      << log();
  last_open = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::eventually([&] { return opened(premium_url); }));

  // 2048 bytes go to the shell, 2049 to the browser's own command, started
  // directly.
  after_gap();
  click_row(long_2048);
  EXPECT_EQ(attempt(other + " (in place)", 3), "opened in the browser");
  last_open = std::chrono::steady_clock::now();
  after_gap();
  click_row(long_2049);
  EXPECT_EQ(attempt(other + " (in place)", 4),
            "opened in the browser (2049 characters, past the shell's 2048: record-https started directly)");
  last_open = std::chrono::steady_clock::now();
  const auto long_url = [](std::size_t bytes) {
    const std::string start = "https://elsewhere.test/long?q=";
    return start + std::string(bytes - start.size(), 'x');
  };
  EXPECT_TRUE(test::eventually([&] { return opened(long_url(2048)) && opened(long_url(2049)); }));

  // A new window the user clicked for opens too, once the gap has passed.
  after_gap();
  click_row(new_window);
  EXPECT_EQ(attempt(other + " (a new window)", 2), "opened in the browser");
  EXPECT_TRUE(test::eventually([&] { return opened(other + "/new"); }));

  // "Remove ads" under the rail opens the premium page as well.
  click_remove_ads();
  EXPECT_TRUE(test::eventually([&] { return has("[ads] Remove ads (the rail's label): opening " + premium_url); }))
      << log();

  // The rail never left its page, and the ad page's own link opened the
  // premium page once.
  EXPECT_EQ(count("[ads] page loaded: "), loads) << log();
  EXPECT_EQ(count("[ads] Remove ads (the ad page's link): opening "), 1u) << log();
}

TEST_F(AdsE2e, RemoveAdsWithNoBrowserSaysSoInThePage) {
  if (GAppInfo* browser = g_app_info_get_default_for_uri_scheme("https")) {
    g_object_unref(browser);
    GTEST_SKIP() << "needs a desktop without a web browser";
  }
  fs::remove(home() / "config" / "mimeapps.list");
  fs::remove(home() / "share" / "applications" / "record-https.desktop");
  start();
  ASSERT_TRUE(test::eventually([&] { return has("[core] main page ready at "); })) << log();
  test::PageInspector page(inspector_port_);
  ASSERT_TRUE(test::eventually([&] { return page.open("native://localhost/index.html").has_value(); }));
  click_remove_ads();
  EXPECT_TRUE(test::eventually([&] { return has("[ads] Remove ads (the rail's label): opening "); })) << log();
  const std::string notice = R"((() => { const n = document.getElementById("notice"); return n.hidden ? "" : n.textContent; })())";
  std::string shown;
  EXPECT_TRUE(test::eventually([&] {
    shown = page.evaluate(notice).value_or("");
    return !shown.empty();
  }));
  EXPECT_EQ(shown, "The premium page did not open: no program on this PC is set up to open https links");
}

TEST_F(AdsE2e, APageThatCannotLoadLeavesTheRailEmptyAndSaysSoOnce) {
  // Offline: the webviews' proxy refuses every connection.
  const test::RefusingLoopbackPort offline;
  start(offline.port());
  // The page places the rail more than once while it starts: none of these
  // loads the page again.
  ASSERT_TRUE(test::eventually([&] { return has("[ads] page did not load: https://" + site_ + "/app-ads/"); }))
      << log();
  ASSERT_TRUE(test::eventually([&] { return has("[core] main page ready at "); })) << log();
  quit();
  EXPECT_EQ(count("[ads] page did not load: "), 1u) << log();
  EXPECT_EQ(count("[ads] page loaded: "), 0u) << log();
}

// The ad page whose own script replaces what the host's report reads
// (tools/ad_page_double/hostile).
class HostileAdsE2e : public AdsE2e {
 protected:
  fs::path ad_page_folder() const override { return AdsE2e::ad_page_folder() / "hostile"; }
};

// The report 20 s after the load reads the page apart from its script, so
// the visibility state is the document's own, and the ad slots' names and
// answers come cut: the program's own memory never takes in what the page
// made, not even for a moment.
TEST_F(HostileAdsE2e, TheReportReadsThePageApartFromItsScriptAndTakesInOnlyItsBound) {
  start();
  ASSERT_TRUE(test::eventually([&] { return has("[ads] page loaded: "); })) << log();
  const auto pid = static_cast<std::uint32_t>(program_->pid());
  const std::uint64_t before = test::proportional_memory(pid);
  std::uint64_t peak = before;
  const std::string head = "[ads] the ad page after 20 s: ";
  ASSERT_TRUE(test::eventually([&] {
    peak = std::max(peak, test::proportional_memory(pid));
    return has(head);
  })) << log();
  const std::string text = log();
  const std::size_t at = text.find(head) + head.size();
  const std::string report = text.substr(at, text.find('\n', at) - at);
  EXPECT_TRUE(report.starts_with("visibility visible, 300x")) << report.substr(0, 200);
  EXPECT_EQ(report.find("AAAA"), std::string::npos) << report.substr(0, 200);
  EXPECT_NE(report.find("slots: SSSS"), std::string::npos) << report.substr(0, 200);
  // A few megabytes at most; the page's 256 Mi characters would be hundreds.
  EXPECT_LT(peak - before, 64u << 20) << "before " << (before >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
  // The main thread's longest hold, as the program's own probe saw it: a
  // figure to read, not a limit, since a loaded machine holds it longer.
  const long hold_ms = test::longest_logged_hold_ms(text);
  RecordProperty("hostile_report_longest_hold_ms", static_cast<int>(hold_ms));
  std::printf("hostile ad page: UI process %llu MiB before, peak +%llu MiB, longest logged main-thread hold %ld ms\n",
              static_cast<unsigned long long>(before >> 20), static_cast<unsigned long long>((peak - before) >> 20),
              hold_ms);
}


// An ad page that turns on the host, and what must hold of it.
struct AdAttack {
  std::string name;
  // The script of the ad page; `done(body)` posts to /app-ads/done.
  std::string page;
  // The script of /app-ads/creative.html, on the site's host at port 8443:
  // a frame of another origin, when the page draws one.
  std::string creative;
  enum class Check {
    // What it costs the program: its memory, and the holds it logged.
    costs,
    // Asked to go for a new ad, the page goes, however it asks to stay.
    leaves,
    // What it writes to the session's log.
    log_lines,
  } check = Check::costs;
};

std::ostream& operator<<(std::ostream& out, const AdAttack& attack) { return out << attack.name; }

// The page's `script` runs once the test has published /app-ads/go.
std::string attack_document(const std::string& script) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>An attacking ad</title></head><body><script>\n"
         "const later = (ms) => new Promise((ok) => setTimeout(ok, ms));\n"
         "const post = (path, body) => fetch(path, { method: 'POST', headers: { 'content-type': 'application/json' },\n"
         "                                           body: JSON.stringify(body) });\n"
         "const postSurely = (path, body) => post(path, body).catch(() => later(100).then(() => postSurely(path, body)));\n"
         "const done = (body) => postSurely('/app-ads/done', body || {});\n"
         "const go = () => fetch('/app-ads/go', { cache: 'no-store' }).then((answer) => answer.ok || Promise.reject())\n"
         "  .catch(() => later(200).then(go));\n"
         "go().then(() => {\n" +
         script + "\n});\n</script></body></html>\n";
}

// The script of the first attack on the rail: 40 addresses of 16 MiB, 50 ms
// apart.
constexpr const char* long_hashes =
    "const big = 'x'.repeat(16 << 20); let i = 0;\n"
    "(function step() { if (i < 40) { location.hash = i++ + big; setTimeout(step, 50); } else { done(); } })();";

const std::vector<AdAttack> ad_attacks = {
    {"LongAddressesOfTheAdPage", long_hashes, ""},
    {"LongAddressesOfAFrameOfAnotherOrigin",
     "const frame = document.createElement('iframe');\n"
     "frame.src = `https://${location.hostname}:8443/app-ads/creative.html`;\n"
     "document.body.append(frame);",
     long_hashes},
    {"FourFramesSentToLongAddresses",
     "const big = 'x'.repeat(16 << 20);\n"
     "const frames = [0, 1, 2, 3].map(() => document.body.appendChild(document.createElement('iframe')));\n"
     "let round = 0;\n"
     "const timer = setInterval(() => {\n"
     "  frames.forEach((frame, k) => { frame.src = `https://x${k}.test/${round}?` + big; });\n"
     "  if (++round === 40) { clearInterval(timer); done(); }\n"
     "}, 100);",
     ""},
    // (The engine refuses states past a total of its own: the page goes on.)
    {"HistoryStatesOf16MiB",
     "const big = 'x'.repeat(16 << 20); let i = 0;\n"
     "(function step() {\n"
     "  if (i === 40) { done(); return; }\n"
     "  try { history.pushState(i++ + big, ''); } catch (refused) {}\n"
     "  setTimeout(step, 50);\n"
     "})();",
     ""},
    {"ATitleOf64MiB", "document.title = 'x'.repeat(64 << 20); setTimeout(() => done(), 1000);", ""},
    // Two workers that never rest, and a page that asks to stay.
    {"APageThatWillNotLeave",
     "const busy = URL.createObjectURL(new Blob(['for (;;) {}'], { type: 'text/javascript' }));\n"
     "new Worker(busy); new Worker(busy);\n"
     "addEventListener('beforeunload', (event) => { event.preventDefault(); event.returnValue = 'stay'; });\n"
     "done();",
     "", AdAttack::Check::leaves},
    // Navigations to other hosts by script, as fast as the page can make
    // them, for ten seconds.
    {"AFloodOfNavigationsByScript",
     "let i = 0; const end = Date.now() + 10000;\n"
     "const timer = setInterval(() => {\n"
     "  for (let k = 0; k < 10; k++) location.href = `https://x${i++}.test/`;\n"
     "  if (Date.now() > end) { clearInterval(timer); done({ attempts: i }); }\n"
     "}, 20);",
     "", AdAttack::Check::log_lines},
};

// Each row's ad page, served from a site of its own.
class AdAttackE2e : public AdsE2e, public ::testing::WithParamInterface<AdAttack> {
 protected:
  void SetUp() override {
    fs::create_directories(ad_page_folder() / "app-ads");
    write_text(ad_page_folder() / "app-ads" / "index.html", attack_document(GetParam().page));
    write_text(ad_page_folder() / "app-ads" / "creative.html", attack_document(GetParam().creative));
    AdsE2e::SetUp();
  }
  fs::path ad_page_folder() const override { return home() / "attack-site"; }

  // Ends the program at once: what it holds must not weigh on the machine.
  void end_now() { program_.reset(); }

  // Asks the rail for the ad page in another language, as the main page
  // would.
  void place_in(const std::string& lang) {
    test::PageInspector page(inspector_port_);
    ASSERT_TRUE(test::eventually([&] { return page.open("native://localhost/index.html").has_value(); }));
    const RailBounds bounds = rail();
    const auto size = windows_.size(*window_);
    ASSERT_TRUE(size);
    const common::Json args = {{"page", "https://" + site_ + "/app-ads/"}, {"x", bounds.x}, {"y", bounds.y},
                               {"width", bounds.width}, {"height", bounds.height}, {"viewW", size->first},
                               {"viewH", size->second}, {"lang", lang}};
    ASSERT_TRUE(page.evaluate("window.__PLEXA__.invoke('ads_place', " + args.dump() + "), 'asked'").has_value());
  }
};

// The program's private memory may grow this much over its level at the ad
// page's load, whatever the ad does: a few messages' worth, never the ad's
// addresses, titles or states.
constexpr std::uint64_t attack_growth_limit = 16u << 20;
// Past this the run is stopped, the figure already far past the limit: what
// the program holds must not weigh on the machine.
constexpr std::uint64_t attack_growth_given_up = 2ull << 30;
// How long the page may take to do its worst: the ad's web process makes
// and drops hundreds of MiB of addresses, slow on a loaded machine.
constexpr std::chrono::minutes attack_given_time{15};

TEST_P(AdAttackE2e, TheAdStaysWithinItsBounds) {
  const AdAttack& attack = GetParam();
  start();
  ASSERT_TRUE(test::eventually([&] { return has("[ads] page loaded: ") && has("[core] main page ready at "); }))
      << log();
  // The program's level once it has settled: the highest of two seconds.
  const auto pid = static_cast<std::uint32_t>(program_->pid());
  std::uint64_t before = 0;
  for (int i = 0; i < 20; ++i, std::this_thread::sleep_for(100ms)) before = std::max(before, test::anonymous_memory(pid));
  std::uint64_t peak = before;
  const std::size_t log_at_go = log().size();
  write_text(ad_page_folder() / "app-ads" / "go", "go");
  const auto bearable = [&] {
    peak = std::max(peak, test::anonymous_memory(pid));
    return peak - before <= attack_growth_given_up;
  };
  // Until the page has done its worst, or the program ended the ad for it;
  // then three seconds more for what the program still does about it.
  const bool finished = test::eventually([&] {
    return !bearable() || posted("/app-ads/done").has_value() || has("[ads] the rail's process ended: ");
  }, attack_given_time);
  for (int i = 0; i < 30 && bearable(); ++i) std::this_thread::sleep_for(100ms);
  const std::string text = log();
  const long hold_ms = test::longest_logged_hold_ms(text.substr(std::min(log_at_go, text.size())));
  const std::string ended = "[ads] the rail's process ended: ";
  const std::size_t first_end = text.find(ended);
  std::printf("%s: UI process %llu MiB private before the attack, peak +%llu MiB, longest logged main-thread hold %ld "
              "ms; the rail's process ended %zu times%s\n",
              attack.name.c_str(), static_cast<unsigned long long>(before >> 20),
              static_cast<unsigned long long>((peak - before) >> 20), hold_ms, test::count_occurrences(text, ended),
              first_end == std::string::npos
                  ? ""
                  : (" (" + text.substr(first_end + ended.size(), text.find('\n', first_end) - first_end - ended.size()) +
                     ")")
                        .c_str());
  RecordProperty("peak_growth_mib", static_cast<int>((peak - before) >> 20));
  RecordProperty("longest_hold_ms", static_cast<int>(hold_ms));
  if (peak - before > attack_growth_limit) {
    end_now();
    FAIL() << "the program grew by " << ((peak - before) >> 20) << " MiB";
  }
  EXPECT_TRUE(finished) << text;

  switch (attack.check) {
    case AdAttack::Check::costs:
      break;
    case AdAttack::Check::leaves: {
      // Someone clicked the ad (a page may ask to stay only then); then the
      // main page wants the ad page in Korean.
      click_rail(rail().height - 20);
      place_in("ko");
      const std::string korean = "[ads] page loaded: https://" + site_ + "/app-ads/?lang=ko";
      EXPECT_TRUE(test::eventually([&] { return has(korean); })) << log();
      break;
    }
    case AdAttack::Check::log_lines: {
      const common::Json body = *posted("/app-ads/done");
      const int attempts = body.value("attempts", 0);
      const std::string refused = "refused (no click behind it: the page navigated by itself)";
      std::printf("%s: %d navigations by script, %zu lines of refusal, %zu lines of the rail\n", attack.name.c_str(),
                  attempts, count(refused), count("[ads] "));
      EXPECT_GT(attempts, 100);
      // The first few say what happened; the rest are counted, not written.
      EXPECT_LE(count(refused), 5u) << log().substr(0, 4000);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Attacks, AdAttackE2e, ::testing::ValuesIn(ad_attacks),
                         [](const ::testing::TestParamInfo<AdAttack>& row) { return row.param.name; });

}  // namespace
}  // namespace plexa
