// The ad rail: the product's ad page in a child webview of the main window,
// placed where the main page reserved it, hidden when nobody can see it; its
// navigation and click-out policy; and the cost monitor that keeps an
// expensive ad in check.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "framework/app.hpp"
#include "framework/child_webview.hpp"

namespace plexa {


inline constexpr std::string_view ads_label = "ads";
inline constexpr std::string_view ads_page_path = "/app-ads/";
inline constexpr double ads_max_side = 8000;
inline constexpr std::size_t ads_shell_url_max = 2048;
inline constexpr std::chrono::seconds ads_click_out_gap{5};

// In physical pixels of the main window.
struct AdPlacement {
  double right = 0, top = 0, bottom = 0, width = 0;
  double scale = 1.0;
};

struct AdCostSample {
  double cpu = 0;                // seconds since the previous reading
  std::uint64_t ad_memory = 0;   // bytes
  std::uint64_t app_memory = 0;  // bytes
  std::chrono::milliseconds at{0};
};

// Lines the ad page causes, limited per reason: the first few of each reason
// in a minute are written, the rest only counted, and when the minute is
// over one line says how many more there were. The reasons are the
// program's own texts, never the page's.
inline constexpr std::size_t ads_lines_per_reason = 5;
inline constexpr std::chrono::minutes ads_line_window{1};
class AdLineLimit {
 public:
  // Whether a line for `reason` is written now.
  bool admit(std::string_view reason, std::chrono::steady_clock::time_point now);
  // "<reason>: ... and N more in the last minute" for each minute that is
  // over with lines left unwritten; those minutes are forgotten.
  std::vector<std::string> minutes_over(std::chrono::steady_clock::time_point now);

 private:
  struct Minute {
    std::chrono::steady_clock::time_point started;
    std::size_t written = 0;
    std::uint64_t more = 0;
  };
  std::map<std::string, Minute, std::less<>> minutes_;
};

// When the rail's process may start again after it ended: at once for the
// first few ends in ten minutes; after that, once the oldest of those is ten
// minutes old. A page that ends its process at every load costs a few starts
// at once, then one every few minutes.
inline constexpr std::size_t ads_restarts_at_once = 3;
inline constexpr std::chrono::minutes ads_restart_window{10};
// `restarts`: when the rail's process last started again, oldest first.
std::chrono::steady_clock::time_point ads_next_restart(
    const std::deque<std::chrono::steady_clock::time_point>& restarts, std::chrono::steady_clock::time_point now);

struct AdRailState {
  std::optional<AdPlacement> placement;
  // The ad page's address the rail was last placed with.
  std::string address;
  std::deque<AdCostSample> samples;
  std::optional<std::chrono::milliseconds> window_start;
  std::map<std::uint32_t, double> cpu_baseline;
  std::optional<std::chrono::milliseconds> last_report;
  std::optional<common::BootTime> last_click_out;
  bool paused = false;
  bool away = false;
  bool too_small = false;
  bool hidden = false;
  bool watch_started = false;
  // A reload the cost monitor asked for, and why: logged once its load has
  // started.
  std::optional<std::string> reload_reason;
  // The rail's process ended: when it starts again.
  std::optional<std::chrono::steady_clock::time_point> restart_at;
  std::deque<std::chrono::steady_clock::time_point> restarts;
  AdLineLimit lines;
};

std::mutex& ads_rail_state_lock();
// The record; read and write it only under ads_rail_state_lock().
AdRailState& ads_rail_state();

// ---- addresses -------------------------------------------------------------

std::string ads_site_host();
// https://<site>/app-ads/, with ?lang=<lang> for one of the 18 languages.
std::string ads_page_url(const std::optional<std::string>& lang);
std::string ads_premium_url();
// The only documents the rail's top frame may load, the ad page: a URL
// regular expression as WebKit's content rules read it.
std::string ads_top_frame_documents();

// An address as the rules read it.
struct AdAddress {
  std::string scheme;  // lower case
  std::string host;    // lower case; empty when none
  bool has_userinfo = false;
  std::optional<std::uint16_t> port;
  std::string path;
};
std::optional<AdAddress> ads_address_parse(std::string_view url);
bool ads_is_product_https(const AdAddress& address);
bool ads_is_premium_page(const AdAddress& address);
// "https://host", or "about:" for an address without a host.
std::string ads_origin_text(const AdAddress& address);
// One line of at most 200 characters.
std::string ads_log_text(std::string_view text);

// ---- placement -------------------------------------------------------------

// The rail's bounds in a view of w x h at `scale`, or nothing when it does
// not fit.
struct AdBounds {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};
std::optional<AdBounds> ads_fit(const AdPlacement& placement, double w, double h, double scale);

// ---- the rail --------------------------------------------------------------

void ads_apply_visibility(const fw::App& app, std::string_view reason);
void ads_remove_rail(const fw::App& app);
std::expected<void, std::string> ads_open_premium_page(const fw::App& app, std::string_view reason);
bool ads_main_window_away(const fw::App& app);
void ads_replace_rail(const fw::App& app, double w, double h, std::optional<double> new_scale);

// ---- click-out -------------------------------------------------------------

enum class AdAttempt { in_place_by_script = 0, in_place_by_user = 1, new_window = 2 };

// Opens a long address with the desktop's default https program: its
// command line split by desktop-entry rules, the address in place of its
// field code, started through argv. Answers the program's file name.
using AdsBrowserLauncher = std::function<std::expected<std::string, std::string>(const std::string& url)>;
std::expected<std::string, std::string> ads_default_browser_launch(const std::string& url);
// The launcher and the clock the click-out rules use (tests replace them).
void ads_set_click_out_seams(AdsBrowserLauncher launcher, std::shared_ptr<common::Clock> clock);

// Splits a desktop entry's Exec line and puts `url` in place of its field
// code (%u, %U, %f, %F); fails with "the https command takes no address
// (no %1)" when it has none.
std::expected<std::vector<std::string>, std::string> ads_exec_argv(std::string_view exec, const std::string& url);

// `address_cut`: the view handed over only the first part of a longer
// address.
void ads_click_out(const fw::App& app, const std::string& url, AdAttempt kind, bool address_cut = false);
// A top-frame navigation of the rail that its view refused.
void ads_on_refused_navigation(const fw::App& app, const fw::Navigation& navigation);

// The rail's process ended (past its bounds, or it failed): said once, and a
// new ad follows when ads_next_restart allows.
void ads_on_rail_ended(const fw::App& app, const std::string& why);
// Starts the rail's process again once that is due (the monitor's tick).
void ads_restart_when_due(const fw::App& app);
// Writes what the limit on the page's lines left to say for minutes that are
// over (the monitor's tick).
void ads_write_counted_lines(const fw::App& app);

// ---- cost monitor ----------------------------------------------------------

// What the monitor asks of the system about one process.
class AdProcessProbe {
 public:
  virtual ~AdProcessProbe() = default;
  // Processor time used since the process started, in seconds.
  virtual std::optional<double> cpu_seconds(std::uint32_t pid) = 0;
  virtual std::optional<std::uint64_t> resident_bytes(std::uint32_t pid) = 0;
  // Who it is: parent and start time; a pid whose identity changed is
  // another process.
  virtual std::optional<std::pair<std::uint32_t, std::uint64_t>> identity(std::uint32_t pid) = 0;
  // Below-normal priority on every thread, whatever `efficient` says (it is
  // never raised again); and efficiency mode's scheduling when `efficient`,
  // the system's choice otherwise.
  virtual void throttle(std::uint32_t pid, bool efficient) = 0;
};
// The system's answers (/proc), acting only on processes below this one.
std::shared_ptr<AdProcessProbe> ads_system_process_probe();

struct AdCostSeams {
  std::shared_ptr<common::Clock> clock;
  std::shared_ptr<AdProcessProbe> probe;
  std::function<bool()> in_game;
  // Hands the ad's processes and the app page's process (when known) to the
  // performance monitor; none: not handed on.
  std::function<void(std::vector<std::uint32_t> ad_pids, std::optional<std::uint32_t> app_page_pid)>
      note_processes;
};

// One reading of the monitor (every 5th tick): measures, throttles, writes
// the summary and reloads an ad over its limits. `now` is the time since
// the monitor started.
void ads_cost_reading(const fw::App& app, AdCostSeams& seams, std::chrono::milliseconds now);
// The "ads-watch" thread's loop.
void ads_watch_run(const fw::App& app, AdCostSeams seams);
// What the performance report says of the rail: nothing without a rail,
// else whether it is hidden.
std::optional<bool> ads_perf_hidden(const fw::App& app);
// Forgets the cached process list (tests).
void ads_forget_processes();

}  // namespace plexa
