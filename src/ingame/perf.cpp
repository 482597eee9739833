/*
 * Measures how much CPU time and memory this process and its descendants use, and holds the result
 * against a budget the main page is told about. `perf_start` fills the seams and detaches a thread
 * that sleeps and runs `perf_pass` in turn. A pass takes its readings without a lock, folds them
 * into `perf.state` under `perf.mutex`, and logs, emits and extends efficiency mode after letting
 * go. `perf_game` flips the game flag and switches the whole tree's efficiency mode. Where both
 * locks are needed, `eco_mutex` comes before `perf.mutex`; helpers given a `PerfState` rely on the
 * caller's lock, while `perf_report` and `emit_budget` take it themselves.
 */
#include "ingame/perf.hpp"

#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "manifest/commands/commands.hpp"
#include "common/encoding.hpp"
#include "common/threads.hpp"
#include "core/ipc.hpp"
#include "ingame/overlay/holdtab.hpp"
#include "core/window_labels.hpp"
#include "ingame/overlay/state.hpp"
#include "platform/desktop.hpp"
#include "ingame/shown.hpp"
#include "common/utf8.hpp"
#include "core/core.hpp"
#include "core/status.hpp"
#include "core/watchdog.hpp"

namespace plexa {
namespace {

constexpr double mib = 1024.0 * 1024.0;
// The limit itself does not count as low memory: exactly 4 GiB passes, one byte less gives the
// light reason "memory".
constexpr std::uint64_t four_gib = 4'294'967'296;
constexpr std::size_t thread_groups_shown = 6;
constexpr std::size_t window_title_max_units = 127;

// The rest of the first argument that begins with `prefix`: "--type=gpu-process" with "--type="
// gives "gpu-process". The search starts at 1 because entry 0 is the program itself. The result is
// empty both when nothing matches and when nothing follows the prefix; `has_argument` tells the
// two apart. The view points into `arguments` and must not outlive it.
std::string_view argument_value(const std::vector<std::string>& arguments, std::string_view prefix) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (std::string_view(arguments[i]).starts_with(prefix)) return std::string_view(arguments[i]).substr(prefix.size());
  }
  return {};
}

bool has_argument(const std::vector<std::string>& arguments, std::string_view prefix) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (std::string_view(arguments[i]).starts_with(prefix)) return true;
  }
  return false;
}

// The growth of each key between two snapshots. A key that is new since `oldest` counts from zero,
// one that has gone is left out, and a value that fell gives 0 rather than a negative share. For
// example {7: 50, 9: 20} against {7: 30, 8: 90} gives {7: 20, 9: 20}.
template <typename Key>
std::map<Key, double> snapshot_delta(const std::map<Key, double>& newest, const std::map<Key, double>& oldest) {
  std::map<Key, double> delta;
  for (const auto& [key, ms] : newest) {
    const auto before = oldest.find(key);
    delta[key] = std::max(0.0, ms - (before == oldest.end() ? 0.0 : before->second));
  }
  return delta;
}

// Drops samples older than `perf_history_ms` from the front, so the samples must be appended in
// time order. The test `now > first` comes before the subtraction because the times are unsigned:
// after a clock set back, the difference would wrap to a huge age and empty the history.
template <typename Sample>
void trim_history(std::deque<Sample>& history, std::uint64_t now) {
  while (!history.empty() && now > history.front().first && now - history.front().first > perf_history_ms) {
    history.pop_front();
  }
}

struct Group {
  std::string name;
  std::uint64_t count = 0;
  double ms = 0;
  std::uint64_t bytes = 0;
};

// Takes the map by value so that the groups can be moved out of it. Most CPU time comes first,
// then most bytes; the stable sort leaves full ties in the map's name order, so equal groups do
// not swap places from one log line to the next.
std::vector<Group> sorted_groups(std::map<std::string, Group> groups) {
  std::vector<Group> sorted;
  for (auto& [name, group] : groups) sorted.push_back(std::move(group));
  std::stable_sort(sorted.begin(), sorted.end(), [](const Group& a, const Group& b) {
    if (a.ms != b.ms) return a.ms > b.ms;
    return a.bytes > b.bytes;
  });
  return sorted;
}

// A single member shows the bare name, several show their number, as in "renderer x3".
std::string group_label(const Group& group) {
  return group.count >= 2 ? fmt::format("{} x{}", group.name, group.count) : group.name;
}

// `scale` is 10 to the number of decimals kept: 12.3456 with 100 gives 12.35, with 10 it gives
// 12.3.
double round_to(double value, double scale) { return std::round(value * scale) / scale; }

// 0 means that no renderer is known, and `perf_shown_kind` reads it that way.
std::uint32_t watchdog_renderer(const fw::App& app) {
  if (auto watchdog = app.try_state<Watchdog>()) return watchdog->main_renderer_pid.load();
  return 0;
}

std::vector<platform::ProcessIdentity> identities(const std::vector<platform::ProcessStat>& tree) {
  std::vector<platform::ProcessIdentity> ids;
  ids.reserve(tree.size());
  for (const auto& process : tree) ids.push_back(process.identity());
  return ids;
}

// Empty text counts as blank too. The range from '\t' to '\r' takes in tab, line feed, vertical
// tab, form feed and carriage return.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

void emit_budget(const fw::App& app, Perf& perf) {
  common::OrderedJson status;
  {
    // The lock covers only the building of the JSON; the event is sent after it is released, so
    // sending does not hold up other users of the state.
    const std::lock_guard lock(perf.mutex);
    status = perf_status_json(perf.state);
  }
  (void)app.emit_to("main", "perf:budget", status);
}

// Extends efficiency mode to the processes of the tree that joined it during
// the game. The game flag is checked again under the efficiency-mode mutex,
// so a game that ended meanwhile leaves nothing throttled.
void extend_efficiency_mode(Perf& perf, const std::vector<platform::ProcessStat>& tree) {
  const std::lock_guard eco(perf.eco_mutex);
  std::vector<platform::ProcessIdentity> joined;
  {
    const std::lock_guard lock(perf.mutex);
    if (!perf.state.in_game) return;
    // `eco_pids` lists the processes already asked during this game, so a pass asks just the
    // newcomers.
    const std::set<platform::ProcessIdentity> known(perf.state.eco_pids.begin(), perf.state.eco_pids.end());
    for (const auto& process : tree) {
      if (!known.contains(process.identity())) joined.push_back(process.identity());
    }
  }
  if (joined.empty()) return;
  // `perf.mutex` is free during the scheduling calls, so status requests need not wait for them;
  // `eco_mutex` stays held, which keeps `perf_game` from changing the mode in between.
  const auto [set, refused] = perf_set_efficiency_mode(perf, joined, true);
  const std::lock_guard lock(perf.mutex);
  perf.state.eco_ok += set;
  perf.state.eco_fail += refused;
  // Refused processes are recorded as well. Otherwise the next pass would ask them again and count
  // the same refusal twice.
  perf.state.eco_pids.insert(perf.state.eco_pids.end(), joined.begin(), joined.end());
}

}  // namespace

Perf::Perf(std::shared_ptr<platform::ProcessFacts> facts_, std::shared_ptr<platform::ProcessScheduling> scheduling_,
           std::shared_ptr<common::Clock> clock_)
    : facts(std::move(facts_)), scheduling(std::move(scheduling_)), clock(std::move(clock_)) {}

// The first call builds the object. Initialising a function-local static is thread-safe, so it
// does not matter which thread gets here first.
Perf& perf_global() {
  // Never destroyed: the thread "perf" and the probe use it to the end of
  // the process, past the destructors of statics.
  static Perf* const perf = new Perf(platform::system_process_facts(), platform::system_process_scheduling(),
                                     std::make_shared<common::SystemClock>());
  return *perf;
}

void perf_note_page_processes(Perf& perf, std::vector<std::uint32_t> ad_pids,
                              std::optional<std::uint32_t> app_page_pid) {
  std::lock_guard lock(perf.mutex);
  perf.state.ad_pids = std::move(ad_pids);
  // The list of ad pages is replaced as a whole, but a missing app page pid keeps the last one
  // known.
  if (app_page_pid) perf.state.app_renderer_pid = app_page_pid;
}

bool perf_in_game() {
  Perf& perf = perf_global();
  const std::lock_guard lock(perf.mutex);
  return perf.state.in_game;
}

// Memory is tested first, so a machine with 2 GiB and 2 processors gives "memory". A zero matches
// neither test: a figure that could not be read does not turn light mode on.
std::optional<std::string> perf_light_reason(std::uint64_t memory_bytes, std::uint64_t processors) {
  if (memory_bytes >= 1 && memory_bytes < four_gib) return "memory";
  if (processors >= 1 && processors <= 3) return "threads";
  return std::nullopt;
}

// The reasons compared here must be spelled as `perf_light_reason` returns them; any other text
// would be logged as "off".
std::string perf_start_line(std::uint64_t processors, std::uint64_t memory_mb,
                            const std::optional<std::string>& light_reason) {
  std::string light = "off";
  if (light_reason == "memory") light = "ON: less memory than League recommends (4 GB)";
  if (light_reason == "threads") light = "ON: fewer threads than League's recommended processors (4)";
  return fmt::format("this PC: {} threads, {} MB of memory; light mode {}", processors, memory_mb, light);
}

void perf_log(const fw::App& app, std::string_view text) { status_log_to(app, "perf", text); }

// Builds the callbacks through which `perf_report` and `perf_game` see the rest of the program.
// Each one that needs `app` holds its own copy and looks the services up when called, so it may
// outlive this call and copes with a service that is absent. `ad_rail_hidden` is not set here;
// `perf_start` carries it over.
PerfSeams perf_seams_of(const fw::App& app) {
  PerfSeams seams;
  seams.our_windows = [app] {
    std::vector<PerfWindow> windows;
    auto desktop = app.try_state<platform::Desktop>();
    if (!desktop) return windows;
    // The framework's windows (the main window and the panels) and every
    // other top-level window of this process.
    std::set<platform::XWindow> handles;
    for (const fw::Window& window : app.windows()) {
      if (auto handle = window.native_handle(); handle && *handle != 0) handles.insert(*handle);
    }
    const auto self = static_cast<std::uint32_t>(::getpid());
    for (platform::XWindow window : desktop->stacking()) {
      if (desktop->window_pid(window) == self) handles.insert(window);
    }
    // The grip: an unmanaged window, in no list of the window manager.
    if (auto grip = overlay_grip_handle(app)) handles.insert(*grip);
    for (platform::XWindow handle : handles) {
      const auto facts = desktop->facts(handle);
      // A window can close between the listing and this reading; it is then left out.
      if (!facts) continue;
      // X11 unmaps a minimised window, but the window manager keeps it
      // (iconic) and the player can bring it back: it counts as shown,
      // marked minimised. Only a withdrawn window is hidden.
      windows.push_back({common::utf8_cut_utf16_units(desktop->window_title(handle), window_title_max_units),
                         facts->viewable || facts->iconic, facts->iconic, facts->override_redirect,
                         facts->argb, facts->input_empty});
    }
    return windows;
  };
  seams.not_shown_reason = [] {
    const ShownReason reason = shown_last_reason();
    // No value means the main page is shown, which `perf_report` words as an awake UI.
    if (reason == ShownReason::shown) return std::optional<std::string>();
    return std::optional<std::string>(shown_reason_text(reason));
  };
  seams.panels = [app] {
    std::vector<std::pair<std::string, bool>> panels;
    auto core = app.try_state<Core>();
    if (!core) return panels;
    // One copy of the overlay state serves the whole list, so all panels are described as of the
    // same moment and the overlay lock is not held during the window lookups.
    const OverlayView overlay = overlay_view(*core->overlay);
    for (std::string_view surface : overlay_surfaces) {
      // A panel counts as open when its window exists. One without an entry in the overlay state
      // is still listed, as not visible. The dereference relies on every name in
      // `overlay_surfaces` having a label.
      if (!app.get_window(*overlay_label(surface))) continue;
      const auto entry = overlay.panels.find(std::string(surface));
      panels.emplace_back(std::string(surface), entry != overlay.panels.end() && entry->second.visible);
    }
    return panels;
  };
  seams.tab_down = [app] {
    auto core = app.try_state<Core>();
    return core && overlay_tab_held(*core->overlay);
  };
  seams.game_events = [] {
    return std::pair<std::uint64_t, std::uint64_t>{game_events_seen.load(), game_events_followed.load()};
  };
  return seams;
}

// Must be called on the main thread, because the calling thread's id is the one `perf_pass` later
// labels "main". The seams and that id are written without a lock, so they have to be in place
// before the monitor thread starts.
void perf_start(const fw::App& app, Perf& perf) {
  // Assigning the new seams replaces the whole struct, so the callback set earlier is saved first
  // and put back afterwards.
  auto ad_rail_hidden = std::move(perf.seams.ad_rail_hidden);
  perf.seams = perf_seams_of(app);
  perf.seams.ad_rail_hidden = std::move(ad_rail_hidden);
  perf.main_thread_id = static_cast<std::int32_t>(::syscall(SYS_gettid));
  const platform::MachineFacts machine = perf.facts->machine();
  const auto light = perf_light_reason(machine.memory_bytes, machine.processors);
  // Bytes to whole MiB, the remainder dropped: 8,589,934,592 gives 8192.
  const std::uint64_t memory_mb = machine.memory_bytes >> 20;
  {
    const std::lock_guard lock(perf.mutex);
    perf.state.light_reason = light;
    perf.state.processors = machine.processors;
    perf.state.memory_mb = memory_mb;
  }
  perf_log(app, perf_start_line(machine.processors, memory_mb, light));
  // The thread holds `perf` by reference and is detached, so the object must live as long as the
  // process, as the one from `perf_global` does.
  auto thread = common::spawn_named("perf", [app, &perf] { perf_monitor_loop(app, perf); });
  // Runs until the process ends; a monitor that cannot start is no reason
  // to stop the program.
  if (thread) thread->detach();
}

// Collects `self` and its descendants breadth first. `tree` is both the result and the queue:
// children are appended while the index moves on, so each parent stands before its children. If
// `self` is not in the list, the result is empty.
std::vector<platform::ProcessStat> perf_process_tree(std::uint32_t self,
                                                     const std::vector<platform::ProcessStat>& processes) {
  std::vector<platform::ProcessStat> tree;
  // The pointers lead into `processes`, which stays unchanged during the walk.
  std::multimap<std::uint32_t, const platform::ProcessStat*> children;
  for (const auto& process : processes) {
    if (process.pid == self) tree.push_back(process);
    children.emplace(process.parent, &process);
  }
  if (tree.empty()) return tree;
  std::set<std::uint32_t> listed{self};
  for (std::size_t at = 0; at < tree.size(); ++at) {
    // A copy, not a reference: the `push_back` below may move the vector's storage.
    const platform::ProcessStat parent = tree[at];
    const auto [first, last] = children.equal_range(parent.pid);
    for (auto it = first; it != last; ++it) {
      const platform::ProcessStat& child = *it->second;
      // Process ids are reused, so a recorded parent id may now belong to a younger process. A
      // child that started at tick 500 cannot belong to a parent that started at 900 and is
      // skipped; equal ticks pass. The `listed` test keeps a loop of parent ids from running
      // forever.
      if (listed.contains(child.pid) || child.start_ticks < parent.start_ticks) continue;
      listed.insert(child.pid);
      tree.push_back(child);
    }
  }
  return tree;
}

// Names a process by its "--type=" argument if it has one, else by its executable. A plain
// "renderer" is the stored form; `perf_shown_kind` refines it when a line is written. Unreadable
// details give an empty kind.
std::string perf_kind(bool is_self, const std::optional<platform::ProcessDetails>& details) {
  if (is_self) return "Plexa";
  if (!details) return "";
  const auto& arguments = details->command_line;
  if (has_argument(arguments, "--type=")) {
    const std::string_view type = argument_value(arguments, "--type=");
    if (type == "utility") {
      if (!has_argument(arguments, "--utility-sub-type=")) return "utility";
      const std::string_view sub = argument_value(arguments, "--utility-sub-type=");
      if (sub == "network.mojom.NetworkService") return "network";
      if (sub == "storage.mojom.StorageService") return "storage";
      // Keeps the part before the first dot: "audio.mojom.AudioService" becomes "utility audio".
      // Without a dot the whole name stays.
      return fmt::format("utility {}", sub.substr(0, sub.find('.')));
    }
    if (type == "renderer") return "renderer";
    if (type == "gpu-process") return "GPU";
    if (type == "crashpad-handler") return "crashpad";
    return std::string(type);
  }
  std::string executable = details->executable;
  if (executable.empty() && !arguments.empty()) {
    // Both separators are searched, so a path of either style is cut down to its last part.
    const std::size_t cut = arguments.front().find_last_of("/\\");
    executable = cut == std::string::npos ? arguments.front() : arguments.front().substr(cut + 1);
  }
  // This one name is compared without regard to case; the engine's helper names further down must
  // match exactly.
  const std::string lower = common::ascii_lower_text(executable);
  if (lower == "msedgewebview2.exe" || lower == "msedgewebview2") return "WebView2 browser";
  // The web engine's own helper processes.
  if (executable == "WebKitWebProcess") return "renderer";
  if (executable == "WebKitNetworkProcess") return "network";
  if (executable == "WebKitGPUProcess") return "GPU";
  return executable;
}

// Splits "renderer" by role at display time, because the page pids may become known after the kind
// was stored. The ad list is checked first. The app page's pid comes from the page if it gave one,
// else from the watchdog; while neither is known the answer stays "renderer", since calling it a
// panel would be a guess.
std::string perf_shown_kind(const PerfState& state, std::uint32_t pid, std::uint32_t watchdog_renderer) {
  const auto found = state.kinds.find(pid);
  if (found == state.kinds.end()) return "unknown";
  if (found->second != "renderer") return found->second;
  if (std::find(state.ad_pids.begin(), state.ad_pids.end(), pid) != state.ad_pids.end()) return "ad page renderer";
  std::optional<std::uint32_t> app_renderer = state.app_renderer_pid;
  if (!app_renderer && watchdog_renderer != 0) app_renderer = watchdog_renderer;
  if (!app_renderer) return "renderer";
  return *app_renderer == pid ? "app page renderer" : "panel renderer";
}

// Reads `state` without locking, so the caller must hold `perf.mutex`.
std::string perf_summary_line(const PerfState& state, std::uint32_t watchdog_renderer) {
  // At least 1, so that the percentages never divide by zero. A group that used 300 ms in a window
  // of 30,000 ms shows 1.00 %.
  const double window = static_cast<double>(std::max<std::uint64_t>(state.window_ms, 1));
  std::string kinds;
  if (!state.process_snapshots.empty()) {
    std::map<std::string, Group> groups;
    // These snapshots include the ad pages, which the total at the head of the line leaves out, so
    // the shares by kind can add up to more than that total.
    const auto delta =
        snapshot_delta(state.process_snapshots.back().second, state.process_snapshots.front().second);
    for (const auto& [pid, ms] : delta) {
      const std::string kind = perf_shown_kind(state, pid, watchdog_renderer);
      Group& group = groups[kind];
      group.name = kind;
      group.count += 1;
      group.ms += ms;
      const auto bytes = state.private_bytes.find(pid);
      // A process whose memory could not be read still counts as a member and adds 0 bytes.
      group.bytes += bytes == state.private_bytes.end() ? 0 : bytes->second;
    }
    std::vector<std::string> parts;
    for (const Group& group : sorted_groups(std::move(groups))) {
      parts.push_back(fmt::format("{} {:.2f} % {:.0f} MB", group_label(group), group.ms * 100 / window,
                                  static_cast<double>(group.bytes) / mib));
    }
    kinds = fmt::format("{}", fmt::join(parts, ", "));
  }
  std::string threads = "not read";
  // An empty newest reading keeps the text "not read", instead of showing an empty list.
  if (!state.thread_snapshots.empty() && !state.thread_snapshots.back().second.empty()) {
    std::map<std::string, Group> groups;
    const auto delta = snapshot_delta(state.thread_snapshots.back().second, state.thread_snapshots.front().second);
    for (const auto& [tid, ms] : delta) {
      const auto named = state.thread_names.find(tid);
      const std::string name = named == state.thread_names.end() ? "unnamed" : named->second;
      Group& group = groups[name];
      group.name = name;
      group.count += 1;
      group.ms += ms;
    }
    std::vector<std::string> parts;
    for (const Group& group : sorted_groups(std::move(groups))) {
      // The groups are already sorted, so the cut drops those that used the least CPU time.
      if (parts.size() == thread_groups_shown) break;
      parts.push_back(fmt::format("{} {:.2f} %", group_label(group), group.ms * 100 / window));
    }
    threads = fmt::format("{}", fmt::join(parts, ", "));
  }
  return fmt::format(
      "last {} s: {:.2f} % of one core (budget {} %; the ad page not counted), {:.0f} MB in memory (private working "
      "set; {:.0f} MB working set, shared pages counted once per process) in {} processes{}; by kind: {}; Plexa's "
      "own threads: {}",
      state.window_ms / 1000, state.cpu_pct.value_or(0.0), perf_budget_pct, state.private_mb, state.working_set_mb,
      state.processes, state.over_budget ? "; OVER budget: the page scales back" : "", kinds, threads);
}

// One measurement. Everything slow is read into locals first, then a single locked block updates
// the state and decides what is to be said, and the saying follows once the lock is free.
void perf_pass(const fw::App& app, Perf& perf) {
  std::map<std::uint32_t, std::string> known;
  {
    const std::lock_guard lock(perf.mutex);
    // A copy, so that the process readings below run without the lock.
    known = perf.state.kinds;
  }
  const std::uint32_t self = perf.facts->self();
  const auto tree = perf_process_tree(self, perf.facts->processes_under(self));

  std::map<std::uint32_t, std::string> kinds;
  std::map<std::uint32_t, double> cpu;
  std::map<std::uint32_t, std::uint64_t> private_bytes;
  std::uint64_t working_set = 0;
  for (const auto& process : tree) {
    // The new map is filled from the present tree alone, so the kinds of ended processes fall away
    // when it replaces the old one.
    if (auto kind = known.find(process.pid); kind != known.end()) {
      kinds[process.pid] = kind->second;
    } else if (process.pid == self) {
      kinds[process.pid] = perf_kind(true, std::nullopt);
    } else {
      // The command line is read once, when a process is first seen.
      kinds[process.pid] = perf_kind(false, perf.facts->details(process.pid));
    }
    // A failed reading leaves the process out of the memory sums, but it still counts for CPU time
    // and in the number of processes.
    if (auto memory = perf.facts->memory(process.pid)) {
      working_set += memory->working_set_bytes;
      private_bytes[process.pid] = memory->private_bytes;
    }
    cpu[process.pid] = process.cpu_ms;
  }
  std::map<std::int32_t, double> thread_ms;
  std::map<std::int32_t, std::string> thread_names;
  for (const auto& thread : perf.facts->own_threads()) {
    thread_ms[thread.tid] = thread.cpu_ms;
    std::string name = thread.name;
    // Linux gives the main thread the process's own name, so it is recognised by its id instead.
    if (thread.tid == perf.main_thread_id) {
      name = "main";
    } else if (blank(name)) {
      name = "unnamed";
    }
    thread_names[thread.tid] = std::move(name);
  }
  const std::uint32_t renderer = watchdog_renderer(app);
  // One time stamp serves all samples of this pass, which keeps the three histories in step.
  const std::uint64_t now = perf.clock->now_unix_ms();

  bool budget_changed = false;
  std::optional<std::string> summary;
  bool two_minutes = false;
  bool in_game = false;
  {
    const std::lock_guard lock(perf.mutex);
    PerfState& state = perf.state;
    const std::set<std::uint32_t> ads(state.ad_pids.begin(), state.ad_pids.end());
    for (const auto& [pid, ms] : cpu) {
      // The first pass only sets the baseline; otherwise all CPU time used before the monitor
      // began would land in its first window. Ad pages do not count towards the budget.
      if (!state.baseline_set || ads.contains(pid)) continue;
      const auto before = state.last_cpu.find(pid);
      // A process that appeared since the last pass counts from zero. So 100 ms growing to 130
      // adds 30, and a new child at 40 ms adds 40; a reading that fell adds nothing.
      const double previous = before == state.last_cpu.end() ? 0.0 : before->second;
      if (ms > previous) state.cumulative_cpu_ms += ms - previous;
    }
    // Rebuilt from this pass, so ended processes and ad pages leave no old reading behind.
    state.last_cpu.clear();
    for (const auto& [pid, ms] : cpu) {
      if (!ads.contains(pid)) state.last_cpu[pid] = ms;
    }
    state.baseline_set = true;
    // The samples hold a running sum that does not fall. A plain total over the tree would drop
    // whenever a process ended and make the difference between two samples meaningless.
    state.cpu_samples.emplace_back(now, state.cumulative_cpu_ms);
    trim_history(state.cpu_samples, now);
    state.process_snapshots.emplace_back(now, cpu);
    trim_history(state.process_snapshots, now);
    state.kinds = std::move(kinds);
    state.private_bytes = std::move(private_bytes);
    double private_sum = 0;
    for (const auto& [pid, bytes] : state.private_bytes) private_sum += static_cast<double>(bytes);
    state.private_mb = private_sum / mib;
    state.working_set_mb = static_cast<double>(working_set) / mib;
    state.processes = cpu.size();
    state.thread_snapshots.emplace_back(now, std::move(thread_ms));
    trim_history(state.thread_snapshots, now);
    state.thread_names = std::move(thread_names);

    if (!state.cpu_samples.empty()) {
      const auto& [oldest_at, oldest_ms] = state.cpu_samples.front();
      const auto& [newest_at, newest_ms] = state.cpu_samples.back();
      // The first comparison protects the unsigned subtraction after a clock set back. A window
      // shorter than `perf_min_window_ms` leaves the last percentage and budget state as they
      // were.
      if (newest_at >= oldest_at && newest_at - oldest_at >= perf_min_window_ms) {
        state.window_ms = newest_at - oldest_at;
        // A share of one core: 600 ms of CPU time in 30,000 ms is 2 %. Work on several cores at
        // once can take it past 100.
        state.cpu_pct = (newest_ms - oldest_ms) * 100 / static_cast<double>(state.window_ms);
        // Two limits apply: the budget to become over, the clear limit to stop being over. With
        // the clear limit the lower one, a value between them keeps the present state, so the page
        // is not told to switch back and forth.
        const bool over =
            state.over_budget ? *state.cpu_pct > perf_budget_clear_pct : *state.cpu_pct > perf_budget_pct;
        budget_changed = over != state.over_budget;
        state.over_budget = over;
      }
    }
    // A change is logged at once and also restarts the wait for the regular line.
    if (budget_changed) {
      state.last_log_at = now;
      summary = perf_summary_line(state, renderer);
    } else if (now >= state.last_log_at && now - state.last_log_at >= perf_relog_ms) {
      // The stamp moves even while there is no percentage to log, so the regular line then waits
      // another full `perf_relog_ms`.
      state.last_log_at = now;
      if (state.cpu_pct) summary = perf_summary_line(state, renderer);
    }
    // The pending flag is set at game start and cleared here, so this report comes at most once
    // per game.
    if (state.in_game && state.two_minutes_pending && state.game_since && now >= *state.game_since &&
        now - *state.game_since >= perf_two_minutes_ms) {
      state.two_minutes_pending = false;
      two_minutes = true;
    }
    in_game = state.in_game;
  }
  // These calls must stay outside the block above: `perf_report`, `emit_budget` and
  // `extend_efficiency_mode` lock `perf.mutex` themselves.
  if (summary) perf_log(app, *summary);
  if (two_minutes) perf_log(app, perf_report(perf, "two minutes in"));
  if (budget_changed) emit_budget(app, perf);
  if (in_game) extend_efficiency_mode(perf, tree);
}

// The flag is read anew each round, so a game start or end changes the interval from the next
// sleep on; a sleep already begun is not cut short. The first pass comes after the first sleep.
void perf_monitor_loop(const fw::App& app, Perf& perf) {
  for (;;) {
    bool in_game = false;
    {
      const std::lock_guard lock(perf.mutex);
      in_game = perf.state.in_game;
    }
    perf.clock->sleep_for(in_game ? perf_pass_every_in_game : perf_pass_every);
    perf_pass(app, perf);
  }
}

// The caller must hold `perf.mutex`. Before the first full window `cpuPct` is null, not 0, so the
// page can tell "not measured yet" from idle.
common::OrderedJson perf_status_json(const PerfState& state) {
  common::OrderedJson status;
  status["cpuPct"] = state.cpu_pct ? common::OrderedJson(round_to(*state.cpu_pct, 100)) : common::OrderedJson();
  status["windowMs"] = state.window_ms;
  status["memoryMB"] = round_to(state.private_mb, 10);
  status["workingSetMB"] = round_to(state.working_set_mb, 10);
  status["processes"] = state.processes;
  status["budgetPct"] = perf_budget_pct;
  status["over"] = state.over_budget;
  status["light"] = state.light_reason ? common::OrderedJson(*state.light_reason) : common::OrderedJson();
  status["threads"] = state.processors;
  status["ramMB"] = state.memory_mb;
  status["game"] = state.in_game;
  common::OrderedJson eco;
  eco["ok"] = state.eco_ok;
  eco["fail"] = state.eco_fail;
  status["eco"] = std::move(eco);
  return status;
}

// Asks every process even after a refusal, so the two counts always add up to the number given.
std::pair<std::uint64_t, std::uint64_t> perf_set_efficiency_mode(
    Perf& perf, const std::vector<platform::ProcessIdentity>& processes, bool on) {
  std::uint64_t set = 0;
  std::uint64_t refused = 0;
  for (const auto& process : processes) {
    if (perf.scheduling->set_efficiency(process, on)) {
      ++set;
    } else {
      ++refused;
    }
  }
  return {set, refused};
}

// Makes the page's text fit one log line: each line break character becomes one space, so "\r\n"
// leaves two.
std::string perf_game_note(std::string_view page) {
  std::string joined;
  joined.reserve(page.size());
  for (char c : page) joined.push_back(c == '\r' || c == '\n' ? ' ' : c);
  // 300 characters: Unicode scalars, never a cut through one.
  std::size_t scalars = 0;
  // `at` is a byte position that stops just after a whole character. UTF-8 continuation bytes have
  // the top bits 10, so the inner loop steps over them: for "é", bytes C3 A9, `at` goes from 0 to
  // 2 and `scalars` to 1.
  std::size_t at = 0;
  while (at < joined.size() && scalars < 300) {
    ++at;
    while (at < joined.size() && (static_cast<unsigned char>(joined[at]) & 0xC0) == 0x80) ++at;
    ++scalars;
  }
  joined.resize(at);
  return joined;
}

// Switches the whole process tree when a game starts or ends. `eco_mutex` is held from the flag
// change until the new `eco_pids` are stored, so a pass extending the mode sees either the state
// before or the finished switch.
void perf_game(const fw::App& app, Perf& perf, bool on, const std::optional<std::string>& page) {
  // Kept as the starting point from which `perf_report` counts the window events of this game.
  const auto events = perf.seams.game_events();
  std::unique_lock eco(perf.eco_mutex);
  {
    const std::lock_guard lock(perf.mutex);
    PerfState& state = perf.state;
    // A repeated call with the same flag ends here: the start time and the note stay, and nothing
    // is logged or sent.
    if (state.in_game == on) return;
    state.in_game = on;
    state.game_since = on ? std::optional<std::uint64_t>(perf.clock->now_unix_ms()) : std::nullopt;
    state.two_minutes_pending = on;
    state.game_note = page ? std::optional<std::string>(perf_game_note(*page)) : std::nullopt;
    state.events_at_game_start = events;
  }
  // The tree is read afresh in both directions, so ending a game also covers processes that
  // started during it.
  const std::uint32_t self = perf.facts->self();
  const auto tree = identities(perf_process_tree(self, perf.facts->processes_under(self)));
  const auto [set, refused] = perf_set_efficiency_mode(perf, tree, on);
  {
    const std::lock_guard lock(perf.mutex);
    // These counts are replaced here, while `extend_efficiency_mode` adds to them. After a game
    // ends they tell how many processes went back to normal.
    perf.state.eco_ok = set;
    perf.state.eco_fail = refused;
    // Emptied at the end of a game, so that no process of this one is taken as already handled in
    // the next.
    perf.state.eco_pids = on ? tree : std::vector<platform::ProcessIdentity>{};
  }
  // Released before the logging and the report, which do not need it; a waiting pass can go on.
  eco.unlock();
  // The line names only what was done: the lower priority is left out where
  // it could not be undone.
  const std::string_view done =
      !on ? "efficiency mode off (no game): normal priority"
      : perf.scheduling->lowers_priority(perf.facts->self())
          ? "efficiency mode on (a game runs): EcoQoS and below-normal priority"
          : "efficiency mode on (a game runs): EcoQoS (below-normal priority left out: it could not be undone)";
  perf_log(app, fmt::format("{} for {} of {} processes{}", done,
                            set, tree.size(), refused != 0 ? fmt::format(", {} refused", refused) : ""));
  if (on) perf_log(app, perf_report(perf, "game start"));
  emit_budget(app, perf);
}

// Must be called without `perf.mutex`, which it takes for a short block only. The seams are called
// outside that block, because they reach into other parts of the program that have locks of their
// own.
std::string perf_report(Perf& perf, std::string_view title) {
  std::vector<std::string> shown;
  std::uint64_t hidden = 0;
  for (const PerfWindow& window : perf.seams.our_windows()) {
    if (!window.visible) {
      ++hidden;
      continue;
    }
    std::string entry = blank(window.title) ? std::string("untitled") : window.title;
    std::vector<std::string_view> flags;
    if (window.minimised) flags.push_back("minimised");
    if (window.topmost) flags.push_back("topmost");
    if (window.layered) flags.push_back("layered");
    if (window.click_through) flags.push_back("click-through");
    // The flags follow the title in brackets, as in "untitled [minimised topmost]".
    if (!flags.empty()) entry = fmt::format("{} [{}]", entry, fmt::join(flags, " "));
    shown.push_back(std::move(entry));
  }
  const std::string windows =
      fmt::format("shown {}, {} hidden", shown.empty() ? "none" : fmt::format("{}", fmt::join(shown, ", ")), hidden);

  const auto reason = perf.seams.not_shown_reason();
  const std::string main_page =
      reason ? fmt::format("{}, its UI asleep (CSS still, re-asks held)", *reason) : "shown, its UI awake";

  const auto events = perf.seams.game_events();
  std::uint64_t seconds = 0;
  std::uint64_t seen = 0;
  std::uint64_t followed = 0;
  std::string note = "not given";
  {
    const std::lock_guard lock(perf.mutex);
    const PerfState& state = perf.state;
    const std::uint64_t now = perf.clock->now_unix_ms();
    // Stays 0 when no game runs or the clock was set back before the start time.
    if (state.game_since && now > *state.game_since) seconds = (now - *state.game_since) / 1000;
    const auto& [seen_at_start, followed_at_start] = state.events_at_game_start;
    // The event counters run on for the life of the process, so the value at game start is taken
    // off: 1500 now and 1200 then gives 300. A smaller reading gives 0 instead of wrapping.
    seen = events.first > seen_at_start ? events.first - seen_at_start : 0;
    followed = events.second > followed_at_start ? events.second - followed_at_start : 0;
    if (state.game_note) note = *state.game_note;
  }

  // Three answers are possible: no value for no rail, true for hidden, false for shown.
  const auto ad_hidden = perf.seams.ad_rail_hidden();
  std::string ad_rail = "none (no rail: Premium, a narrow window, or not placed yet)";
  if (ad_hidden) {
    ad_rail = *ad_hidden ? "hidden, running (never suspended: the owner's order), below normal, EcoQoS"
                         : "shown, running, below normal, EcoQoS in a game";
  }

  std::vector<std::string> open;
  std::vector<std::string> visible;
  for (const auto& [surface, is_visible] : perf.seams.panels()) {
    open.push_back(surface);
    if (is_visible) visible.push_back(surface);
  }
  const auto names = [](const std::vector<std::string>& list) {
    return list.empty() ? std::string("none") : fmt::format("{}", fmt::join(list, ", "));
  };
  const std::string panels = fmt::format("{} open ({}), shown: {}", open.size(), names(open), names(visible));

  // The timer periods are passed as literals in the order of their placeholders, not read from the
  // timers. A period changed elsewhere must be changed here too, or the report will state the old
  // one.
  return fmt::format(
      "in a game ({}, {} s in): our windows on screen: {}; main page: {}; ad rail: {}; panels: {}; suspended "
      "webviews: none (none is ever suspended: the ad by the owner's order, the main page because its core drives "
      "the panels); League window hook: {} events, {} of them League's frame, since the game started; the host's "
      "own timers: perf every {} s, settings watch every {} ms, main-thread stall probe only during a Tab hold (else "
      "a look every {} ms), hang watch every {} ms, main-window watch every {} ms, foreground poll every {} ms, ad "
      "watch every {} ms (its cost every {} ticks); page timers: {}",
      title, seconds, windows, main_page, ad_rail, panels, seen, followed, 30, 250, 250, 1000, 250, 500, 1000, 5,
      note);
}

namespace commands {

CommandResult cmd_perf_game(const CommandCall& call, const PerfGameArgs& args) {
  // A call from another window is turned away before any state changes.
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  perf_game(call.app, perf_global(), args.on, args.page);
  return common::Json();
}

CommandResult cmd_perf_status(const CommandCall&, const PerfStatusArgs&) {
  Perf& perf = perf_global();
  // Answers from the stored state, so asking takes no new reading: the figures are those of the
  // last pass.
  const std::lock_guard lock(perf.mutex);
  return perf_status_json(perf.state);
}

}  // namespace commands
}  // namespace plexa
