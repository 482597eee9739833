/*
 * Chooses which web front end the program shows, a verified bundle from disk or the baked-in one,
 * and leaves a bundle that fails. The start reads the saved state, drops versions that no longer
 * fit, and installs the first candidate that verifies as pending. A page load then arms a timer. A
 * page that says ready in time makes its version current, while silence, a wrong version or a
 * changed file leads to a fall-back and a reload. The run state is shared between threads under
 * the runtime's lock, which must be released before pages are reloaded, because arming the timer
 * takes it again.
 */
#include "content/webbundle/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/threads.hpp"
#include "core/core.hpp"
#include "core/window_labels.hpp"
#include "core/status.hpp"

namespace plexa {

using common::Json;
using common::OrderedJson;
using webbundle::BundleRunState;
using webbundle::State;
using webbundle::WebBundleRuntime;

namespace {

constexpr std::size_t state_file_cap_bytes = 1024 * 1024;
// Counted in characters, not bytes, so a reason in a non-Latin script may take more than 300 bytes
// in the file.
constexpr std::size_t bad_reason_max_chars = 300;
// Misses add up across starts in the state file, whether the timer or the next start notices them.
// Reaching ready sets the count back to nothing.
constexpr std::uint32_t misses_until_bad = 2;
constexpr std::size_t ready_times_kept = 5;

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::ranges::find(list, item) != list.end();
}

// ---- reading the state -------------------------------------------------------

bool is_install_id(std::string_view text) {
  // 32 hex digits are what 16 random bytes give when encoded, which is how the start makes a new
  // id.
  return text.size() == 32 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Two layers come back: the outer one tells whether the read worked, the inner one is the value,
// which may be none. Only an empty outer layer refuses the state.
bool read_optional_text(const Json& obj, std::string_view key, std::optional<std::string>& out) {
  auto value = common::json_get_optional_string(obj, key);
  if (!value) return false;
  out = std::move(*value);
  return true;
}

// An absent member is no failure: `out` keeps the default it had.
bool read_text(const Json& obj, std::string_view key, std::string& out) {
  if (!obj.contains(key)) return true;
  auto value = common::json_get_string(obj, key);
  if (!value) return false;
  out = std::move(*value);
  return true;
}

// Refuses negative and fractional numbers, and values too large for the target, instead of cutting
// them: 4294967296 does not fit a 32-bit count and would otherwise become 0.
template <class T>
bool read_unsigned(const Json& value, T& out) {
  if (!value.is_number_unsigned()) return false;
  const auto number = value.get<std::uint64_t>();
  if (number > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(number);
  return true;
}

// The state's members, each optional; any wrong type refuses the whole text.
std::optional<State> read_state(const Json& obj) {
  // Starting from the defaults means that a member absent from the text keeps its default value.
  State state = webbundle_new_state();
  if (!obj.is_object()) return std::nullopt;
  if (obj.contains("schema") && !read_unsigned(obj["schema"], state.schema)) return std::nullopt;
  if (!read_text(obj, "shell", state.shell) || !read_text(obj, "channel", state.channel) ||
      !read_text(obj, "installId", state.install_id)) {
    return std::nullopt;
  }
  if (obj.contains("feedSeq") && !read_unsigned(obj["feedSeq"], state.feed_seq)) return std::nullopt;
  if (!read_optional_text(obj, "current", state.current) || !read_optional_text(obj, "staged", state.staged) ||
      !read_optional_text(obj, "pending", state.pending) || !read_optional_text(obj, "pin", state.pin)) {
    return std::nullopt;
  }
  if (obj.contains("misses")) {
    const Json& misses = obj["misses"];
    if (!misses.is_object()) return std::nullopt;
    for (const auto& [version, count] : misses.items()) {
      // The entry is created before its count is read. That does no harm, as a refusal throws the
      // whole half-filled state away.
      if (!read_unsigned(count, state.misses[version])) return std::nullopt;
    }
  }
  if (obj.contains("bad")) {
    const Json& bad = obj["bad"];
    if (!bad.is_object()) return std::nullopt;
    for (const auto& [version, reason] : bad.items()) {
      if (!reason.is_string()) return std::nullopt;
      state.bad[version] = reason.get<std::string>();
    }
  }
  if (obj.contains("killed")) {
    const Json& killed = obj["killed"];
    if (!killed.is_array()) return std::nullopt;
    for (const Json& item : killed) {
      if (!item.is_string()) return std::nullopt;
      state.killed.push_back(item.get<std::string>());
    }
  }
  if (obj.contains("readyMs")) {
    const Json& ready = obj["readyMs"];
    if (!ready.is_array()) return std::nullopt;
    for (const Json& item : ready) {
      std::uint64_t ms = 0;
      if (!read_unsigned(item, ms)) return std::nullopt;
      state.ready_ms.push_back(ms);
    }
  }
  return state;
}

// The reason cut to its first characters (Unicode scalars, not bytes).
std::string cut_chars(std::string_view text, std::size_t max_chars) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so only the other bytes count, and the
  // cut falls just before the first character too many. With a limit of 2, "aéb" (4 bytes) is cut
  // at byte 3 and gives "aé".
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && chars++ == max_chars) {
      return std::string(text.substr(0, at));
    }
  }
  return std::string(text);
}

// Text that is not a version counts as not newer, so the callers drop or skip it like an outdated
// one.
bool newer_than_shell(const std::string& version, const webbundle::Version& shell) {
  const auto parsed = webbundle_parse_version(version);
  return parsed && *parsed > shell;
}

// ---- the runtime from the application ----------------------------------------

std::shared_ptr<WebBundleRuntime> runtime_of(const fw::App& app) { return app.try_state<WebBundleRuntime>(); }

// Called with the runtime lock held, so that the file is written in the same order as the state
// changes and a later state is not overwritten by an earlier one.
void write_state(const WebBundleRuntime& runtime) { webbundle_write_state(runtime.folder, runtime.run.state); }

// Drops the loaded bundle and chooses again. With `leaving`, only while that
// version is still the loaded one: a switch or another trigger that came in
// between has already dropped it.
void fall_back_from(const fw::App& app, const std::optional<std::string>& leaving, const std::string& reason) {
  auto runtime = runtime_of(app);
  if (!runtime) return;
  std::vector<std::string> messages;
  std::optional<std::string> loaded;
  {
    std::lock_guard lock(runtime->mutex);
    BundleRunState& run = runtime->run;
    // The lock was free between the caller's decision and this point, so the loaded version is
    // compared again. Without this, two triggers for one failure would also throw out the
    // replacement.
    if (leaving && run.loaded != leaving) return;
    // This list lasts only as long as the process. It keeps a version with a single miss from
    // being chosen again in this run, while the next start may still try it.
    if (run.loaded) run.failed.push_back(*run.loaded);
    std::vector<std::string> candidates;
    // Staged comes before current. If 1.3.0 is staged and loaded and 1.2.0 is current, a failure
    // of 1.3.0 leaves 1.2.0 as the only candidate; if that fails too, the list is empty and the
    // baked-in bundle is installed.
    for (const auto* member : {&run.state.staged, &run.state.current}) {
      if (!*member) continue;
      const std::string& version = **member;
      if (contains(candidates, version) || contains(run.failed, version) || run.state.bad.contains(version) ||
          webbundle_is_killed(run.state.killed, version)) {
        continue;
      }
      candidates.push_back(version);
    }
    run.loaded = webbundle_choose(*runtime, run, candidates, messages);
    loaded = run.loaded;
    write_state(*runtime);
  }
  for (const auto& message : messages) webbundle_log(app, message);
  webbundle_log(app, fmt::format("falling back to {} ({})", webbundle_version_text(loaded), reason));
  // Must stay outside the locked block: the reload arms the ready timer, which locks the same
  // non-recursive mutex.
  webbundle_reload_pages(app);
}

// Nobody joins the thread, so the body must own what it uses. The callers capture copies of the
// application handle and the version, not references to their own frames.
void spawn_detached(std::string name, std::move_only_function<void()> body) {
  if (auto thread = common::spawn_named(std::move(name), std::move(body))) thread->detach();
}

constexpr std::string_view on_screen_text =
    "the main window is on screen: the bundle switches when it is not, or at the next start";

}  // namespace

// Runs `next` at once on the calling thread if the stop has already happened, otherwise keeps it
// for `mark_stopped`. The lock is released first, so `next` may use this object again.
void webbundle::DownloadStopped::when_stopped(std::function<void()> next) {
  std::unique_lock lock(mutex_);
  if (!stopped_) {
    waiting_.push_back(std::move(next));
    return;
  }
  lock.unlock();
  next();
}

void webbundle::DownloadStopped::mark_stopped() {
  std::vector<std::function<void()>> waiting;
  {
    // The flag and the list change under one lock, so a callback registered at the same moment is
    // either in the swapped list or sees the flag and runs itself. A second call finds the list
    // empty and runs nothing twice.
    std::lock_guard lock(mutex_);
    stopped_ = true;
    waiting.swap(waiting_);
  }
  for (auto& next : waiting) next();
}

// ---- the state file --------------------------------------------------------

State webbundle_new_state() { return State{}; }

std::optional<State> webbundle_parse_state(std::string_view text) {
  auto value = common::json_parse_strict(text);
  if (!value) return std::nullopt;
  return read_state(*value);
}

// Members are written in the order they are set here, and an optional without a value becomes null
// instead of being left out.
std::string webbundle_state_text(const State& state) {
  auto optional_text = [](const std::optional<std::string>& text) { return text ? OrderedJson(*text) : OrderedJson(); };
  OrderedJson misses = OrderedJson::object();
  for (const auto& [version, count] : state.misses) misses[version] = count;
  OrderedJson bad = OrderedJson::object();
  for (const auto& [version, reason] : state.bad) bad[version] = reason;
  OrderedJson value = OrderedJson::object();
  value["schema"] = state.schema;
  value["shell"] = state.shell;
  value["channel"] = state.channel;
  value["installId"] = state.install_id;
  value["feedSeq"] = state.feed_seq;
  value["current"] = optional_text(state.current);
  value["staged"] = optional_text(state.staged);
  value["pending"] = optional_text(state.pending);
  value["misses"] = misses;
  value["bad"] = bad;
  value["killed"] = state.killed;
  value["pin"] = optional_text(state.pin);
  value["readyMs"] = state.ready_ms;
  // Reasons can carry error texts with invalid UTF-8, which the JSON library would by default
  // answer with an exception. The replace handler substitutes those bytes, so the state can still
  // be written.
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

void webbundle_write_state(const std::filesystem::path& folder, const State& state) {
  // A failure here does not stop the run: the state in memory stays in force, and the next change
  // tries to write again.
  auto written = common::create_private_dirs(folder);
  if (written) written = common::atomic_write(folder / "state.json", webbundle_state_text(state));
  if (!written) std::fprintf(stderr, "web-bundles/state.json: %s\n", written.error().c_str());
}

// `version` must not refer to one of these three members: the reset would destroy the text that
// later comparisons still need. Callers pass a copy.
void webbundle_clear_version(State& state, const std::string& version) {
  for (auto* member : {&state.current, &state.staged, &state.pending}) {
    if (*member == version) member->reset();
  }
}

// Takes the version out of every slot from which it could be chosen and drops its miss count,
// since the bad entry now decides. Marking it again only replaces the reason.
void webbundle_mark_bad(State& state, const std::string& version, std::string_view reason) {
  state.bad[version] = cut_chars(reason, bad_reason_max_chars);
  state.misses.erase(version);
  webbundle_clear_version(state, version);
}

bool webbundle_record_miss(State& state, const std::string& version) {
  std::uint32_t& count = state.misses[version];
  // Stops at the largest value, so a huge count read from the file cannot wrap to 0 and make the
  // version look good again.
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  // On the first miss the count becomes 1 and the version stays staged or current, so it gets
  // another try. On the second it becomes 2 and the version is bad. `count` must not be used after
  // the call below, which erases its entry.
  if (count >= misses_until_bad) {
    webbundle_mark_bad(state, version, fmt::format("did not reach ready in {} starts", misses_until_bad));
    return true;
  }
  if (state.pending == version) state.pending.reset();
  return false;
}

// Installs the table and sets `pending`, but leaves `run.loaded` and the state write to the
// caller. Both must follow, or the runtime and the file disagree with what is being served.
std::optional<std::string> webbundle_choose(WebBundleRuntime& runtime, BundleRunState& run,
                                            const std::vector<std::string>& candidates,
                                            std::vector<std::string>& messages) {
  for (const std::string& version : candidates) {
    // A member that is not a version text never becomes a folder path.
    if (contains(run.failed, version) || !webbundle_parse_version(version)) continue;
    const std::filesystem::path folder = runtime.folder / version;
    auto manifest = webbundle_load_installed(folder, runtime.keys, runtime.shell, version);
    if (!manifest) {
      messages.push_back(fmt::format("{}, does not verify and is bad on this PC now: {}", version, manifest.error()));
      // A bundle that does not verify is bad at once, without a second try, and the loop goes on
      // to the next candidate.
      webbundle_mark_bad(run.state, version, manifest.error());
      continue;
    }
    runtime.provider->install_table(webbundle_build_table(version, folder, manifest->files));
    // Stays set until the page says ready. If the process ends before that, the next start finds
    // it in the file and counts a miss.
    run.state.pending = version;
    return version;
  }
  runtime.provider->install_table(std::nullopt);
  run.state.pending.reset();
  return std::nullopt;
}

// ---- start -----------------------------------------------------------------

WebBundleStart webbundle_start(const std::filesystem::path& folder, std::string_view app_version,
                               const webbundle::ChannelKeys& channel_keys,
                               std::shared_ptr<webbundle::WebBundleProvider> provider,
                               std::shared_ptr<common::Clock> clock) {
  WebBundleStart start;
  auto& messages = start.messages;

  webbundle::ShellInfo shell;
  const std::filesystem::path channel_file = folder / "channel.txt";
  shell.channel = webbundle_read_channel(channel_file);
  if (shell.channel == webbundle::test_channel) {
    messages.push_back(fmt::format("this PC follows the TEST channel ({}): delete that file to go back",
                                   channel_file.string()));
  }
  const auto version = webbundle_parse_version(app_version);
  if (!version) {
    // Assigns instead of appending, so a line about the test channel gives way and just this one
    // remains. The runtime stays empty, which tells the caller that the start gave up.
    start.messages = {fmt::format("{}: the baked-in bundle runs",
                                  fmt::format("the shell's own version {} is not x.y.z", app_version))};
    return start;
  }
  const auto api = webbundle_parse_shell_api(webbundle::shell_api_text);
  if (!api) {
    start.messages = {"SHELL_API is not MAJOR.MINOR: the baked-in bundle runs"};
    return start;
  }
  shell.version = *version;
  shell.api_major = api->major;
  shell.api_minor = api->minor;
  const std::string S = version->text();

  auto runtime = std::make_shared<WebBundleRuntime>();
  runtime->folder = folder;
  runtime->shell = shell;
  runtime->provider = std::move(provider);
  runtime->clock = std::move(clock);
  const bool release = shell.channel == webbundle::release_channel;
  // Only the key of the followed channel is loaded, so bundles are checked against that one and
  // not against the other channel's key.
  if (auto key = webbundle_parse_trusted_key(release ? channel_keys.release_id : channel_keys.test_id,
                                             release ? channel_keys.release_key : channel_keys.test_key)) {
    runtime->keys.push_back(std::move(*key));
  }

  State state = webbundle_new_state();
  common::remove_stale_temporaries(folder, "state.json");
  // A file that cannot be read, or whose text is refused, leaves the new empty state in place, and
  // the start goes on as on a first run.
  if (auto text = common::read_file_bounded(folder / "state.json", state_file_cap_bytes)) {
    if (auto read = webbundle_parse_state(*text)) state = std::move(*read);
  }
  state.schema = 1;
  if (!is_install_id(state.install_id)) state.install_id = common::hex_encode(common::random_bytes(16));

  // A new shell brings its own baked-in bundle, so versions up to it have no more use. Going from
  // shell 1.2.0 to 1.4.0 drops a current 1.3.0 but keeps a staged 1.5.0. This runs before the
  // pending check, so a version dropped here does not count as a miss.
  if (state.shell != S) {
    // Copies, because clearing a version resets the very members this loop goes through.
    const std::array members = {state.current, state.staged, state.pending};
    for (const auto& member : members) {
      if (member && !newer_than_shell(*member, shell.version)) {
        messages.push_back(fmt::format("{} is not newer than this shell's own bundle {}: dropped", *member, S));
        webbundle_clear_version(state, *member);
      }
    }
    std::erase_if(state.misses, [&](const auto& entry) { return !newer_than_shell(entry.first, shell.version); });
    std::erase_if(state.bad, [&](const auto& entry) { return !newer_than_shell(entry.first, shell.version); });
    if (!state.shell.empty()) messages.push_back(fmt::format("shell changed from {} to {}", state.shell, S));
    state.shell = S;
  }

  if (state.channel != shell.channel) {
    if (!state.channel.empty()) {
      messages.push_back(fmt::format("channel changed from {} to {}: the {} bundles are dropped", state.channel,
                                     shell.channel, state.channel));
    }
    // Versions, misses, bad and killed lists, pin and feed sequence belong to the old channel and
    // start anew. The install id and the ready times describe this PC and are carried over.
    State fresh = webbundle_new_state();
    fresh.install_id = state.install_id;
    fresh.ready_ms = state.ready_ms;
    fresh.shell = state.shell;
    fresh.channel = shell.channel;
    state = std::move(fresh);
  } else if (state.pending) {
    // A version still pending was loaded by an earlier run that ended before the page said ready.
    // The text is copied because recording the miss resets `pending`.
    const std::string missed = *state.pending;
    const bool bad_now = webbundle_record_miss(state, missed);
    state.pending.reset();
    messages.push_back(fmt::format("{} did not say ready at the last start{}", missed,
                                   bad_now ? "; it is bad on this PC now" : ""));
  }

  std::vector<std::string> candidates;
  // The candidate list stays empty, so the choice below installs the baked-in bundle. Staged and
  // current stay in the state for a start without this pin.
  if (state.pin == "baked") {
    messages.emplace_back("the feed pins the baked-in bundle");
  } else {
    for (const auto* member : {&state.staged, &state.current}) {
      if (!*member || contains(candidates, **member)) continue;
      const std::string& candidate = **member;
      const char* refusal = nullptr;
      if (!newer_than_shell(candidate, shell.version)) {
        refusal = "not newer than the baked-in bundle";
      } else if (state.bad.contains(candidate)) {
        refusal = "bad on this PC";
      } else if (webbundle_is_killed(state.killed, candidate)) {
        // Reuses the matching of the killed list with the pin as its only item, so a pin follows
        // the same rules as a kill entry.
        refusal = "killed by the feed";
      } else if (state.pin && !webbundle_is_killed({*state.pin}, candidate)) {
        refusal = "the feed pins another version";
      }
      if (refusal != nullptr) {
        messages.push_back(fmt::format("{} skipped: {}", candidate, refusal));
      } else {
        candidates.push_back(candidate);
      }
    }
  }

  {
    // `webbundle_choose` expects the lock to be held, even though no other thread has this runtime
    // yet.
    std::lock_guard lock(runtime->mutex);
    BundleRunState& run = runtime->run;
    run.state = std::move(state);
    run.loaded = webbundle_choose(*runtime, run, candidates, messages);
    // Comes after the choice, which may have marked versions bad and emptied their slots, so the
    // keep list holds only what is left.
    const auto removed =
        webbundle_collect_garbage(folder, webbundle_keep_list(run.state.current, run.state.staged, run.loaded));
    if (!removed.empty()) messages.push_back(fmt::format("removed {}", fmt::join(removed, ", ")));
    // Written before any page loads, so even a crash during loading leaves the pending version on
    // record.
    write_state(*runtime);
    messages.push_back(fmt::format("this start runs {} (shell {}, API {}, {} channel)",
                                   run.loaded ? "live bundle " + *run.loaded : std::string("the baked-in bundle"), S,
                                   webbundle::shell_api_text, shell.channel));
  }
  start.runtime = std::move(runtime);
  return start;
}

// ---- readiness ---------------------------------------------------------------

std::chrono::milliseconds webbundle_ready_timeout_for(const std::vector<std::uint64_t>& ready_ms) {
  // No recorded times, or a slowest one below 25 s, give the floor of 50 s. Above that the margin
  // is added: 40,000 ms gives 65,000 ms. At exactly 25,000 ms both rules give 50,000, so the limit
  // does not jump.
  const std::uint64_t slowest = ready_ms.empty() ? 0 : std::ranges::max(ready_ms);
  if (slowest < ready_timeout_margin_ms) return std::chrono::milliseconds(ready_timeout_floor_ms);
  // Saturating, and never beyond a day: a recorded time from a broken clock
  // or a hand-edited file must not park the check for ever.
  const std::uint64_t limit = slowest >= ready_timeout_cap_ms - ready_timeout_margin_ms
                                  ? ready_timeout_cap_ms
                                  : slowest + ready_timeout_margin_ms;
  return std::chrono::milliseconds(limit);
}

std::expected<OrderedJson, std::string> webbundle_ready(const fw::App& app, const std::string& version) {
  auto runtime = runtime_of(app);
  if (!runtime) return std::unexpected(std::string("no web bundle state"));
  std::unique_lock lock(runtime->mutex);
  BundleRunState& run = runtime->run;
  std::uint64_t ms = 0;
  if (run.loaded_at) {
    const auto elapsed = runtime->clock->boot_now() - *run.loaded_at;
    ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  }
  // A repeated report changes nothing and is not recorded as a ready time. The flag is cleared
  // whenever the timer is armed for a new load.
  if (run.ready_said) return OrderedJson{{"ms", ms}, {"again", true}};

  // The baked-in bundle carries the shell's own version, so that is what its page must report.
  const std::string running = run.loaded ? *run.loaded : runtime->shell.version.text();
  if (version != running) {
    const std::string mismatch = fmt::format("the page says it is {}, the shell loaded {}", version, running);
    if (run.loaded) {
      webbundle_mark_bad(run.state, *run.loaded, mismatch);
      write_state(*runtime);
      const std::string leaving = *run.loaded;
      lock.unlock();
      webbundle_log(app, mismatch);
      // The fall-back runs on its own thread, so this call can answer the page without waiting for
      // the reload. `leaving` is a copy because `run.loaded` may change once the lock is released.
      spawn_detached("", [app, leaving] { fall_back_from(app, leaving, "the page reported another version"); });
      return std::unexpected(mismatch);
    }
    // There is nothing behind the baked-in bundle to fall back to, so the mismatch is only logged
    // and the page still counts as ready.
    webbundle_log(app, fmt::format("{} (the baked-in bundle: kept)", mismatch));
  }

  run.ready_said = true;
  if (run.loaded) {
    const std::string& live = *run.loaded;
    // Ready proves the version: its misses are forgotten, it becomes current, and a staged version
    // moves out of its slot. The next start then finds nothing pending.
    run.state.misses.erase(live);
    run.state.current = live;
    if (run.state.staged == live) run.state.staged.reset();
    if (run.state.pending == live) run.state.pending.reset();
  }
  run.state.ready_ms.push_back(ms);
  // Only the newest five times count towards the limit. With six entries, `end - 5` is the second
  // one, so the oldest is erased.
  if (run.state.ready_ms.size() > ready_times_kept) {
    run.state.ready_ms.erase(run.state.ready_ms.begin(),
                             run.state.ready_ms.end() - static_cast<std::ptrdiff_t>(ready_times_kept));
  }
  write_state(*runtime);
  const std::string label = run.loaded ? "live bundle " + *run.loaded : std::string("baked-in bundle");
  lock.unlock();
  webbundle_log(app, fmt::format("ready in {} ms ({})", ms, label));
  return OrderedJson{{"ms", ms}};
}

void webbundle_start_ready_timer(const fw::App& app) {
  auto runtime = runtime_of(app);
  if (!runtime) return;
  std::string live;
  std::uint64_t generation = 0;
  std::chrono::milliseconds timeout{};
  {
    std::lock_guard lock(runtime->mutex);
    BundleRunState& run = runtime->run;
    // The new number makes timers of earlier loads stale: they compare it when they wake and then
    // do nothing.
    generation = ++run.generation;
    run.loaded_at = runtime->clock->boot_now();
    run.ready_said = false;
    timeout = webbundle_ready_timeout_for(run.state.ready_ms);
    // The load time and the cleared flag are needed for the baked-in bundle too, but it gets no
    // timer, since there is nothing to fall back to.
    if (!run.loaded) return;
    live = *run.loaded;
  }
  webbundle_log(app, fmt::format("{} has {} s to say ready", live,
                                 std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  spawn_detached("bundle-health",
                 [app, live, timeout, generation] { webbundle_ready_timeout(app, live, timeout, generation); });
}

void webbundle_ready_timeout(const fw::App& app, const std::string& version, std::chrono::milliseconds timeout,
                             std::uint64_t generation) {
  auto runtime = runtime_of(app);
  if (!runtime) return;
  // Sleeps without the lock, so the page can say ready and a switch can go ahead in the meantime.
  runtime->clock->sleep_for(timeout);
  {
    std::lock_guard lock(runtime->mutex);
    BundleRunState& run = runtime->run;
    // Gives up if pages were loaded again, if ready was said, or if another version is loaded now.
    // The generation also covers the same version being loaded twice.
    if (run.generation != generation || run.ready_said || run.loaded != version) return;
    const bool bad_now = webbundle_record_miss(run.state, version);
    write_state(*runtime);
    webbundle_log(app, fmt::format("{} did not say ready within {} s{}", version,
                                   std::chrono::duration_cast<std::chrono::seconds>(timeout).count(),
                                   bad_now ? "; it is bad on this PC now" : ""));
  }
  // Leaves the version even after a first miss. It is out for this run but not yet bad, so the
  // next start may try it once more.
  fall_back_from(app, version, fmt::format("{} did not say ready in time", version));
}

void webbundle_on_file_failure(const fw::App& app, const std::string& version, const std::string& error) {
  auto runtime = runtime_of(app);
  if (!runtime) return;
  {
    std::lock_guard lock(runtime->mutex);
    BundleRunState& run = runtime->run;
    // One damaged bundle can fail on several files, and only the first report should act. If a
    // second one slips in before the fall-back takes the lock, the check there stops it.
    if (run.loaded != version || contains(run.failed, version)) return;
    webbundle_mark_bad(run.state, version, fmt::format("a file changed on disk while the app ran: {}", error));
    write_state(*runtime);
  }
  fall_back_from(app, version, fmt::format("{}: {}", version, error));
}

// Names no version to leave, so it gives up whatever is loaded at that moment.
void webbundle_fall_back(const fw::App& app, const std::string& reason) { fall_back_from(app, std::nullopt, reason); }

void webbundle_reload_pages(const fw::App& app) {
  auto runtime = runtime_of(app);
  if (!runtime) return;
  if (app.try_state<Core>() && runtime->seams.close_panel) {
    for (std::string_view surface : overlay_surfaces) runtime->seams.close_panel(app, surface);
  }
  // Armed before the reload, so that the new page's ready is measured from this load and cannot be
  // wiped out by a later reset of the flag.
  webbundle_start_ready_timer(app);
  auto main = app.get_window("main");
  if (!main) {
    webbundle_log(app, "no main page to reload");
    return;
  }
  if (auto reloaded = main->reload(); !reloaded) {
    webbundle_log(app, fmt::format("the main page could not be reloaded: {}", reloaded.error()));
  }
}

// ---- switch and report -------------------------------------------------------

std::expected<std::string, std::string> webbundle_switch(const fw::App& app, std::optional<std::string_view> why) {
  auto runtime = runtime_of(app);
  if (!runtime) return std::unexpected(std::string("no web bundle state"));
  std::unique_lock lock(runtime->mutex);
  BundleRunState& run = runtime->run;

  std::optional<std::string> refusal;
  std::optional<std::string> target;
  // Only the call without a reason depends on the window. If the hook is not set, the window
  // counts as shown and the switch is refused.
  if (!why && (!runtime->seams.main_window_shown || runtime->seams.main_window_shown(app))) {
    refusal = std::string(on_screen_text);
  } else if (!run.switch_target) {
    refusal = "no check has decided anything";
  } else {
    target = run.switch_target->want;
    // None stands for the baked-in bundle on both sides, so wanting it while it already runs is
    // "nothing to do" too.
    if (target == run.loaded) {
      refusal = "nothing to do";
    } else if (target && (contains(run.failed, *target) || run.state.bad.contains(*target))) {
      refusal = fmt::format("{} failed on this PC", *target);
    }
  }
  if (refusal) {
    // A refusal is logged only when it differs from the last one, so repeated attempts do not fill
    // the log with the same line.
    const bool fresh = run.last_refusal != refusal;
    if (fresh) run.last_refusal = refusal;
    lock.unlock();
    if (fresh) webbundle_log(app, fmt::format("switch refused: {}", *refusal));
    if (*refusal == "nothing to do") return *refusal;
    return std::unexpected(*refusal);
  }

  if (!target) {
    runtime->provider->install_table(std::nullopt);
    run.state.pending.reset();
  } else {
    // The version text is checked before it becomes part of a folder path, and the bundle is
    // verified again, since its files may have changed since the download.
    std::expected<webbundle::Manifest, std::string> manifest =
        webbundle_parse_version(*target)
            ? webbundle_load_installed(runtime->folder / *target, runtime->keys, runtime->shell, *target)
            : std::unexpected(fmt::format("{} is not x.y.z", *target));
    // Returns before the table or `run.loaded` is touched, so the bundle now running stays in
    // service.
    if (!manifest) {
      webbundle_mark_bad(run.state, *target, manifest.error());
      write_state(*runtime);
      return std::unexpected(manifest.error());
    }
    runtime->provider->install_table(webbundle_build_table(*target, runtime->folder / *target, manifest->files));
    run.state.pending = target;
  }
  // Taken before `run.loaded` is overwritten, as the log line below names both sides.
  const std::string from = webbundle_version_text(run.loaded);
  run.loaded = target;
  write_state(*runtime);
  // Released here because the reload takes the lock again to arm the timer.
  lock.unlock();

  const std::string reason = !why                ? "the main window is not on screen"
                             : *why == "player" ? "the player pressed Restart to update"
                                                : "on screen, the player is not using Plexa";
  webbundle_log(app, fmt::format("switching from {} to {} ({})", from, webbundle_version_text(target), reason));
  webbundle_reload_pages(app);
  return webbundle_version_text(target);
}

OrderedJson webbundle_info(const fw::App& app) {
  auto runtime = runtime_of(app);
  // Without a runtime the baked-in bundle runs and there is no state to report, so the answer has
  // just these two members.
  if (!runtime) return OrderedJson{{"running", "baked"}, {"state", "off"}};
  auto optional_text = [](const std::optional<std::string>& text) { return text ? OrderedJson(*text) : OrderedJson(); };
  std::lock_guard lock(runtime->mutex);
  const BundleRunState& run = runtime->run;
  OrderedJson bad = OrderedJson::object();
  for (const auto& [version, reason] : run.state.bad) bad[version] = reason;
  const std::string shell = runtime->shell.version.text();
  OrderedJson info = OrderedJson::object();
  info["shell"] = shell;
  info["shellApi"] = webbundle::shell_api_text;
  info["channel"] = runtime->shell.channel;
  info["running"] = webbundle_version_text(run.loaded);
  // Holds a plain version in both cases: the shell's own stands in when no live bundle is loaded.
  info["version"] = run.loaded ? *run.loaded : shell;
  info["source"] = run.loaded ? "live" : "baked";
  info["current"] = optional_text(run.state.current);
  info["staged"] = optional_text(run.state.staged);
  info["bad"] = bad;
  info["feedSeq"] = run.state.feed_seq;
  info["readyMs"] = run.state.ready_ms;
  info["lastRefusal"] = optional_text(run.last_refusal);
  return info;
}

void webbundle_log(const fw::App& app, std::string_view message) { status_log_to(app, "bundle", message); }

}  // namespace plexa
