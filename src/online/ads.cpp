/*
 * Keeps one ad page in a child view beside the main page, opens its clicks in the user's browser
 * and limits what it may cost. The place command stores the rail's distances from the window
 * edges, creates or moves the view and starts one watcher thread; window events and that thread
 * then keep position, visibility and restarts up to date. Rail state sits behind one lock, the
 * process list and the test seams behind two others, and calls into the view or the log come after
 * the rail lock is released. Clicks arrive as refused navigations or new windows and pass one set
 * of rules before a browser is started. The watcher takes a CPU and memory reading every fifth
 * tick and reloads the ad when a limit is passed.
 */
#include "online/ads.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "manifest/commands/commands.hpp"
#include "common/utf8.hpp"
#include "common/threads.hpp"
#include "core/ipc.hpp"
#include "core/core.hpp"
#include "core/web_url.hpp"
#include "ingame/perf.hpp"
#include "platform/launcher.hpp"
#include "platform/process_facts.hpp"
#include "platform/process_tree.hpp"
#include "platform/scheduling.hpp"
#include "plexa/trust_anchors.hpp"
#include "core/status.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;

// The log category under which the rail's lines are written.
constexpr std::string_view category = "ads";
// Matched exactly, case included: "pt-BR" is passed on to the page, while "pt" or "zh-cn" leaves
// the address without a language.
constexpr std::array<std::string_view, 18> ads_languages{"en", "ko", "zh-CN", "zh-TW", "ja", "es",
                                                         "pt-BR", "fr", "de", "pl", "ru", "tr",
                                                         "it", "vi", "th", "cs", "el", "nl"};
constexpr fw::Color ads_background{13, 11, 11, 255};
// Runs as the view's initialization script, when the document may not have a root element yet. In
// that case an observer waits for the root, disconnects itself and adds the style once.
constexpr std::string_view ads_style_script =
    "(()=>{const add=()=>{const s=document.createElement('style');s.dataset.pl='rail';"
    "s.textContent=\"html{scrollbar-width:none!important;overflow-x:hidden!important}"
    "html::-webkit-scrollbar{display:none}\";document.documentElement.appendChild(s);};"
    "if(document.documentElement){add();return;}"
    "const o=new MutationObserver(()=>{if(document.documentElement){o.disconnect();add();}});"
    "o.observe(document,{childList:true});})();";
// Counted from the end of a load, so late ad answers are still seen in the report.
constexpr std::chrono::seconds ads_fill_delay{20};
constexpr std::size_t ads_fill_report_max = 400;
// One line about the page's ad slots, 20 s after a load. It runs apart from
// the page's scripts (the host's own script world), so what it reads is the
// page's own; the page makes the texts it reads as long as it likes, so each
// is cut as it is read and the line is cut to 400 characters, well formed,
// before it leaves the page.
constexpr std::string_view ads_slot_script_body =
    "const cut=t=>String(t).slice(0,max);let slots='';"
    "for(const e of document.querySelectorAll('[data-ad]')){if(slots.length>max)break;"
    "slots+=(slots?', ':'')+cut(e.dataset.ad)+' '+cut(e.getAttribute('data-ad-status')||'no answer')+"
    "(e.querySelector('iframe')?' (a frame drawn)':'');}"
    "const names=performance.getEntriesByType('resource').map(r=>r.name);"
    "const has=h=>names.some(n=>n.includes(h));"
    "const line='visibility '+document.visibilityState+', '+innerWidth+'x'+innerHeight+' css px; slots: '+"
    "(slots||'none')+'; the provider tag '+(has('ads.provider.example')?'loaded':'NOT loaded')+"
    "', Google Ad Manager '+(has('securepubads.g.doubleclick.net')?'loaded':'NOT loaded');"
    "return [...line.slice(0,2*max)].slice(0,max).join('').toWellFormed();";
// The script with its bound `max`, in characters.
std::string ads_slot_script() {
  // The doubled braces are literal ones for the formatter. The body goes in as an argument, so its
  // own braces are not read as format fields.
  return fmt::format("(()=>{{const max={};{}}})()", ads_fill_report_max, ads_slot_script_body);
}
// The longest line the script returns, in UTF-16 code units (400 characters
// of at most two each): a longer result is refused unread.
constexpr std::size_t ads_fill_report_max_units = 2 * ads_fill_report_max;

// Cost limits.
constexpr int reading_every_ticks = 5;
// Counted from the start of the watcher thread, not of the rail: a rail closed and placed again
// later gets no second quiet minute.
constexpr std::chrono::seconds quiet_start{60};
// Within this time a reading reuses the known processes after checking their identity, and does
// not ask the views again.
constexpr std::chrono::seconds process_list_lifetime{60};
// For one view. A listing asks the rail and then the main page, so it can hold the watcher for up
// to twice this time.
constexpr std::chrono::seconds answer_wait{2};
// With readings 5 s apart the window holds six samples, each covering the 5 s before it.
constexpr std::chrono::seconds cost_window{30};
// Half of one core, held for the whole 30 s window. A burst over several cores gets there sooner,
// and the CPU rule does not wait for a full window.
constexpr double cpu_limit_seconds = 15.0;
// Compared with the summed resident memory of the ad's processes. A sample at exactly this size is
// still within the limit.
constexpr std::uint64_t memory_limit_bytes = 921ull * 1024 * 1024;
// Used in the text of the memory reason; no limit depends on it.
constexpr int largest_real_ad_mb = 493;
constexpr std::chrono::seconds summary_interval{600};

// Guards the two seams below. Users copy the value out under the lock and work with the copy, so a
// test may swap a seam while a click is being handled.
std::mutex seams_mutex;
AdsBrowserLauncher browser_launcher = ads_default_browser_launch;
std::shared_ptr<common::Clock> click_clock = std::make_shared<common::SystemClock>();

// The line that says the ad's clicks are read is written once per process.
std::atomic<bool> click_reader_told{false};
// The application whose main window has the rail's listener (one per
// process in the program; tests build several).
std::atomic<const void*> main_listener_app{nullptr};
// Numbers the finished page loads. A delayed report compares its own number with this one to learn
// whether a newer load has replaced it.
std::atomic<std::uint64_t> page_loads{0};

void log(const fw::App& app, std::string_view message) { status_log_to(app, category, message); }

// The clock of the rail's rules: the click-out gap, the limit on the page's
// lines and the restarts of its process.
std::shared_ptr<common::Clock> rules_clock() {
  // Returns a shared owner, so the clock stays alive for the caller even when the seam is replaced
  // meanwhile.
  std::lock_guard lock(seams_mutex);
  return click_clock;
}

// A line the ad page caused, under the limit for its reason.
void log_from_page(const fw::App& app, std::string_view reason, std::string_view message) {
  // Read before the rail lock is taken, so that the seams lock is not acquired inside it.
  const auto now = rules_clock()->monotonic_now();
  std::vector<std::string> lines;
  {
    std::lock_guard lock(ads_rail_state_lock());
    AdLineLimit& limit = ads_rail_state().lines;
    // Expired minutes are collected before the new line is asked for. That puts the "... and N
    // more" line ahead of the new one, and it lets a reason whose minute has passed start a fresh
    // allowance.
    lines = limit.minutes_over(now);
    if (limit.admit(reason, now)) lines.emplace_back(message);
  }
  for (const std::string& line : lines) log(app, line);
}

std::optional<fw::ChildWebview> ad_view(const fw::App& app) {
  // Empty when no rail exists. Callers take that as nothing to do, which is why the watcher and
  // the window listener may outlive the rail.
  return fw::get_child_webview(app, std::string(ads_label));
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because tolower is undefined for negative char values,
  // which bytes above 0x7F can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::int32_t round_i32(double value) {
  // Halves round away from zero, so 12.5 gives 13. The clamp comes before the cast because
  // converting an out-of-range double to an integer is undefined.
  const double r = std::round(value);
  return static_cast<std::int32_t>(std::clamp(r, double(std::numeric_limits<std::int32_t>::min()),
                                              double(std::numeric_limits<std::int32_t>::max())));
}
std::uint32_t round_u32(double value) {
  // Negative values become 0, so a size cannot wrap round to a huge unsigned number.
  return static_cast<std::uint32_t>(std::clamp(std::round(value), 0.0, double(std::numeric_limits<std::uint32_t>::max())));
}

// Rounds down: 1.9 MiB is reported as 1.
std::uint64_t whole_mib(std::uint64_t bytes) { return bytes / (1024 * 1024); }

// ---- the ad page's processes ----------------------------------------------

struct AdProcessCache {
  // An empty list means nothing is cached, and the next reading asks the views again.
  std::vector<std::uint32_t> ad_processes;
  common::BootTime listed_at;
  // The main page's process, kept for the memory comparison and the performance notes. It is
  // absent when the main view gave no process.
  std::optional<std::uint32_t> app_page;
  // Who each cached process was when it was listed.
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint64_t>> identities;
};
// Not held together with the rail lock anywhere here. Keep it so, or two threads taking them in
// opposite order could block each other.
std::mutex ads_process_cache_lock;
AdProcessCache ads_process_cache;

// A view's answer within the wait: its process, or why it has none; nothing
// when no answer came.
template <class Ask>
std::optional<std::expected<std::uint32_t, std::string>> wait_for_pid(Ask ask) {
  // Shared with the callback, because an answer may come after the wait has run out and this
  // function has returned.
  auto promise = std::make_shared<std::promise<std::expected<std::uint32_t, std::string>>>();
  auto future = promise->get_future();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  const auto asked = ask([promise, answered](std::expected<std::uint32_t, std::string> pid) {
    // Setting a promise twice throws, so a second answer is dropped here.
    if (answered->exchange(true)) return;
    promise->set_value(std::move(pid));
  });
  if (!asked) return std::unexpected(asked.error());
  // Three outcomes must be told apart: an empty optional for no answer in time, an error when the
  // view refused or failed, and a process id.
  if (future.wait_for(answer_wait) != std::future_status::ready) return std::nullopt;
  return future.get();
}

struct AdProcesses {
  std::vector<std::uint32_t> ad;
  std::optional<std::uint32_t> app_page;
};

AdProcesses ad_processes(const fw::App& app, AdCostSeams& seams) {
  // Taken before the views are asked, so the time spent waiting counts towards the age of the new
  // list.
  const auto now = seams.clock->boot_now();
  {
    std::lock_guard lock(ads_process_cache_lock);
    if (!ads_process_cache.ad_processes.empty() && now - ads_process_cache.listed_at < process_list_lifetime) {
      // A cached process that is no longer the one listed is dropped, and
      // never throttled.
      std::vector<std::uint32_t> still;
      for (std::uint32_t pid : ads_process_cache.ad_processes) {
        // The identity is the parent and the start time, so a reused process number does not
        // match. A process whose identity could not be read when listed has no entry, compares
        // with the default pair of zeros and is dropped as well, which forces a new listing.
        if (seams.probe->identity(pid) == ads_process_cache.identities[pid]) still.push_back(pid);
      }
      ads_process_cache.ad_processes = still;
      // If no cached process survived the check, control falls through and the views are asked at
      // once instead of after the 60 s.
      if (!still.empty()) return {still, ads_process_cache.app_page};
    }
  }
  auto view = ad_view(app);
  if (!view) return {};
  {
    // The rail's process ended and has not started again: nothing to list.
    std::lock_guard lock(ads_rail_state_lock());
    if (ads_rail_state().restart_at) return {};
  }
  auto answer = wait_for_pid([&](fw::WebProcessIdCallback done) { return view->web_process_id(done); });
  // No answer within the wait is no process, and nothing to say.
  if (!answer) return {};
  // The outer optional says that an answer came, the inner value whether it holds a process.
  // Failures go through the per-reason limit, since this can repeat with each reading.
  if (!*answer) {
    log_from_page(app, "could not list the ad's processes",
                  fmt::format("could not list the ad's processes: {}", ads_log_text(answer->error())));
    return {};
  }
  const std::uint32_t ad = **answer;
  std::optional<std::uint32_t> app_page;
  // A missing main window or answer does not spoil the listing; the app page is simply left out.
  if (auto main = app.get_window("main")) {
    auto page = wait_for_pid([&](fw::WebProcessIdCallback done) { return main->web_process_id(done); });
    if (page && *page) app_page = **page;
  }
  std::lock_guard lock(ads_process_cache_lock);
  ads_process_cache.ad_processes = {ad};
  ads_process_cache.listed_at = now;
  ads_process_cache.app_page = app_page;
  // Old identities must go along with the old list, or they would pile up over the restarts.
  ads_process_cache.identities.clear();
  if (auto identity = seams.probe->identity(ad)) ads_process_cache.identities[ad] = *identity;
  return {{ad}, app_page};
}

// Sends the rail to its current address again, for a new ad; that it did is
// said once the new load has started (a page may try to stay).
void reload_ad(const fw::App& app, const std::string& reason) {
  std::expected<void, std::string> sent = std::unexpected(std::string("no rail"));
  if (auto view = ad_view(app)) {
    // The view's present address is used, so the language stays as it is.
    if (auto url = view->url(); !url) {
      sent = std::unexpected(url.error());
    } else {
      {
        std::lock_guard lock(ads_rail_state_lock());
        // Must be stored before the navigation is sent: the handler for the started load takes it
        // from here, and that load may start at once.
        ads_rail_state().reload_reason = reason;
      }
      sent = view->navigate(*url);
    }
  }
  if (sent) return;
  {
    std::lock_guard lock(ads_rail_state_lock());
    // The load will not happen, so the reason is withdrawn; otherwise the next unrelated load
    // would be logged as a reload.
    ads_rail_state().reload_reason.reset();
  }
  log(app, fmt::format("could not reload for a new ad ({}): {}", sent.error(), reason));
}

// ---- page loads -----------------------------------------------------------

std::string fill_report_text(std::string_view text) {
  // Cut again on this side, in Unicode scalar values, so the log line stays bounded whatever the
  // page returned.
  const std::string_view kept = common::utf8_cut_scalars(text, ads_fill_report_max);
  // Each control character (C0, DEL, and C1 in its two-byte form) becomes
  // one space.
  std::string out;
  out.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto byte = static_cast<unsigned char>(kept[i]);
    // In UTF-8 the C1 controls are 0xC2 followed by 0x80 to 0x9F. The bytes C2 85 become one
    // space, while C2 A0, a no-break space, is kept as it is.
    const bool c1 = byte == 0xC2 && i + 1 < kept.size() && static_cast<unsigned char>(kept[i + 1]) <= 0x9F &&
                    static_cast<unsigned char>(kept[i + 1]) >= 0x80;
    if (byte < 0x20 || byte == 0x7F || c1) {
      out += ' ';
      // Skips the second byte of the pair, which alone would be malformed UTF-8.
      if (c1) ++i;
    } else {
      out += kept[i];
    }
  }
  return out;
}

void ads_on_page_load(const fw::App& app, const fw::PageLoad& load) {
  // Called for both phases of a load: the start settles a pending reload reason, the end logs the
  // address and schedules the slot report.
  if (load.phase == fw::PageLoad::Phase::started) {
    std::optional<std::string> reloaded;
    {
      std::lock_guard lock(ads_rail_state_lock());
      // Taken and cleared in one step under the lock, so one reload gives one line.
      reloaded = std::exchange(ads_rail_state().reload_reason, std::nullopt);
    }
    if (reloaded) log(app, fmt::format("reloaded for a new ad: {}", *reloaded));
    return;
  }
  log_from_page(app, "page loaded", fmt::format("page loaded: {}", load.url));
  const std::uint64_t mine = ++page_loads;
  // Uses the core's clock when the application has a core, else the system clock. The lambda runs
  // on the spot, so its reference to the application does not outlive this call.
  auto clock = [&app] {
    auto core = app.try_state<Core>();
    return core ? core->clock : std::shared_ptr<common::Clock>(std::make_shared<common::SystemClock>());
  }();
  // The thread is detached and outlives this call, so it holds the application and the clock by
  // value.
  auto thread = common::spawn_named("ads-fill", [app, mine, clock] {
    clock->sleep_for(ads_fill_delay);
    // A newer load has its own thread waiting. Without this check, several quick loads would each
    // report on the last page.
    if (page_loads != mine) return;
    auto view = ad_view(app);
    if (!view) return;
    (void)view->eval(ads_slot_script(), ads_fill_report_max_units,
                     [app](const std::expected<std::string, std::string>& result) {
                       log(app, fmt::format("the ad page after {} s: {}", ads_fill_delay.count(),
                                            result ? fill_report_text(*result)
                                                   : "no report: " + ads_log_text(result.error())));
                     });
  });
  if (thread) thread->detach();
}

// The rail shows nothing of a page that did not load.
void ads_on_load_failed(const fw::App& app, const std::string& url, const std::string& error) {
  log_from_page(app, "page did not load", fmt::format("page did not load: {}: {}", url, ads_log_text(error)));
}

void ads_on_new_window(const fw::App& app, const fw::Navigation& window) {
  // The cut flag travels with the address, so that a shortened one is refused and not opened at a
  // wrong place.
  ads_click_out(app, window.url, AdAttempt::new_window, window.cut);
}

void install_click_reader(const fw::App& app) {
  // The view hands over every top-frame navigation it refused, with the
  // user's gesture, from its creation on: in-place clicks are always read.
  if (click_reader_told.exchange(true)) return;
  // The line states a fact about the view's setup, which needs no further action here.
  log(app, "reading the ad's clicks: an in-place click opens in the browser");
}

// A test build's proxy for the ad page double, where a test names one; else
// the app's.
std::optional<fw::WebProxy> test_web_proxy() {
  // Outside a test build the function ends here and the environment variable is not consulted.
  if constexpr (!trust::is_test_build) return std::nullopt;
  const char* proxy = std::getenv("PLEXA_TEST_WEB_PROXY");
  if (!proxy || !*proxy) return std::nullopt;
  return fw::web_proxy_through(proxy);
}

std::expected<void, std::string> open_with_opener(const fw::App& app, const std::string& url) {
  // The opener is an optional service, so its absence is reported as an ordinary error that the
  // caller logs.
  auto* opener = app.services().opener;
  if (!opener) return std::unexpected(std::string("no external opener"));
  return opener->open_url(url);
}

// The system's answers from /proc; throttling only for processes that are
// still ours (below this program, the same start time).
class SystemAdProcessProbe final : public AdProcessProbe {
 public:
  std::optional<double> cpu_seconds(std::uint32_t pid) override {
    auto stat = find(pid);
    if (!stat) return std::nullopt;
    // The system reports milliseconds, the cost rules count in seconds.
    return stat->cpu_ms / 1000.0;
  }
  std::optional<std::uint64_t> resident_bytes(std::uint32_t pid) override {
    auto memory = facts_->memory(pid);
    if (!memory) return std::nullopt;
    return memory->working_set_bytes;
  }
  std::optional<std::pair<std::uint32_t, std::uint64_t>> identity(std::uint32_t pid) override {
    auto stat = find(pid);
    if (!stat) return std::nullopt;
    // The same pair the process cache stores, so both sides of that comparison come from here.
    return std::make_pair(stat->parent, stat->start_ticks);
  }
  void throttle(std::uint32_t pid, bool efficient) override {
    auto stat = find(pid);
    // The process number may have been reused since it was listed. A process that is gone or does
    // not descend from this program is left alone.
    if (!stat || !platform::process_descends_from(pid, facts_->self())) return;
    (void)scheduling_->set_below_normal(stat->identity(), efficient);
  }

 private:
  std::optional<platform::ProcessStat> find(std::uint32_t pid) { return facts_->process(pid); }
  std::shared_ptr<platform::ProcessFacts> facts_ = platform::system_process_facts();
  std::shared_ptr<platform::ProcessScheduling> scheduling_ = platform::system_process_scheduling();
};

void start_watch(const fw::App& app) {
  auto core = app.try_state<Core>();
  // Gathers everything the cost monitor needs from outside, so that the watcher can run on another
  // clock and probe.
  AdCostSeams seams{.clock = core ? core->clock : std::make_shared<common::SystemClock>(),
                    .probe = ads_system_process_probe(),
                    .in_game = [] { return perf_in_game(); },
                    .note_processes = [](std::vector<std::uint32_t> ad_pids, std::optional<std::uint32_t> app_page) {
                      perf_note_page_processes(perf_global(), std::move(ad_pids), app_page);
                    }};
  // The watcher loops without end and is detached. It works on copies of the application handle
  // and the seams, because the locals here are gone once it runs.
  auto thread = common::spawn_named("ads-watch", [app, seams] { ads_watch_run(app, seams); });
  if (thread) thread->detach();
}

}  // namespace

std::shared_ptr<AdProcessProbe> ads_system_process_probe() { return std::make_shared<SystemAdProcessProbe>(); }

std::mutex& ads_rail_state_lock() {
  // Built on first use, which the language makes thread-safe. The mutex is not recursive:
  // functions such as ads_apply_visibility take it themselves and must be called without it.
  static std::mutex lock;
  return lock;
}

AdRailState& ads_rail_state() {
  // One state for the whole process. Read and change its fields with the lock above held.
  static AdRailState state;
  return state;
}

// ---- addresses -------------------------------------------------------------

std::string ads_site_host() { return std::string(trust::site_host); }

std::string ads_page_url(const std::optional<std::string>& lang) {
  std::string url = fmt::format("https://{}{}", ads_site_host(), ads_page_path);
  // An unknown language is left out, not refused. With "de" the address ends in "?lang=de"; with
  // no language it is the plain form that the place command compares its page argument with.
  if (lang && std::ranges::find(ads_languages, *lang) != ads_languages.end()) url += "?lang=" + *lang;
  return url;
}

std::string ads_premium_url() {
  return fmt::format("https://{}/premium/?utm_source=app&utm_medium=desktop&utm_campaign=remove_ads", ads_site_host());
}

std::string ads_top_frame_documents() {
  std::string host;
  for (char c : ads_site_host()) {
    // Characters with a meaning in a regular expression are escaped, so a dot in the host matches
    // a dot and not just any character.
    if (std::string_view(".^$*+?()[]{}|\\/").find(c) != std::string_view::npos) host += '\\';
    host += c;
  }
  // The address as WebKit writes it: scheme and host in lower case, no
  // default port; a name or password stays before the host, where the
  // expression refuses it.
  return fmt::format("^https://{}(:443)?/app-ads([/?#].*)?$", host);
}

std::optional<AdAddress> ads_address_parse(std::string_view url) {
  const auto colon = url.find(':');
  // Without a scheme before the first colon there is nothing to judge, so a relative address or
  // one that starts with ":" gives no result.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  AdAddress address;
  address.scheme = lower(scheme);
  // Https addresses go through the full URL parser, because host, port and user name decide
  // whether a click may open. Other schemes are read loosely below, enough for a refusal and its
  // log line.
  if (address.scheme == "https") {
    // An IP address is a host here like a name: the click-out rules decide.
    auto https = web_url_parse(url);
    if (!https) return std::nullopt;
    address.host = https->host;
    address.port = https->port;
    address.has_userinfo = !https->username.empty() || !https->password.empty();
    std::string_view rest = https->href;
    rest.remove_prefix(std::string_view("https://").size());
    const auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    address.path = std::string(rest.substr(0, rest.find_first_of("?#")));
    return address;
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    // The last "@" is the separator, so an "@" inside the name cannot pass for the start of the
    // host.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      address.has_userinfo = true;
      authority.remove_prefix(at + 1);
    }
    // A bracketed IPv6 address contains colons itself, so the cut at the first colon is not
    // applied to it.
    if (!authority.starts_with('[')) authority = authority.substr(0, authority.find(':'));
    address.host = lower(authority);
  }
  return address;
}

bool ads_is_product_https(const AdAddress& a) {
  // A port other than 443 or a user name makes it a different address, even on the same host.
  return a.scheme == "https" && a.host == ads_site_host() && (!a.port || *a.port == 443) && !a.has_userinfo;
}
bool ads_is_premium_page(const AdAddress& a) {
  // The exact page or anything beneath it: "/premium/x" counts, "/premiums" does not.
  return ads_is_product_https(a) && (a.path == "/premium" || a.path.starts_with("/premium/"));
}

std::string ads_origin_text(const AdAddress& a) {
  // Leaves out path, query, port and user name, so log lines stay short. Without a host just the
  // scheme remains, as in "about:".
  return a.host.empty() ? fmt::format("{}:", a.scheme) : fmt::format("{}://{}", a.scheme, a.host);
}

std::string ads_log_text(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto end = text.find_first_of("\r\n", at);
    std::string_view piece = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Lines holding nothing but blanks are skipped, and the others are joined by one space: "a",
    // two empty lines and "b" become "a b".
    if (piece.find_first_not_of(" \t\f\v") != std::string_view::npos) {
      if (!out.empty()) out += ' ';
      out += piece;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  // At most 200 characters (Unicode scalar values).
  return std::string(common::utf8_cut_scalars(out, 200));
}

// ---- placement -------------------------------------------------------------

std::optional<AdBounds> ads_fit(const AdPlacement& p, double w, double h, double scale) {
  // The stored distances belong to the scale at placement and are converted to the present one.
  // With right 10, width 300, top 50 and bottom 20 stored at scale 1, a 2000 by 1200 window at
  // scale 2 has ratio 2, which gives x 1380, y 100 and a size of 600 by 1060.
  const double ratio = (scale > 0 && std::isfinite(scale)) ? scale / p.scale : 1.0;
  const double right_edge = std::round(w - p.right * ratio);
  const double left_edge = std::round(w - (p.width + p.right) * ratio);
  const double top_edge = std::round(p.top * ratio);
  const double bottom_edge = std::round(h - p.bottom * ratio);
  // Nothing is returned when the rail would stick out or shrink below one pixel. In the scale 1
  // case above, a window 250 wide puts the left edge at -60, so the rail does not fit.
  if (h < bottom_edge || w < right_edge || top_edge < 0 || left_edge < 0 || right_edge - left_edge < 1 ||
      bottom_edge - top_edge < 1) {
    return std::nullopt;
  }
  return AdBounds{round_i32(left_edge), round_i32(top_edge), round_u32(right_edge - left_edge),
                  round_u32(bottom_edge - top_edge)};
}

// ---- the rail --------------------------------------------------------------

void ads_apply_visibility(const fw::App& app, std::string_view reason) {
  // Turns the reasons for hiding into one shown or hidden state. It may be called freely: the view
  // is touched, and a line written, just when that state changes.
  auto view = ad_view(app);
  if (!view) return;
  enum class Change { none, hide, show } change = Change::none;
  {
    std::lock_guard lock(ads_rail_state_lock());
    AdRailState& s = ads_rail_state();
    // Paused or away hides the rail whatever its size. When neither holds, the size alone decides,
    // so a rail hidden as paused comes back unless it is too small.
    if (s.paused || s.away) {
      if (!s.hidden) {
        s.hidden = true;
        change = Change::hide;
      }
    } else if (s.hidden != s.too_small) {
      s.hidden = s.too_small;
      change = s.too_small ? Change::hide : Change::show;
    }
  }
  // The decision was made under the lock, the view is called after it, so a view that calls back
  // into this code cannot block on the lock.
  if (change == Change::hide) {
    (void)view->hide();
    log(app, fmt::format("hidden, still running at a low priority ({})", reason));
  } else if (change == Change::show) {
    (void)view->show();
    log(app, fmt::format("shown ({})", reason));
  }
}

void ads_remove_rail(const fw::App& app) {
  if (auto view = ad_view(app)) {
    (void)view->close();
    log(app, "guest closed: the rail is gone");
  }
  // Clears what belongs to the closed view. The last click-out and the list of restarts stay, so
  // closing and placing the rail again does not lift those two limits.
  std::lock_guard lock(ads_rail_state_lock());
  AdRailState& s = ads_rail_state();
  s.placement.reset();
  s.paused = false;
  s.too_small = false;
  s.hidden = false;
  s.samples.clear();
  s.window_start.reset();
  s.cpu_baseline.clear();
  s.reload_reason.reset();
  s.restart_at.reset();
}

std::expected<void, std::string> ads_open_premium_page(const fw::App& app, std::string_view reason) {
  const std::string url = ads_premium_url();
  // Logged before the attempt; a failure is returned for the caller to log.
  log(app, fmt::format("Remove ads ({}): opening {}", reason, url));
  return open_with_opener(app, url);
}

bool ads_main_window_away(const fw::App& app) {
  auto main = app.get_window("main");
  // No main window means nobody can see the rail, so it counts as away.
  if (!main) return true;
  // As the main thread last set them: the watcher asks every second.
  const auto flags = main->visibility_now();
  // Unknown flags count as not away: without an answer the rail is not hidden.
  return flags && (!flags->visible || flags->minimized);
}

void ads_replace_rail(const fw::App& app, double w, double h, std::optional<double> new_scale) {
  auto view = ad_view(app);
  if (!view) return;
  // A zero size stands for a minimised or hidden window. No layout is computed from it, and the
  // stored placement stays ready for the next real size.
  if (w == 0 || h == 0) {
    {
      std::lock_guard lock(ads_rail_state_lock());
      ads_rail_state().away = true;
    }
    ads_apply_visibility(app, "the window is minimised or in the tray");
    return;
  }
  double scale = 1.0;
  // A scale event brings its own new scale, which is preferred to asking the window.
  if (new_scale) {
    scale = *new_scale;
  } else if (auto main = app.get_window("main")) {
    scale = main->scale_factor().value_or(1.0);
  }
  std::optional<AdPlacement> placement;
  {
    std::lock_guard lock(ads_rail_state_lock());
    placement = ads_rail_state().placement;
  }
  if (!placement) return;
  const auto bounds = ads_fit(*placement, w, h, scale);
  // When the rail does not fit, the view keeps its old bounds and is hidden through too_small
  // below.
  if (bounds) (void)view->set_bounds({bounds->x, bounds->y}, {bounds->width, bounds->height});
  const bool away = ads_main_window_away(app);
  bool changed = false;
  {
    std::lock_guard lock(ads_rail_state_lock());
    AdRailState& s = ads_rail_state();
    // Compared and stored in one hold of the lock, so a change the watcher has already recorded is
    // not announced again from here.
    changed = s.away != away || s.too_small != !bounds;
    s.away = away;
    s.too_small = !bounds;
  }
  if (changed) ads_apply_visibility(app, bounds ? "the window is back" : "the window is too small for the rail");
}

// ---- click-out -------------------------------------------------------------

void ads_set_click_out_seams(AdsBrowserLauncher launcher, std::shared_ptr<common::Clock> clock) {
  std::lock_guard lock(seams_mutex);
  // An empty launcher or clock restores the normal one, so a test can undo its replacement by
  // passing nothing.
  browser_launcher = launcher ? std::move(launcher) : AdsBrowserLauncher(ads_default_browser_launch);
  click_clock = clock ? std::move(clock) : std::make_shared<common::SystemClock>();
}

std::expected<std::vector<std::string>, std::string> ads_exec_argv(std::string_view exec, const std::string& url) {
  constexpr std::string_view no_address = "the https command takes no address (no %1)";
  gint argc = 0;
  gchar** parsed = nullptr;
  // Splits by shell quoting rules without running a shell. On failure the array stays null, which
  // g_strfreev accepts.
  if (!g_shell_parse_argv(std::string(exec).c_str(), &argc, &parsed, nullptr) || argc == 0) {
    g_strfreev(parsed);
    return std::unexpected(std::string(no_address));
  }
  std::vector<std::string> argv;
  bool placed = false;
  for (gint i = 0; i < argc; ++i) {
    const std::string_view arg = parsed[i];
    // An argument that is wholly an address code is replaced by the address as one argument,
    // whatever characters that contains: "prog --new %u" gives "prog", "--new" and the address.
    if (arg == "%u" || arg == "%U" || arg == "%f" || arg == "%F") {
      argv.push_back(url);
      placed = true;
      continue;
    }
    std::string out;
    for (std::size_t j = 0; j < arg.size(); ++j) {
      // A percent sign at the very end has no code after it and is kept as text.
      if (arg[j] != '%' || j + 1 == arg.size()) {
        out += arg[j];
        continue;
      }
      const char code = arg[++j];
      // "%%" stands for a single percent sign.
      if (code == '%') out += '%';
      // Other field codes (%i, %c, %k and the deprecated ones) are dropped.
    }
    // An argument that consisted of dropped codes, such as "%i" alone, vanishes instead of
    // reaching the program as an empty argument.
    if (!out.empty()) argv.push_back(std::move(out));
  }
  g_strfreev(parsed);
  // Without a place for the address the program would start but open something else, so this is an
  // error.
  if (!placed) return std::unexpected(std::string(no_address));
  return argv;
}

std::expected<std::string, std::string> ads_default_browser_launch(const std::string& url) {
  GAppInfo* info = g_app_info_get_default_for_uri_scheme("https");
  if (!info) return std::unexpected(std::string("the desktop names no program for https links"));
  const char* line = g_app_info_get_commandline(info);
  // The command line belongs to the info object, so it is copied before that object is released.
  std::string exec = line ? line : "";
  g_object_unref(info);
  // Addresses with blanks or a double quote are turned away before any program is started.
  if (url.find_first_of(" \t\r\n\f\v\"") != std::string::npos) {
    return std::unexpected(std::string("the https command takes no address (no %1)"));
  }
  auto argv = ads_exec_argv(exec, url);
  if (!argv) return std::unexpected(argv.error());
  std::vector<gchar*> pointers;
  // These point into the strings of argv, which must stay alive and unchanged until the spawn has
  // returned. The list ends with a null, as the call requires.
  for (std::string& arg : *argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  GError* error = nullptr;
  // Runs in the child between fork and exec. It captures nothing, which lets it convert to the
  // plain function pointer GLib expects.
  const GSpawnChildSetupFunc holds_back_nothing = [](gpointer) { platform::child_holds_back_no_signal(); };
  // A program name without a path is looked up in PATH. Success means that the program started,
  // not that it has shown the page.
  if (!g_spawn_async(nullptr, pointers.data(), nullptr, G_SPAWN_SEARCH_PATH, holds_back_nothing, nullptr, nullptr,
                     &error)) {
    std::string text = error ? error->message : "the program did not start";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  const std::string program = (*argv)[0];
  // "/usr/bin/prog" becomes "prog". Without a slash rfind gives npos, and adding one wraps to 0,
  // so the whole name is kept.
  return program.substr(program.rfind('/') + 1);
}

namespace {

// The view hands over no more of an address than this: a longer one cannot
// be opened as it is.
const std::string address_too_long =
    fmt::format("an address longer than {} bytes", fw::child_webview_address_max_bytes);

// The label of an attempt and whether the click-out rules let it through;
// a refusal is logged, a pass starts the five-second gap.
struct ClickOutVerdict {
  // Filled for refused attempts too, since the refusal line uses it.
  std::string label;
  bool allowed = false;
};

ClickOutVerdict click_out_rules(const fw::App& app, const std::string& url, AdAttempt kind, bool address_cut) {
  // Runs the checks in order and lets the first that matches give the reason; the gap starts at
  // the end, when none did.
  const std::shared_ptr<common::Clock> clock = rules_clock();
  const auto address = ads_address_parse(url);
  const std::string origin = address ? ads_origin_text(*address) : std::string("?");
  ClickOutVerdict verdict{fmt::format("{} ({})", origin, kind == AdAttempt::new_window ? "a new window" : "in place")};
  const auto now = clock->boot_now();
  std::optional<std::string_view> refusal;
  {
    std::lock_guard lock(ads_rail_state_lock());
    AdRailState& s = ads_rail_state();
    // Refused attempts do not move the last click-out, so a page that keeps trying cannot push the
    // end of the gap further away.
    const bool recent = s.last_click_out && now - *s.last_click_out < ads_click_out_gap;
    if (!address || address->scheme == "about") {
      refusal = "a blank window, the ad gave no address";
    } else if (address->scheme != "https") {
      refusal = "not https";
    } else if (address->host.empty()) {
      refusal = "no host";
    } else if (address->has_userinfo) {
      refusal = "a name or password in the address";
    } else if (address_cut) {
      refusal = address_too_long;
    } else if (kind == AdAttempt::in_place_by_script) {
      refusal = "no click behind it: the page navigated by itself";
    } else if (s.hidden) {
      refusal = "the rail is hidden, nobody clicked it";
    } else if (recent) {
      refusal = "another click out opened under 5 s ago";
    } else {
      // Set under the same lock as the check, so of two clicks arriving together one gets through.
      // It is set before the browser is tried, so a failed opening uses up the gap as well.
      s.last_click_out = now;
    }
  }
  if (refusal) {
    // The limit is keyed by the refusal and not by the address, so a page that varies its targets
    // still shares one allowance for that reason.
    log_from_page(app, fmt::format("a click out refused ({})", *refusal),
                  fmt::format("a click out to {}: refused ({})", verdict.label, *refusal));
  } else {
    verdict.allowed = true;
  }
  return verdict;
}

}  // namespace

void ads_click_out(const fw::App& app, const std::string& url, AdAttempt kind, bool address_cut) {
  AdsBrowserLauncher launcher;
  {
    std::lock_guard lock(seams_mutex);
    // Copied so that the launch, which may take time, runs without the lock.
    launcher = browser_launcher;
  }
  const auto [label, allowed] = click_out_rules(app, url, kind, address_cut);
  if (!allowed) return;
  // Up to this length the desktop's opener takes the address. Longer ones go to the browser's own
  // command first and fall back on the opener if that fails, so both errors can appear in the log.
  if (url.size() <= ads_shell_url_max) {
    if (auto opened = open_with_opener(app, url); opened) {
      log(app, fmt::format("a click out to {}: opened in the browser", label));
    } else {
      log(app, fmt::format("a click out to {}: open failed: {}", label, ads_log_text(opened.error())));
    }
    return;
  }
  auto started = launcher(url);
  if (started) {
    log(app, fmt::format("a click out to {}: opened in the browser ({} characters, past the shell's {}: {} started "
                         "directly)",
                         label, url.size(), ads_shell_url_max, *started));
    return;
  }
  if (auto opened = open_with_opener(app, url); opened) {
    log(app, fmt::format("a click out to {}: opened in the browser (the shell took {} characters after the browser's "
                         "own command failed: {})",
                         label, url.size(), started.error()));
  } else {
    log(app, fmt::format("a click out to {}: open failed: {}", label,
                         ads_log_text(fmt::format("{} characters; the browser's own command: {}; the shell: {}",
                                                  url.size(), started.error(), opened.error()))));
  }
}

void ads_on_refused_navigation(const fw::App& app, const fw::Navigation& navigation) {
  const auto address = ads_address_parse(navigation.url);
  // Uses one fixed text as both limit key and message, so nothing of the unreadable address
  // reaches the log.
  if (!address) {
    constexpr std::string_view unparsable = "refused an in-place navigation to an address that does not parse";
    log_from_page(app, unparsable, unparsable);
    return;
  }
  // The gesture decides the kind, and a navigation by script is refused later in the rules.
  const AdAttempt kind = navigation.user_gesture ? AdAttempt::in_place_by_user : AdAttempt::in_place_by_script;
  // Must come before the general case, which would open the page's own address and not the fixed
  // premium one.
  if (ads_is_premium_page(*address)) {
    // Leaving for the premium page is a click out like any other; what
    // opens is the premium address.
    if (!click_out_rules(app, navigation.url, kind, navigation.cut).allowed) return;
    if (auto opened = ads_open_premium_page(app, "the ad page's link"); !opened) {
      log(app, fmt::format("Remove ads: open failed: {}", ads_log_text(opened.error())));
    }
    return;
  }
  ads_click_out(app, navigation.url, kind, navigation.cut);
}

// ---- the page's lines and the rail's process --------------------------------

bool AdLineLimit::admit(std::string_view reason, std::chrono::steady_clock::time_point now) {
  // Does not look at the age of the entry. Callers drop expired minutes with minutes_over first,
  // or an old, used-up entry would go on refusing.
  auto found = minutes_.find(reason);
  if (found == minutes_.end()) found = minutes_.emplace(std::string(reason), Minute{now}).first;
  Minute& minute = found->second;
  if (minute.written < ads_lines_per_reason) {
    ++minute.written;
    return true;
  }
  // Counted so that the lines held back can be summed up when the minute is over.
  ++minute.more;
  return false;
}

std::vector<std::string> AdLineLimit::minutes_over(std::chrono::steady_clock::time_point now) {
  std::vector<std::string> lines;
  for (auto it = minutes_.begin(); it != minutes_.end();) {
    // The minute runs from the first line of a reason and is not extended by later ones, so a
    // steady stream still gets its summary and a new allowance.
    if (now - it->second.started < ads_line_window) {
      ++it;
      continue;
    }
    if (it->second.more > 0) {
      lines.push_back(fmt::format("{}: ... and {} more in the last minute", it->first, it->second.more));
    }
    // Erasing returns the next entry, which keeps the loop valid. A minute that held nothing back
    // goes without a line.
    it = minutes_.erase(it);
  }
  return lines;
}

std::chrono::steady_clock::time_point ads_next_restart(
    const std::deque<std::chrono::steady_clock::time_point>& restarts, std::chrono::steady_clock::time_point now) {
  // Restarts are free until the limit is reached within the window; then the next one waits until
  // the oldest of the last few has aged out. With a limit of 3, say, and restarts at minutes 1, 2
  // and 4, the next is due at minute 1 plus the window.
  std::size_t recent = 0;
  for (const auto& at : restarts) recent += now - at < ads_restart_window ? 1 : 0;
  // Passing this line proves the list holds at least as many entries as the limit, so the index
  // below cannot go under zero.
  if (recent < ads_restarts_at_once) return now;
  // The oldest of the last few leaves the window.
  return restarts[restarts.size() - ads_restarts_at_once] + ads_restart_window;
}

void ads_on_rail_ended(const fw::App& app, const std::string& why) {
  const auto now = rules_clock()->monotonic_now();
  std::chrono::steady_clock::time_point at;
  {
    std::lock_guard lock(ads_rail_state_lock());
    AdRailState& s = ads_rail_state();
    at = ads_next_restart(s.restarts, now);
    // Besides planning the restart, this stops the cost reading from asking an ended view for its
    // process.
    s.restart_at = at;
    // The next process is measured afresh.
    s.samples.clear();
    s.window_start.reset();
    s.cpu_baseline.clear();
    s.reload_reason.reset();
  }
  // The cached process is gone. Called after the rail lock is released, which keeps the two locks
  // apart.
  ads_forget_processes();
  // Rounded up, so a remaining 0.2 s is announced as 1 s and not as a restart now.
  const auto wait = std::chrono::ceil<std::chrono::seconds>(at - now);
  log(app, wait.count() <= 0 ? fmt::format("the rail's process ended: {}; a new ad now", ads_log_text(why))
                             : fmt::format("the rail's process ended: {}; a new ad in {} s, after {} in {} minutes",
                                           ads_log_text(why), wait.count(), ads_restarts_at_once,
                                           ads_restart_window.count()));
  // Restarts at once when no wait is needed; otherwise it does nothing yet and the watcher's tick
  // calls it again.
  ads_restart_when_due(app);
}

void ads_restart_when_due(const fw::App& app) {
  auto view = ad_view(app);
  if (!view) return;
  const auto now = rules_clock()->monotonic_now();
  std::string address;
  {
    std::lock_guard lock(ads_rail_state_lock());
    AdRailState& s = ads_rail_state();
    // Without a planned restart this is a no-op, so the watcher may call it on each tick. Clearing
    // the plan under the lock stops a second caller from restarting as well.
    if (!s.restart_at || *s.restart_at > now) return;
    s.restart_at.reset();
    // The time of the actual restart is recorded, not the planned one. The list is then trimmed to
    // the limit, as older entries no longer affect the next wait.
    s.restarts.push_back(now);
    while (s.restarts.size() > ads_restarts_at_once) s.restarts.pop_front();
    // The address last placed is loaded, as the ended view's own address is not relied on.
    address = s.address;
  }
  (void)view->navigate(address);
}

void ads_write_counted_lines(const fw::App& app) {
  // Without this, the count of held-back lines would wait for the page to cause another line.
  const auto now = rules_clock()->monotonic_now();
  std::vector<std::string> lines;
  {
    std::lock_guard lock(ads_rail_state_lock());
    lines = ads_rail_state().lines.minutes_over(now);
  }
  for (const std::string& line : lines) log(app, line);
}

// ---- cost monitor ----------------------------------------------------------

std::optional<bool> ads_perf_hidden(const fw::App& app) {
  // Three answers: nothing without a rail, else whether it is hidden.
  if (!ad_view(app)) return std::nullopt;
  std::lock_guard lock(ads_rail_state_lock());
  return ads_rail_state().hidden;
}

void ads_forget_processes() {
  std::lock_guard lock(ads_process_cache_lock);
  // The empty list makes the next reading ask the views again.
  ads_process_cache = AdProcessCache{};
}

void ads_cost_reading(const fw::App& app, AdCostSeams& seams, std::chrono::milliseconds now) {
  // Takes one reading: list the processes, measure, pass them on, set priorities, then judge the
  // last 30 s. The time passed in counts from the start of the watcher, and the window and report
  // times in the state are on the same scale.
  const AdProcesses processes = ad_processes(app, seams);
  if (processes.ad.empty()) return;
  std::map<std::uint32_t, double> cpu_now;
  for (std::uint32_t pid : processes.ad) {
    // A process whose CPU time cannot be read is left out of the map, and so is neither noted nor
    // throttled in this reading.
    if (auto seconds = seams.probe->cpu_seconds(pid)) cpu_now[pid] = *seconds;
  }
  std::uint64_t ad_memory = 0;
  // A process that has just ended counts as 0 bytes and does not stop the reading.
  for (std::uint32_t pid : processes.ad) ad_memory += seams.probe->resident_bytes(pid).value_or(0);
  const std::uint64_t app_memory =
      processes.app_page ? seams.probe->resident_bytes(*processes.app_page).value_or(0) : 0;

  if (seams.note_processes) {
    std::vector<std::uint32_t> ad_pids;
    for (const auto& [pid, seconds] : cpu_now) ad_pids.push_back(pid);
    seams.note_processes(std::move(ad_pids), processes.app_page);
  }
  bool hidden = false;
  {
    std::lock_guard lock(ads_rail_state_lock());
    hidden = ads_rail_state().hidden;
  }
  // Applied anew on each reading, so a priority follows within a few seconds when the rail is
  // hidden or a game starts.
  const bool efficient = hidden || (seams.in_game && seams.in_game());
  for (const auto& [pid, seconds] : cpu_now) seams.probe->throttle(pid, efficient);

  std::optional<std::string> summary;
  std::optional<std::string> reason;
  {
    std::lock_guard lock(ads_rail_state_lock());
    AdRailState& s = ads_rail_state();
    double cpu = 0;
    for (const auto& [pid, seconds] : cpu_now) {
      // A process without a baseline counts nothing on its first reading.
      if (auto before = s.cpu_baseline.find(pid); before != s.cpu_baseline.end() && seconds > before->second) {
        cpu += seconds - before->second;
      }
    }
    // Replaced as a whole, which also drops processes that have ended.
    s.cpu_baseline = cpu_now;
    if (!s.window_start) s.window_start = now;
    s.samples.push_back({cpu, ad_memory, app_memory, now});
    while (!s.samples.empty() && now - s.samples.front().at >= cost_window) s.samples.pop_front();
    // With readings every 5 s, the one at 100 s has dropped the sample from 70 s and sums those
    // from 75 to 100 s, which together cover 30 s.
    double window_cpu = 0;
    for (const auto& sample : s.samples) window_cpu += sample.cpu;
    // The first summary waits for a full window, later ones for the interval, so the log gets
    // about one line in ten minutes.
    if (now - *s.window_start >= cost_window && (!s.last_report || now - *s.last_report >= summary_interval)) {
      s.last_report = now;
      // The percentage is of a single core: 4.5 s in the window is 15.0 %. A rail on several cores
      // can show more than 100.
      summary = fmt::format(
          "cost over the last 30 s: CPU {:.2f} s ({:.1f} % of one core), memory {} MB in {} processes (the app's "
          "page: {} MB); the budget: {} s of CPU in 30 s, {} MB for 30 s",
          window_cpu, window_cpu / 30 * 100, whole_mib(ad_memory), cpu_now.size(), whole_mib(app_memory), 15, 921);
    }
    // Needed for the memory rule: shortly after a start, one or two high samples would otherwise
    // pass for 30 s above the limit.
    const bool full_window = s.samples.back().at - *s.window_start >= cost_window;
    // Checked first, so when both limits are passed the CPU reason is the one given.
    if (window_cpu >= cpu_limit_seconds) {
      reason = fmt::format("the ad used {:.1f} s of CPU in 30 s (Chromium unloads an ad at {} s in any 30 s)",
                           window_cpu, 15);
    } else if (full_window && std::ranges::all_of(s.samples, [](const AdCostSample& sample) {
                 return sample.ad_memory > memory_limit_bytes;
               })) {
      reason = fmt::format("the ad held more than {} MB for 30 s ({} MB now; the largest real ad measured held {} MB)",
                           921, whole_mib(ad_memory), largest_real_ad_mb);
    }
  }
  // Written after the lock is released, like the other lines of the rail.
  if (summary) log(app, *summary);
  if (!reason) return;
  {
    std::lock_guard lock(ads_rail_state_lock());
    AdRailState& s = ads_rail_state();
    // The new ad is measured from zero. With the old samples kept, the next reading would find the
    // same sum and reload again.
    s.samples.clear();
    s.window_start.reset();
    s.cpu_baseline.clear();
  }
  reload_ad(app, *reason);
}

void ads_watch_run(const fw::App& app, AdCostSeams seams) {
  // Measures elapsed time in boot time, the same clock the age of the process list uses.
  const auto started = seams.clock->boot_now();
  std::uint64_t ticks = 0;
  for (;;) {
    seams.clock->sleep_for(1s);
    // With no rail the loop idles and the tick count stands still; the thread stays ready for the
    // next placement.
    if (!ad_view(app)) continue;
    ads_write_counted_lines(app);
    // Carries out restarts that had to wait. It comes before the reading, which lists nothing
    // while a restart is pending.
    ads_restart_when_due(app);
    const bool away = ads_main_window_away(app);
    bool changed = false;
    {
      std::lock_guard lock(ads_rail_state_lock());
      // Compared and stored together, so a change already handled by the window listener is not
      // reported twice.
      changed = ads_rail_state().away != away;
      ads_rail_state().away = away;
    }
    if (changed) ads_apply_visibility(app, away ? "the window is minimised or in the tray" : "the window is back");
    // Visibility and restarts are looked after each second, while the costlier reading comes with
    // every fifth tick.
    if (++ticks % reading_every_ticks != 0) continue;
    const auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(seams.clock->boot_now() - started);
    // The start of the program and of the first ad is left out of the measurement.
    if (since < quiet_start) continue;
    ads_cost_reading(app, seams, since);
  }
}

}  // namespace plexa

namespace plexa::commands {

CommandResult cmd_ads_place(const CommandCall& call, const AdsPlaceArgs& args) {
  // The command acts on the main window's rail, so calls from other windows are turned away before
  // anything is read or changed.
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  const fw::App& app = call.app;
  // The page argument has to equal the plain address exactly. What is loaded is built further down
  // from the language alone, so the caller cannot choose the address.
  if (args.page != ads_page_url(std::nullopt)) {
    return std::unexpected(std::string("ads_place: only the Plexa ad page"));
  }
  const auto side_ok = [](double v) { return std::isfinite(v) && v >= 1 && v <= ads_max_side; };
  // Unusable numbers, such as a width of 0, remove the rail and still count as success. This check
  // also has to come before the rounding, which needs finite values.
  if (!std::isfinite(args.x) || !std::isfinite(args.y) || !side_ok(args.width) || !side_ok(args.height)) {
    ads_remove_rail(app);
    return common::Json(nullptr);
  }
  // Position and size are rounded once, and the distances below are worked out from the rounded
  // values.
  const std::int32_t x = round_i32(args.x), y = round_i32(args.y);
  const std::uint32_t width = round_u32(args.width), height = round_u32(args.height);
  auto main = app.get_window("main");
  if (!main) return std::unexpected(std::string("no main window"));
  const std::string url = ads_page_url(args.lang);
  const double scale = main->scale_factor().value_or(1.0);
  double view_w = 0, view_h = 0;
  const auto view_ok = [](const std::optional<double>& v) { return v && std::isfinite(*v) && *v >= 1; };
  // The caller's view size is preferred, then the window's inner size. Failing both, the view is
  // taken to end at the rail's own edges, which makes the right and bottom distances 0.
  if (view_ok(args.view_w) && view_ok(args.view_h)) {
    view_w = *args.view_w;
    view_h = *args.view_h;
  } else if (auto inner = main->inner_size()) {
    view_w = inner->width;
    view_h = inner->height;
  } else {
    view_w = double(x) + width;
    view_h = double(y) + height;
  }
  {
    std::lock_guard lock(ads_rail_state_lock());
    AdRailState& s = ads_rail_state();
    s.paused = false;
    s.too_small = false;
    // Keeps distances to the edges so that a resize can place the rail without the page. In a 1600
    // by 900 view, a rail at 1280, 60 of 300 by 820 has 20 to the right and 20 below.
    s.placement = AdPlacement{.right = view_w - (double(x) + width),
                              .top = double(y),
                              .bottom = view_h - (double(height) + y),
                              .width = double(width),
                              .scale = (scale > 0 && std::isfinite(scale)) ? scale : 1.0};
    // Kept for a restart after the process ends. It is set for an existing rail too, so a changed
    // language carries over.
    s.address = url;
  }
  // An existing view is moved and kept, since creating a new one would load a new ad with every
  // layout change.
  if (auto view = ad_view(app)) {
    (void)view->set_bounds({x, y}, {width, height});
    auto current = view->url();
    // Loads again if the address differs, for example after a change of language. Placing the rail
    // at the same address leaves the running ad alone.
    if (!current || *current != url) (void)view->navigate(url);
    ads_apply_visibility(app, "the rail is on screen");
    return common::Json(nullptr);
  }

  fw::ChildWebviewSettings settings;
  settings.label = std::string(ads_label);
  settings.parent = "main";
  settings.url = url;
  settings.position = {x, y};
  settings.size = {width, height};
  settings.background_color = ads_background;
  settings.initialization_script = std::string(ads_style_script);
  settings.browser_args = main->browser_args();
  if (auto local = app.local_data_dir()) settings.data_dir = *local / "ads-webview";
  settings.proxy = test_web_proxy();
  if constexpr (trust::is_test_build) settings.test_root_pem = std::string(trust::web_root_pem);
  // The handlers outlive this call, so they hold the application by value.
  settings.on_page_load = [app](const fw::PageLoad& load) { ads_on_page_load(app, load); };
  settings.on_load_failed = [app](const std::string& page, const std::string& error) {
    ads_on_load_failed(app, page, error);
  };
  // Restricts which documents may load in the view's top frame. What it refuses comes back through
  // on_refused_navigation, and that is how an in-place click is noticed.
  settings.top_frame_documents = ads_top_frame_documents();
  settings.on_refused_navigation = [app](const fw::Navigation& navigation) {
    ads_on_refused_navigation(app, navigation);
  };
  settings.on_new_window = [app](const fw::Navigation& window) { ads_on_new_window(app, window); };
  settings.on_ended = [app](const std::string& why) { ads_on_rail_ended(app, why); };
  auto created = fw::create_child_webview(app, std::move(settings));
  if (!created) {
    log(app, fmt::format("could not create the ad webview: {}", created.error()));
    return std::unexpected(created.error());
  }
  install_click_reader(app);
  bool start_monitor = false;
  {
    std::lock_guard lock(ads_rail_state_lock());
    AdRailState& s = ads_rail_state();
    // A fresh view starts out shown and unmeasured, so the state has to say the same before
    // visibility is applied.
    s.hidden = false;
    s.samples.clear();
    s.window_start.reset();
    s.cpu_baseline.clear();
    s.last_report.reset();
    // The watcher does not end, so the flag lets it start once; a rail created later is served by
    // the same thread.
    start_monitor = !std::exchange(s.watch_started, true);
  }
  log(app, fmt::format("guest created at {},{} {}x{} (physical px) for {}", x, y, width, height,
                       ads_page_url(std::nullopt)));
  // One listener per application, however often the rail is created. It stays on the window after
  // the rail is closed and then finds no view to move.
  if (main_listener_app.exchange(app.core().get()) != app.core().get()) {
    main->on_window_event([app](const fw::WindowEvent& event) {
      if (const auto* resized = std::get_if<fw::window_event::Resized>(&event)) {
        ads_replace_rail(app, resized->size.width, resized->size.height, std::nullopt);
      } else if (const auto* scaled = std::get_if<fw::window_event::ScaleFactorChanged>(&event)) {
        // The event's own size and scale are passed together, so the new size is not combined with
        // an old scale.
        ads_replace_rail(app, scaled->new_inner_size.width, scaled->new_inner_size.height, scaled->scale_factor);
      }
    });
  }
  if (start_monitor) start_watch(app);
  // The window may already be away while the rail is being created; this hides the new view in
  // that case.
  ads_apply_visibility(app, "created");
  return common::Json(nullptr);
}

CommandResult cmd_ads_pause(const CommandCall& call, const AdsPauseArgs& args) {
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  // A pause for a game changes nothing here: the rail keeps its visibility, and the cost reading
  // lowers its priority while the game runs.
  if (args.why == "game") return common::Json(nullptr);
  {
    std::lock_guard lock(ads_rail_state_lock());
    // Stays set until the page places the rail again or the rail is removed; a window that comes
    // back does not clear it.
    ads_rail_state().paused = true;
  }
  ads_apply_visibility(call.app, "nobody can see the window");
  return common::Json(nullptr);
}

}  // namespace plexa::commands
