// The ad rail on the headless backend: placement, hide reasons, language,
// the click-out rules in fake time, and the cost monitor in fake time.
#include "online/ads.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <thread>

#include "manifest/commands/commands.hpp"
#include "framework/headless.hpp"
#include "framework/headless_child.hpp"
#include "headless_host.hpp"
#include "core/core.hpp"
#include "lib/dispatch.hpp"
#include "ingame/perf.hpp"
#include "core/status.hpp"
#include "temp_dir.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;
namespace headless = fw::headless;

// Stands in for the system's opener, so no browser starts. The address is recorded before the
// failure is answered, so failed attempts appear in the list too.
class RecordingOpener final : public fw::Opener {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override {
    opened.push_back(url);
    if (fail) return std::unexpected(*fail);
    return {};
  }
  std::vector<std::string> opened;
  std::optional<std::string> fail;
};

// Answers from maps that a test fills by pid. A pid without an entry gives nullopt, and the lookup
// comes first because indexing a map would insert a zero reading for it.
class FakeProbe final : public AdProcessProbe {
 public:
  std::optional<double> cpu_seconds(std::uint32_t pid) override {
    if (!cpu.contains(pid)) return std::nullopt;
    return cpu[pid];
  }
  std::optional<std::uint64_t> resident_bytes(std::uint32_t pid) override {
    if (!memory.contains(pid)) return std::nullopt;
    return memory[pid];
  }
  std::optional<std::pair<std::uint32_t, std::uint64_t>> identity(std::uint32_t pid) override {
    if (!identities.contains(pid)) return std::nullopt;
    return identities[pid];
  }
  void throttle(std::uint32_t pid, bool efficient) override { throttled.emplace_back(pid, efficient); }

  std::map<std::uint32_t, double> cpu;
  std::map<std::uint32_t, std::uint64_t> memory;
  // A test changes the second number under the same pid to play a pid that was given to another
  // process.
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint64_t>> identities;
  std::vector<std::pair<std::uint32_t, bool>> throttled;
};

// Takes the host from the function the program uses, so the expected addresses hold no host of
// their own.
const std::string ad_page = "https://" + ads_site_host() + "/app-ads/";

class Ads : public ::testing::Test {
 protected:
  // The rail's state is shared by the whole process, so each test starts by resetting it. The
  // inner block gives the lock back before the app starts, and the click-out seams come last, once
  // the driver is known to exist.
  void SetUp() override {
    {
      std::lock_guard lock(ads_rail_state_lock());
      ads_rail_state() = AdRailState{};
      ads_rail_state().watch_started = true;  // the monitor runs by hand here
    }
    ads_forget_processes();
    fw::AppBuilder builder;
    builder.invoke_handler(lib_invoke_handler);
    core_ = std::make_shared<Core>(dir_.path() / "userData", std::nullopt, clock_);
    builder.manage(core_);
    driver_ = test::headless_start(std::move(builder), test::headless_context("1.2.3"), dir_.path(),
                                   {"main", "overlay-build"});
    ASSERT_TRUE(driver_);
    app().services().opener = &opener_;
    // The launcher records the address, then fails with the text a test has set or answers the
    // name "browser", which shows up in the log line. It captures this fixture, so TearDown has to
    // take it out again.
    ads_set_click_out_seams(
        [this](const std::string& url) -> std::expected<std::string, std::string> {
          launched_.push_back(url);
          if (launch_fail_) return std::unexpected(*launch_fail_);
          return std::string("browser");
        },
        clock_);
  }
  // Closes the rail while the app still exists and clears the seams, which would otherwise keep a
  // pointer to a fixture that is gone.
  void TearDown() override {
    if (auto view = fw::get_child_webview(app(), "ads")) (void)view->close();
    ads_set_click_out_seams(nullptr, nullptr);
  }

  const fw::App& app() const { return driver_->app(); }
  // Lays the given arguments over a full set of defaults. Those leave 1280 - 960 - 300 = 20 pixels
  // to the right of the rail and 720 - 100 - 580 = 40 below it. The pump lets queued window work
  // finish before the caller looks at the rail.
  fw::headless::Answer place(common::Json args) {
    common::Json all{{"page", ad_page}, {"x", 960}, {"y", 100}, {"width", 300}, {"height", 580},
                     {"viewW", 1280}, {"viewH", 720}};
    for (auto& [key, value] : args.items()) all[key] = value;
    auto answer = driver_->invoke("main", "ads_place", all);
    driver_->pump();
    return answer;
  }
  std::optional<headless::ChildWebviewState> rail() { return headless::child_state(app(), "ads"); }
  // Takes the log entries from an index that log_size gave before the action and cuts each one
  // after its first "] ", so that tests compare the message alone.
  std::vector<std::string> lines_since(std::size_t from) {
    auto all = status_log_copy(core_->status);
    std::vector<std::string> out;
    for (std::size_t i = from; i < all.size(); ++i) {
      std::string line = all[i].substr(all[i].find("] ") + 2);
      // The ad-slot report of each page load comes at once in fake time.
      if (!line.starts_with("the ad page after") && !line.starts_with("page loaded")) out.push_back(line);
    }
    return out;
  }
  std::size_t log_size() { return status_log_copy(core_->status).size(); }
  bool hidden() {
    std::lock_guard lock(ads_rail_state_lock());
    return ads_rail_state().hidden;
  }

  test::TempDir dir_;
  std::shared_ptr<common::FakeClock> clock_ = std::make_shared<common::FakeClock>();
  std::shared_ptr<Core> core_;
  std::optional<headless::Driver> driver_;
  RecordingOpener opener_;
  std::vector<std::string> launched_;
  std::optional<std::string> launch_fail_;
};

// A language code must match exactly, capitals included. For any other text, or none, the address
// carries no lang parameter at all.
TEST(AdsAddresses, PageUrlTakesOnlyTheEighteenLanguages) {
  EXPECT_EQ(ads_page_url("ja"), ad_page + "?lang=ja");
  EXPECT_EQ(ads_page_url("pt-BR"), ad_page + "?lang=pt-BR");
  for (const char* other : {"xx", "JA", "pt-br", ""}) EXPECT_EQ(ads_page_url(other), ad_page) << other;
  EXPECT_EQ(ads_page_url(std::nullopt), ad_page);
}

// Which of these the rail's top frame may load is WebKit's to say: the rule
// is checked against the engine itself (tests/integration/pages).
TEST(AdsAddresses, ProductPagesAndOrigins) {
  // The origin text leaves out the port, the user name and the path, and writes the scheme in
  // lower case. A longer host that merely starts with the site's name keeps its full text, so the
  // log shows where the address really leads. Premium is decided by host and path, with or without
  // the closing slash.
  const std::string host = ads_site_host();
  struct Case {
    std::string url;
    bool premium;
    std::string origin;
  };
  const Case cases[] = {
      {"https://" + host + "/app-ads/?lang=ja", false, "https://" + host},
      {"https://" + host + ":443/app-ads", false, "https://" + host},
      {"https://" + host + ":8443/app-ads/", false, "https://" + host},
      {"https://user@" + host + "/app-ads/", false, "https://" + host},
      {"https://" + host + "/app-adsx", false, "https://" + host},
      {"https://" + host + ".evil.example/app-ads/", false, "https://" + host + ".evil.example"},
      {"https://elsewhere.example/?https://" + host + "/app-ads/", false, "https://elsewhere.example"},
      {"https://" + host + "/premium/?utm_source=app", true, "https://" + host},
      {"HTTPS://" + host + "/premium", true, "https://" + host},
      {"http://" + host + "/app-ads/", false, "http://" + host},
      {"https://elsewhere.example/app-ads/", false, "https://elsewhere.example"},
      {"about:blank", false, "about:"},
  };
  for (const Case& c : cases) {
    auto address = ads_address_parse(c.url);
    ASSERT_TRUE(address) << c.url;
    EXPECT_EQ(ads_is_premium_page(*address), c.premium) << c.url;
    EXPECT_EQ(ads_origin_text(*address), c.origin) << c.url;
  }
  EXPECT_FALSE(ads_address_parse("no scheme"));
  // A run of line breaks and spaces becomes a single space, so a text from the page cannot spread
  // over several log lines.
  EXPECT_EQ(ads_log_text("a\r\n  \nb\nc"), "a b c");
  EXPECT_EQ(ads_log_text(std::string(300, 'x')).size(), 200u);
  // Characters, not bytes: 250 two-byte characters keep 200 of them whole.
  std::string accented;
  for (int i = 0; i < 250; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(ads_log_text(accented), accented.substr(0, 400));
}

// The rail keeps its distance from the right edge and takes the height that is left. For 1920x1080
// at 1.5: x is 1920 - (20 + 300) * 1.5 = 1440, y is 150, the width 450 and the height 1080 - (100
// + 40) * 1.5 = 870. A left edge of exactly 0 and a height of 1 still fit, and a NaN scale gives
// the same bounds as 1.0.
TEST(AdsPlacementRule, AnchoredRightAndStretchedWithTheHeight) {
  const AdPlacement placement{.right = 20, .top = 100, .bottom = 40, .width = 300, .scale = 1.0};
  struct Case {
    double w, h, scale;
    std::optional<std::array<long, 4>> bounds;  // x, y, width, height
  };
  const Case cases[] = {
      {1280, 720, 1.0, std::array<long, 4>{960, 100, 300, 580}},
      {1920, 1080, 1.5, std::array<long, 4>{1440, 150, 450, 870}},
      {300, 720, 1.0, std::nullopt},  // left edge below 0
      {320, 720, 1.0, std::array<long, 4>{0, 100, 300, 580}},
      {1280, 140, 1.0, std::nullopt},  // no height left
      {1280, 141, 1.0, std::array<long, 4>{960, 100, 300, 1}},
      {1280, 720, std::nan(""), std::array<long, 4>{960, 100, 300, 580}},
  };
  for (const Case& c : cases) {
    auto fit = ads_fit(placement, c.w, c.h, c.scale);
    // Fatal when only one side has bounds; two empty ones agree, and then there is nothing further
    // to compare.
    ASSERT_EQ(fit.has_value(), c.bounds.has_value()) << c.w << "x" << c.h;
    if (fit) {
      EXPECT_EQ((std::array<long, 4>{fit->x, fit->y, long(fit->width), long(fit->height)}), *c.bounds)
          << c.w << "x" << c.h;
    }
  }
}

// The codes %u, %U and %f become the address, %c becomes nothing and %% a plain percent sign,
// while quotes keep a path with spaces in one argument. The address goes in as it is: its own %20
// is not read as a code.
TEST(AdsExecLine, DesktopEntryFieldCodes) {
  const std::string url = "https://x.example/a?b=c&d=%20";
  EXPECT_EQ(ads_exec_argv("/usr/bin/firefox %u", url), (std::vector<std::string>{"/usr/bin/firefox", url}));
  EXPECT_EQ(ads_exec_argv("'/opt/my browser/run' --new-window %U --class=%c", url),
            (std::vector<std::string>{"/opt/my browser/run", "--new-window", url, "--class="}));
  EXPECT_EQ(ads_exec_argv("env A=100%% browser %f", url), (std::vector<std::string>{"env", "A=100%", "browser", url}));
  // A command with no place for the address is an error, since the browser would start without the
  // page.
  EXPECT_EQ(ads_exec_argv("browser --no-address", url).error(), "the https command takes no address (no %1)");
  EXPECT_FALSE(ads_exec_argv("", url));
  EXPECT_FALSE(ads_exec_argv("'unterminated %u", url));
}

TEST_F(Ads, PlaceCreatesTheRailInItsOwnViewAndMovesItWithoutReloading) {
  // The panel has no grant for ads_place, so the call is rejected before the command's own checks
  // matter. The main window's call after it gets as far as the check of the page address.
  EXPECT_EQ(driver_->invoke("overlay-build", "ads_place", {{"page", ad_page}}).kind,
            headless::Answer::Kind::rejection);
  // The page must come without a query; the language travels in its own argument and is added to
  // the address by the program.
  EXPECT_EQ(place({{"page", ad_page + "?lang=ja"}}).error, "ads_place: only the Plexa ad page");
  EXPECT_FALSE(rail());

  const std::size_t before = log_size();
  EXPECT_TRUE(place({{"lang", "ja"}}).json.is_null());
  auto state = rail();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->url, ad_page + "?lang=ja");
  EXPECT_EQ(state->settings.parent, "main");
  // The rail keeps its web data in a folder of its own under the app's local data.
  EXPECT_EQ(state->settings.data_dir, dir_.path() / "local" / "plexa-app" / "ads-webview");
  EXPECT_EQ(state->position.x, 960);
  EXPECT_EQ(state->size.height, 580u);
  EXPECT_NE(state->settings.initialization_script.find("s.dataset.pl='rail'"), std::string::npos);
  EXPECT_EQ(state->settings.initialization_script.find("__PLEXA__"), std::string::npos);
  auto lines = lines_since(before);
  EXPECT_NE(std::ranges::find(lines, "guest created at 960,100 300x580 (physical px) for " + ad_page), lines.end());

  // Same language: moved, not reloaded; another: navigated.
  place({{"lang", "ja"}, {"x", 900.4}});
  EXPECT_EQ(rail()->loads, 1);
  // Positions are rounded to whole pixels, so 900.4 becomes 900.
  EXPECT_EQ(rail()->position.x, 900);
  place({{"lang", "de"}});
  EXPECT_EQ(rail()->loads, 2);
  EXPECT_EQ(rail()->url, ad_page + "?lang=de");
}

// The ad-slot report after each load: its line with control characters as
// spaces, or, when the view refused the page's answer, why.
TEST_F(Ads, TheAdPagesReportIsLoggedOrSaysWhyItWasRefused) {
  place({});
  // A new load (another language), then its report's line, once it came.
  const auto report_after_a_load = [&](const std::string& lang, std::expected<std::string, std::string> answer) {
    // Set before the place call, because the load which that call causes is the one whose report
    // reads this answer.
    headless::child_set_eval_result(app(), "ads", std::move(answer));
    const std::size_t before = log_size();
    place({{"lang", lang}});
    // At most 6000 rounds of 10 ms, about a minute of real time, although the 20 s in the line are
    // fake time. The raw log is searched because lines_since drops these reports.
    for (int pumps = 0; pumps < 6000; ++pumps) {
      driver_->pump();
      const auto all = status_log_copy(core_->status);
      for (std::size_t i = before; i < all.size(); ++i) {
        const std::size_t at = all[i].find("[ads] the ad page after ");
        // Skips the six characters of "[ads] ".
        if (at != std::string::npos) return all[i].substr(at + 6);
      }
      std::this_thread::sleep_for(10ms);
    }
    // Returned in place of a report, so a missing line fails the comparison with a readable text
    // instead of hanging the test.
    return std::string("no report line");
  };
  EXPECT_EQ(report_after_a_load("ja", std::string("visibility visible,\n300x580 css px; slots: none")),
            "the ad page after 20 s: visibility visible, 300x580 css px; slots: none");
  EXPECT_EQ(report_after_a_load("de", std::unexpected(std::string("the result is longer than 800 characters"))),
            "the ad page after 20 s: no report: the result is longer than 800 characters");
}

TEST_F(Ads, InvalidNumbersRemoveTheRail) {
  for (auto [key, value] : {std::pair{"width", 0.0}, std::pair{"height", 8001.0}}) {
    // Placed anew in each round, since the round before removed the rail.
    place({});
    ASSERT_TRUE(rail());
    EXPECT_TRUE(place({{key, value}}).json.is_null()) << key;
    EXPECT_FALSE(rail()) << key;
  }
  // 8000 is the largest size accepted, as 8001 above was not.
  EXPECT_TRUE(place({{"width", 8000}}).json.is_null());
  EXPECT_TRUE(rail());
  // NaN does not travel as JSON: the body itself is called.
  commands::AdsPlaceArgs args{.page = ad_page, .x = std::nan(""), .y = 0, .width = 10, .height = 10};
  // A number that cannot be used is no error for the caller: the command succeeds and the rail
  // goes away.
  EXPECT_TRUE(commands::cmd_ads_place(commands::CommandCall{app(), {.window_label = "main"}, std::nullopt}, args));
  EXPECT_FALSE(rail());
}

TEST_F(Ads, ResizeScaleAndMinimiseHideAndShowOnceEach) {
  place({{"x", 960}, {"width", 300}, {"y", 100}, {"height", 580}, {"viewW", 1280}, {"viewH", 720}});
  const std::size_t before = log_size();
  ads_replace_rail(app(), 1280, 720, 1.5);
  // The rail's width and right margin are 320 together, so at 1.5 the left edge is 1280 - 480 =
  // 800.
  EXPECT_EQ(rail()->position.x, 1280 - std::lround(320 * 1.5));
  ads_replace_rail(app(), 300, 720, std::nullopt);
  EXPECT_TRUE(hidden());
  // Still too small, so the rail is already hidden and no second line may appear in the log.
  ads_replace_rail(app(), 290, 720, std::nullopt);
  ads_replace_rail(app(), 1280, 720, std::nullopt);
  EXPECT_FALSE(hidden());
  // 1280 - 320 = 960 shows that a call without a scale does not go on using the 1.5 of the earlier
  // call.
  EXPECT_EQ(rail()->position.x, 960);
  driver_->user_minimize("main");
  driver_->pump();
  EXPECT_FALSE(rail()->visible);
  EXPECT_EQ(lines_since(before),
            (std::vector<std::string>{"hidden, still running at a low priority (the window is too small for the rail)",
                                      "shown (the window is back)",
                                      "hidden, still running at a low priority (the window is minimised or in the "
                                      "tray)"}));
}

TEST_F(Ads, PauseForAnythingButAGameHidesUntilTheNextPlace) {
  place({});
  const std::size_t before = log_size();
  // A game does not hide the rail. The two pauses for the tab that follow hide it once and write
  // one line between them.
  driver_->invoke("main", "ads_pause", {{"why", "game"}});
  driver_->pump();
  EXPECT_TRUE(rail()->visible);
  driver_->invoke("main", "ads_pause", {{"why", "tab"}});
  driver_->invoke("main", "ads_pause", {{"why", "tab"}});
  driver_->pump();
  EXPECT_FALSE(rail()->visible);
  place({});
  EXPECT_TRUE(rail()->visible);
  EXPECT_EQ(lines_since(before),
            (std::vector<std::string>{"hidden, still running at a low priority (nobody can see the window)",
                                      "shown (the rail is on screen)"}));
}

// The steps share one clock and one gap, so their order matters. The gap runs from the last
// address that was opened: 3000 ms and then 1999 ms later is 4999 and still refused, and 1 ms more
// opens. Had a refusal restarted the gap, that last step would fail. The refusals of about:blank,
// http and a name in the address likewise leave the next good address free to open at once.
TEST_F(Ads, ClickOutRulesInOrderAndTheirFiveSecondGap) {
  place({});
  // The page load's fill report waits on this clock and moves it on: let it
  // do so before the gaps below are counted.
  ASSERT_TRUE(clock_->wait_for_sleeps(1));
  const std::string host = ads_site_host();
  struct Step {
    std::string url;
    AdAttempt kind;
    std::chrono::milliseconds wait;
    std::string line;
  };
  const std::string elsewhere = "https://shop.example/item";
  const Step steps[] = {
      {elsewhere, AdAttempt::in_place_by_script, 0ms,
       "a click out to https://shop.example (in place): refused (no click behind it: the page navigated by itself)"},
      {elsewhere, AdAttempt::in_place_by_user, 0ms,
       "a click out to https://shop.example (in place): opened in the browser"},
      {elsewhere, AdAttempt::in_place_by_user, 3000ms,
       "a click out to https://shop.example (in place): refused (another click out opened under 5 s ago)"},
      {elsewhere, AdAttempt::new_window, 1999ms,
       "a click out to https://shop.example (a new window): refused (another click out opened under 5 s ago)"},
      {elsewhere, AdAttempt::new_window, 1ms, "a click out to https://shop.example (a new window): opened in the browser"},
      {"about:blank", AdAttempt::new_window, 10s,
       "a click out to about: (a new window): refused (a blank window, the ad gave no address)"},
      {"http://shop.example/", AdAttempt::new_window, 0ms,
       "a click out to http://shop.example (a new window): refused (not https)"},
      {"https://u:p@shop.example/", AdAttempt::new_window, 0ms,
       "a click out to https://shop.example (a new window): refused (a name or password in the address)"},
      {"https://" + host + ":8443/app-ads/", AdAttempt::new_window, 0ms,
       "a click out to https://" + host + " (a new window): opened in the browser"},
      // An IP address is a host like any other.
      {"https://u@[2001:db8::1]/", AdAttempt::new_window, 10s,
       "a click out to https://[2001:db8::1] (a new window): refused (a name or password in the address)"},
      {"https://192.0.2.7/item", AdAttempt::new_window, 0ms,
       "a click out to https://192.0.2.7 (a new window): opened in the browser"},
  };
  for (const Step& step : steps) {
    clock_->advance(step.wait);
    const std::size_t before = log_size();
    ads_click_out(app(), step.url, step.kind);
    EXPECT_EQ(lines_since(before), std::vector<std::string>{step.line}) << step.url;
  }
  // Only the opened steps reach the opener, in order and with the full address, although the log
  // lines show just the origin.
  EXPECT_EQ(opener_.opened, (std::vector<std::string>{elsewhere, elsewhere, "https://" + host + ":8443/app-ads/",
                                                       "https://192.0.2.7/item"}));

  // An address the view handed over cut is no address to open.
  clock_->advance(10s);
  const std::size_t cut_at = log_size();
  // The final argument says that the address was cut. It is refused for that alone, however short
  // the text that arrived; the 10 s before it rule out the gap as the reason.
  ads_click_out(app(), elsewhere, AdAttempt::in_place_by_user, true);
  EXPECT_EQ(lines_since(cut_at), std::vector<std::string>{"a click out to https://shop.example (in place): refused (an "
                                                          "address longer than 32768 bytes)"});

  // A hidden rail was not clicked.
  clock_->advance(10s);
  driver_->invoke("main", "ads_pause", {{"why", "tab"}});
  const std::size_t before = log_size();
  // Comes in through the view's own new-window event, not a direct call. The pause has written a
  // line of its own since the mark, which is why only the last line is compared.
  headless::child_new_window(app(), "ads", {elsewhere});
  EXPECT_EQ(lines_since(before).back(),
            "a click out to https://shop.example (a new window): refused (the rail is hidden, nobody clicked it)");
}

TEST_F(Ads, NavigationsInTheRailStayOnTheAdPage) {
  place({});
  const std::string host = ads_site_host();
  const std::string premium = "https://" + host + "/premium/";
  EXPECT_TRUE(headless::child_navigate(app(), "ads", "https://" + host + "/app-ads/?lang=fr", false));
  EXPECT_FALSE(headless::child_navigate(app(), "ads", "https://shop.example/", false));
  // The same host on another port is not the ad page, so it does not load in the rail even for a
  // click.
  EXPECT_FALSE(headless::child_navigate(app(), "ads", "https://" + host + ":8443/app-ads/", true));
  // The fill reports of both loads move the clock on: let them, before the
  // gaps below are counted.
  ASSERT_TRUE(clock_->wait_for_sleeps(2));

  // The premium page is left for under the click-out rules: never by script,
  // once for a click, not again within five seconds.
  struct Step {
    bool click;
    std::chrono::milliseconds wait;
    std::string line;
  };
  const std::string label = "a click out to https://" + host + " (in place): ";
  // The first wait of 10 s clears any gap left by the navigations above. The click then opens the
  // program's own premium address, not the one in the link. At 4999 ms a second click is too
  // early, and at 5000 ms the gap is over but a script still may not open anything.
  const Step steps[] = {
      {false, 10s, label + "refused (no click behind it: the page navigated by itself)"},
      {true, 0ms, "Remove ads (the ad page's link): opening " + ads_premium_url()},
      {true, 4999ms, label + "refused (another click out opened under 5 s ago)"},
      {false, 1ms, label + "refused (no click behind it: the page navigated by itself)"},
  };
  // Drops whatever the earlier navigations opened, so that the list checked below holds these
  // steps alone.
  opener_.opened.clear();
  for (const Step& step : steps) {
    clock_->advance(step.wait);
    const std::size_t before = log_size();
    EXPECT_FALSE(headless::child_navigate(app(), "ads", premium, step.click));
    EXPECT_EQ(lines_since(before), std::vector<std::string>{step.line});
  }
  EXPECT_EQ(opener_.opened, std::vector<std::string>{ads_premium_url()});
  // None of the refused navigations moved the rail from the page it had loaded before.
  EXPECT_EQ(rail()->url, "https://" + host + "/app-ads/?lang=fr");

  // A load that fails is one line, its error on one line.
  const std::size_t before = log_size();
  headless::child_load_failed(app(), "ads", rail()->url, "Could not connect\r\nto the proxy\n");
  EXPECT_EQ(lines_since(before), std::vector<std::string>{"page did not load: https://" + host +
                                                          "/app-ads/?lang=fr: Could not connect to the proxy"});
}

// A page that navigates by script as fast as it can: each reason's first
// few lines in a minute are written, then one line counts the rest.
TEST_F(Ads, LinesThePageCausesAreLimitedPerReasonAndCountedByTheMinute) {
  // The rules' own clock: the page loads' reports move the program's.
  auto rules = std::make_shared<common::FakeClock>();
  ads_set_click_out_seams(nullptr, rules);
  place({});
  const std::string script = "refused (no click behind it: the page navigated by itself)";
  // Each round makes two attempts that are refused for different reasons: a script that navigates
  // in place, and a new window without https. The numbered hosts let a test tell which attempts
  // were written.
  const auto flood = [&](int from, int count) {
    for (int i = from; i < from + count; ++i) {
      headless::child_navigate(app(), "ads", "https://x" + std::to_string(i) + ".test/", false);
      headless::child_new_window(app(), "ads", {"http://y" + std::to_string(i) + ".test/"});
    }
  };
  std::size_t before = log_size();
  flood(0, 20);
  auto lines = lines_since(before);
  // Five lines for each of the two reasons. They alternate, so index 8 is the fifth in-place
  // attempt, x4, and 20 - 5 = 15 of each reason remain to be counted.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "a click out to https://x0.test (in place): " + script);
  EXPECT_EQ(lines[1], "a click out to http://y0.test (a new window): refused (not https)");
  EXPECT_EQ(lines[8], "a click out to https://x4.test (in place): " + script);

  // Within the minute nothing more is said; once it is over, how many more.
  rules->advance(59s);
  before = log_size();
  ads_write_counted_lines(app());
  EXPECT_TRUE(lines_since(before).empty());
  rules->advance(1s);
  ads_write_counted_lines(app());
  EXPECT_EQ(lines_since(before),
            (std::vector<std::string>{
                "a click out refused (no click behind it: the page navigated by itself): ... and 15 more in the last "
                "minute",
                "a click out refused (not https): ... and 15 more in the last minute"}));

  // The next minute starts with its own first few; the count of the one
  // before comes with the first line after it.
  before = log_size();
  // Six attempts per reason: five are written and one is left over for the count.
  flood(20, 6);
  EXPECT_EQ(lines_since(before).size(), 10u);
  rules->advance(60s);
  before = log_size();
  flood(26, 1);
  lines = lines_since(before);
  // Two counts for the minute before, one per reason, and then the two new lines. The counts come
  // first, so the new in-place line stands at index 2.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "a click out refused (no click behind it: the page navigated by itself): ... and 1 more in the last minute");
  EXPECT_EQ(lines[2], "a click out to https://x26.test (in place): " + script);
  // A minute with nothing left unsaid ends without a line.
  rules->advance(60s);
  before = log_size();
  ads_write_counted_lines(app());
  EXPECT_TRUE(lines_since(before).empty());
}

TEST(AdsRestart, AtOnceForTheFirstFewEndsInTenMinutesThenWhenTheOldestLeaves) {
  using Time = std::chrono::steady_clock::time_point;
  const Time t0{std::chrono::hours(1)};
  struct Case {
    std::vector<std::chrono::seconds> restarted;  // after t0
    std::chrono::seconds now;
    std::chrono::seconds due;
  };
  // A restart counts for 600 s. With restarts at 100, 200 and 300 s, the next is due when the
  // first one leaves, at 700 s. At 601 s the restart made at 0 s no longer counts, so only two
  // remain and the next may come at once.
  const Case cases[] = {
      {{}, 0s, 0s},
      {{0s, 1s}, 2s, 2s},
      // The fourth in ten minutes waits for the first to leave them.
      {{0s, 1s, 2s}, 3s, 600s},
      {{0s, 1s, 2s}, 599s, 600s},
      {{0s, 1s, 2s}, 600s, 600s},
      {{100s, 200s, 300s}, 400s, 700s},
      // Old ones count no more.
      {{0s, 500s, 550s}, 601s, 601s},
  };
  for (const Case& c : cases) {
    std::deque<Time> restarts;
    for (auto at : c.restarted) restarts.push_back(t0 + at);
    EXPECT_EQ(ads_next_restart(restarts, t0 + c.now), t0 + c.due) << c.now.count();
  }
}

// The rail's process ended (past its bound, or it failed): said once each
// time, and a new ad follows, at once for the first three in ten minutes.
TEST_F(Ads, AnEndedRailIsSaidOnceAndStartsAgainWithinTheLimit) {
  // The rules' own clock: the page loads' reports move the program's.
  auto clock = std::make_shared<common::FakeClock>();
  ads_set_click_out_seams(nullptr, clock);
  place({{"lang", "ja"}});
  // Ends the rail's process with a fixed reason and answers the lines that this wrote.
  const auto end_rail = [&] {
    const std::size_t before = log_size();
    headless::child_end(app(), "ads", "it held more than 256 MiB");
    return lines_since(before);
  };
  for (int i = 0; i < 3; ++i) {
    clock->advance(10s);
    EXPECT_EQ(end_rail(), std::vector<std::string>{"the rail's process ended: it held more than 256 MiB; a new ad now"});
    EXPECT_FALSE(rail()->ended);
    // The first placement was load 1, so the restart in round i is load 2 + i.
    EXPECT_EQ(rail()->loads, 2 + i);
    EXPECT_EQ(rail()->url, ad_page + "?lang=ja");
  }
  // The restarts came at 10, 20 and 30 s on the rules' clock. The first leaves the ten minutes at
  // 610 s, which is 580 s from now; until then the rail stays ended.
  EXPECT_EQ(end_rail(), std::vector<std::string>{"the rail's process ended: it held more than 256 MiB; a new ad in "
                                                 "580 s, after 3 in 10 minutes"});
  EXPECT_TRUE(rail()->ended);
  clock->advance(579s);
  // One second early nothing happens. The call at the full 580 s starts the fourth ad, which is
  // load 5.
  ads_restart_when_due(app());
  EXPECT_TRUE(rail()->ended);
  clock->advance(1s);
  ads_restart_when_due(app());
  EXPECT_FALSE(rail()->ended);
  EXPECT_EQ(rail()->loads, 5);
}

TEST_F(Ads, LongAddressesGoToTheBrowsersOwnCommandFirst) {
  place({});
  const std::string base = "https://shop.example/?q=";
  // Filled up to exactly the longest address that goes to the shell; one more character makes it
  // 2049 and takes the other route.
  const std::string at_limit = base + std::string(ads_shell_url_max - base.size(), 'a');
  const std::string past = at_limit + "a";
  ads_click_out(app(), at_limit, AdAttempt::new_window);
  EXPECT_EQ(opener_.opened, std::vector<std::string>{at_limit});
  EXPECT_TRUE(launched_.empty());

  // Moves past the five-second gap, so that only the length decides how the address is opened.
  clock_->advance(5s);
  std::size_t before = log_size();
  ads_click_out(app(), past, AdAttempt::new_window);
  EXPECT_EQ(launched_, std::vector<std::string>{past});
  EXPECT_EQ(lines_since(before).back(),
            "a click out to https://shop.example (a new window): opened in the browser (2049 characters, past the "
            "shell's 2048: browser started directly)");

  clock_->advance(5s);
  launch_fail_ = "the https command takes no address (no %1)";
  before = log_size();
  ads_click_out(app(), past, AdAttempt::new_window);
  // The shell is the second choice: it gets the long address only after the browser's own command
  // has failed, and the line keeps the reason of that failure.
  EXPECT_EQ(opener_.opened.back(), past);
  EXPECT_EQ(lines_since(before).back(),
            "a click out to https://shop.example (a new window): opened in the browser (the shell took 2049 characters "
            "after the browser's own command failed: the https command takes no address (no %1))");

  clock_->advance(5s);
  opener_.fail = "xdg-open: gone";
  before = log_size();
  ads_click_out(app(), past, AdAttempt::new_window);
  // When both ways fail, one line carries both errors.
  EXPECT_EQ(lines_since(before).back(),
            "a click out to https://shop.example (a new window): open failed: 2049 characters; the browser's own "
            "command: the https command takes no address (no %1); the shell: xdg-open: gone");
}

// Adds a rail with a known process and a probe under the test's control. The readings are called
// by hand with a time of their own, so a window of 30 s passes without waiting.
class AdsCost : public Ads {
 protected:
  // The rail must be placed before it can be given a process id. 4242 is the ad's process and 4000
  // the app's own page.
  void SetUp() override {
    Ads::SetUp();
    place({});
    headless::child_set_web_process_id(app(), "ads", 4242);
    driver_->set_web_process_id("main", 4000);
    probe_->identities[4242] = {1, 77};
    probe_->cpu[4242] = 100.0;  // before the first reading
    probe_->memory[4242] = 100 * 1024 * 1024;
    probe_->memory[4000] = 50 * 1024 * 1024;
    seams_.clock = clock_;
    seams_.probe = probe_;
    seams_.in_game = [this] { return in_game_; };
  }
  // Readings every 5 s, each adding `cpu` seconds; answers the lines logged.
  std::vector<std::string> readings(int count, double cpu, std::uint64_t memory = 100 * 1024 * 1024) {
    const std::size_t before = log_size();
    for (int i = 0; i < count; ++i) {
      ads_cost_reading(app(), seams_, now_);
      probe_->cpu[4242] += cpu;
      probe_->memory[4242] = memory;
      now_ += 5s;
    }
    return lines_since(before);
  }
  std::vector<std::string> reloads(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      if (line.starts_with("reloaded")) out.push_back(line);
    }
    return out;
  }

  std::shared_ptr<FakeProbe> probe_ = std::make_shared<FakeProbe>();
  AdCostSeams seams_;
  std::chrono::milliseconds now_{60s};
  bool in_game_ = false;
};

TEST_F(AdsCost, ThreeSecondsAReadingReloadsOnceTheWindowHoldsFifteen) {
  // The first reading sets the baseline and counts nothing.
  auto lines = readings(6, 3.0);
  EXPECT_EQ(reloads(lines), (std::vector<std::string>{
                                "reloaded for a new ad: the ad used 15.0 s of CPU in 30 s (Chromium unloads an ad at 15 "
                                "s in any 30 s)"}));
  EXPECT_EQ(rail()->loads, 2);
  std::lock_guard lock(ads_rail_state_lock());
  // The reload empties the window, so CPU time of the old ad is not counted against the new one.
  EXPECT_TRUE(ads_rail_state().samples.empty());
}

// A page that asks to stay when the monitor sends it on: the reload is said
// once the new load has started, not before.
TEST_F(AdsCost, AReloadIsSaidOnlyOnceItsLoadHasStarted) {
  headless::child_stays(app(), "ads", true);
  // The limit is reached but the page has not left: no line, and still one load.
  EXPECT_TRUE(reloads(readings(6, 3.0)).empty());
  EXPECT_EQ(rail()->loads, 1);
  headless::child_stays(app(), "ads", false);
  const std::size_t before = log_size();
  EXPECT_TRUE(headless::child_navigate(app(), "ads", ad_page, false));
  EXPECT_EQ(reloads(lines_since(before)),
            (std::vector<std::string>{
                "reloaded for a new ad: the ad used 15.0 s of CPU in 30 s (Chromium unloads an ad at 15 s in any 30 s)"}));
}

TEST_F(AdsCost, TheWindowHoldsSixReadings) {
  // Six differences of 2.4 s make 14.4 s, so the sum stays under 15 however long this goes on.
  EXPECT_TRUE(reloads(readings(20, 2.4)).empty());
  probe_->cpu[4242] += 1000;  // the new value only sets the next baseline
  // Without forgetting the process and its baseline, the jump of 1000 s would count as CPU used in
  // a single reading and cause a reload at once.
  ads_forget_processes();
  {
    std::lock_guard lock(ads_rail_state_lock());
    ads_rail_state().cpu_baseline.clear();
    ads_rail_state().samples.clear();
    ads_rail_state().window_start.reset();
  }
  // One reading for the new baseline and six differences of 2.5 s make exactly 15.0 s.
  auto lines = readings(7, 2.5);
  EXPECT_EQ(reloads(lines).size(), 1u);
  EXPECT_NE(reloads(lines)[0].find("15.0 s"), std::string::npos);
}

// The limit is 921 MB and must be exceeded, so 922 counts and 921 does not. Seven readings 5 s
// apart span the full 30 s, which is the earliest point for a reload.
TEST_F(AdsCost, MemoryAboveTheLimitInEveryReadingOfAFullWindow) {
  const std::uint64_t heavy = 922ull * 1024 * 1024;
  probe_->memory[4242] = heavy;
  auto lines = readings(7, 0.1, heavy);
  EXPECT_EQ(reloads(lines),
            (std::vector<std::string>{"reloaded for a new ad: the ad held more than 921 MB for 30 s (922 MB now; the "
                                      "largest real ad measured held 493 MB)"}));
  // One reading at the limit within the window prevents it.
  probe_->memory[4242] = 921ull * 1024 * 1024;
  // This reading sees the 921 set just above and only then puts the heavy value back for the five
  // that follow.
  lines = readings(1, 0.1, heavy);
  EXPECT_TRUE(reloads(readings(5, 0.1, heavy)).empty());
}

TEST_F(AdsCost, SummaryThirtySecondsAfterTheFirstReadingThenEveryTenMinutes) {
  // The seventh reading falls 30 s after the first. Its six differences of 0.2 s make 1.20 s,
  // which is 4.0 % of 30 s.
  auto lines = readings(8, 0.2);
  std::vector<std::string> summaries;
  for (const auto& line : lines) {
    if (line.starts_with("cost over")) summaries.push_back(line);
  }
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0],
            "cost over the last 30 s: CPU 1.20 s (4.0 % of one core), memory 100 MB in 1 processes (the app's page: 50 "
            "MB); the budget: 15 s of CPU in 30 s, 921 MB for 30 s");
  // 120 readings of 5 s are 600 s, room for exactly one more summary.
  lines = readings(120, 0.2);
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("cost over"); }), 1);
}

TEST_F(AdsCost, ThrottlesHiddenOrInGameAndDropsAProcessThatIsNoLongerOurs) {
  Perf perf(nullptr, nullptr, clock_);
  // Holds the local perf by reference, so no reading may run once this test's body has ended.
  seams_.note_processes = [&perf](std::vector<std::uint32_t> ad_pids, std::optional<std::uint32_t> app_page) {
    perf_note_page_processes(perf, std::move(ad_pids), app_page);
  };
  readings(1, 0.1);
  EXPECT_EQ(probe_->throttled.back(), std::make_pair(4242u, false));
  EXPECT_EQ(perf.state.ad_pids, std::vector<std::uint32_t>{4242});
  EXPECT_EQ(perf.state.app_renderer_pid, 4000u);
  in_game_ = true;
  readings(1, 0.1);
  EXPECT_EQ(probe_->throttled.back(), std::make_pair(4242u, true));
  // With the game over, the hidden rail alone has to cause the throttling that the next reading
  // shows.
  in_game_ = false;
  driver_->invoke("main", "ads_pause", {{"why", "tab"}});
  readings(1, 0.1);
  EXPECT_EQ(probe_->throttled.back(), std::make_pair(4242u, true));

  // The pid now names another process; the view no longer answers one, and
  // the monitor says why.
  probe_->identities[4242] = {1, 99};
  headless::child_set_web_process_id(app(), "ads", std::nullopt);
  const std::size_t throttles = probe_->throttled.size();
  EXPECT_EQ(readings(1, 0.1), std::vector<std::string>{"could not list the ad's processes: the page has no web process"});
  // No call was made for the old pid, so a stranger's process keeps its priority.
  EXPECT_EQ(probe_->throttled.size(), throttles);
}

// The system's probe on a process of ours: below normal priority in every
// state, efficiency mode's scheduling only while throttled.
TEST(AdsProcessProbe, TheAdsProcessStaysBelowNormalWhateverItsThrottling) {
  const pid_t child = ::fork();
  // The child does nothing but wait for a signal. It leaves through _exit, which skips the exit
  // handlers and buffers it inherited from the test program.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto probe = ads_system_process_probe();
  // The second false checks the way back: the scheduling class must return to normal after
  // efficiency mode.
  for (const bool efficient : {false, true, false}) {
    probe->throttle(static_cast<std::uint32_t>(child), efficient);
    errno = 0;
    // A higher nice value means a lower priority. A failed call answers -1, which does not pass
    // this check either.
    EXPECT_GE(::getpriority(PRIO_PROCESS, static_cast<id_t>(child)), 5) << efficient;
    EXPECT_EQ(::sched_getscheduler(child), efficient ? SCHED_BATCH : SCHED_OTHER) << efficient;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace plexa
