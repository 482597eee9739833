/*
 * Looks for a newer version, downloads it into memory, hands it to an installer and tells the next
 * start how that went. The commands and the quit path share one `Pending`: a check fills `update`,
 * a download needs it and fills `downloaded`, and an install needs both with equal versions. A
 * download runs as a spawned task while its command waits on a `DownloadChannel`, which the task
 * or a stop completes. The hand-off leaves a resume record on disk, which `updater_start` reads
 * and deletes in the next run. The HTTPS transport turns the client's callbacks into a blocking
 * call.
 */
#include "online/updater.hpp"

#include <fmt/format.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "manifest/commands/commands.hpp"
#include "common/files.hpp"
#include "common/https.hpp"
#include "common/semver.hpp"
#include "core/ipc.hpp"
#include "core/web_client.hpp"
#include "core/status.hpp"
#include "core/tray.hpp"

namespace plexa {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view category = "updates";
constexpr std::size_t resume_file_max = 64 * 1024;

// Guards `finish_hook`. The hand-off copies the hook out under this lock and calls the copy after
// releasing it.
std::mutex finish_mutex;
UpdaterFinish finish_hook;

// The settings the application context gives the updater.
struct UpdaterSettings {
  std::string endpoint;
  std::string pubkey;
};

// A missing or mistyped entry leaves its field empty instead of failing. Of the endpoints only the
// first counts: `["a", "b"]` gives `a`, while `[5, "b"]` gives an empty endpoint.
UpdaterSettings updater_settings(const fw::App& app) {
  UpdaterSettings settings;
  const common::Json& plugins = app.context().plugins;
  if (!plugins.is_object() || !plugins.contains("updater")) return settings;
  const common::Json& updater = plugins["updater"];
  if (auto endpoints = updater.find("endpoints");
      endpoints != updater.end() && endpoints->is_array() && !endpoints->empty() && (*endpoints)[0].is_string()) {
    settings.endpoint = (*endpoints)[0].get<std::string>();
  }
  if (auto pubkey = updater.find("pubkey"); pubkey != updater.end() && pubkey->is_string()) {
    settings.pubkey = pubkey->get<std::string>();
  }
  return settings;
}

// Turns an unregistered `Pending` into an error text that a command can return as it is. The
// shared pointer keeps the state alive while the caller works with it.
std::expected<std::shared_ptr<Pending>, std::string> pending_state(const fw::App& app) {
  if (auto pending = app.try_state<Pending>()) return pending;
  return std::unexpected(std::string("the updater is not set up"));
}

// The one result of a download task: the bytes, an error text, or nothing
// when the task was stopped.
class DownloadChannel {
 public:
  using Result = std::expected<std::shared_ptr<const common::Bytes>, std::string>;

  // The first finish counts.
  void finish(std::optional<Result> result) {
    std::lock_guard lock(mutex_);
    // After a stop, the task's stop callback has already finished the channel, so the second
    // finish from `download_task` ends here and cannot change the outcome.
    if (done_) return;
    result_ = std::move(result);
    done_ = true;
    changed_.notify_all();
  }
  // Blocks without a time limit until the first finish. The result is moved out, so a channel
  // serves one waiter.
  std::optional<Result> wait() {
    std::unique_lock lock(mutex_);
    // The predicate also covers a finish that came before the wait began; without it that
    // notification would be lost.
    changed_.wait(lock, [this] { return done_; });
    return std::move(result_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Kept apart from `result_`, because an empty result is itself an outcome: the task was stopped.
  bool done_ = false;
  std::optional<Result> result_;
};

// Runs on the spawned task. Each way out finishes the channel, since the command that started the
// download sleeps until that happens.
void download_task(const fw::App& app, std::shared_ptr<Pending> pending, fw::UpdateRecord record,
                   std::string pubkey, std::shared_ptr<UpdateTask> task, std::shared_ptr<DownloadChannel> channel) {
  std::uint64_t done = 0;
  // Counting from the start of the task means that a download shorter than the progress interval
  // sends no progress event.
  auto last_event = pending->clock->boot_now();
  fw::DownloadProgress progress{
      .on_chunk =
          [&](std::size_t length, std::optional<std::uint64_t> total) {
            // Counted before the interval test, so that a chunk without an event still shows up in
            // the next one. With chunks at 100, 300 and 600 ms, one event goes out at 600 ms with
            // the sum of the three, and the next at 1100 ms or later.
            done += length;
            const auto now = pending->clock->boot_now();
            if (now - last_event < updater_progress_interval) return;
            last_event = now;
            // `total` stays null when the transfer does not know its length.
            common::OrderedJson payload{{"done", done}, {"total", nullptr}};
            if (total) payload["total"] = *total;
            (void)app.emit_to("main", "update:progress", payload);
          },
      .stopped = [&] { return task->stopped(); },
  };
  // The progress callbacks refer to locals of this function, so they are valid only while it runs.
  auto bytes = fw::updater_download(*pending->transport, record, pubkey, progress);
  // A stopped task's caller learns "paused", whatever the transfer said.
  if (task->stopped()) {
    channel->finish(std::nullopt);
    return;
  }
  if (!bytes) {
    channel->finish(DownloadChannel::Result(std::unexpected(bytes.error())));
    return;
  }
  // The bytes move into one shared constant block, so that the channel, the `downloaded` slot and
  // the hand-off pass a pointer instead of copying the installer.
  channel->finish(DownloadChannel::Result(std::make_shared<const common::Bytes>(std::move(*bytes))));
}

// Writes the same eight keys that `place_read` requires. A key renamed or dropped in one must
// change in the other too, or the next start rejects the record.
common::OrderedJson place_json(const WindowPlace& place) {
  return common::OrderedJson{{"visible", place.visible}, {"minimized", place.minimized},
                             {"maximized", place.maximized}, {"focused", place.focused},
                             {"x", place.x}, {"y", place.y}, {"w", place.w}, {"h", place.h}};
}

std::expected<WindowPlace, std::string> place_read(const common::Json& json) {
  if (!json.is_object()) return std::unexpected(std::string("invalid type for `window`"));
  WindowPlace place;
  // Each key is paired with the address of its field, and the loop writes through that pointer.
  // The first key that cannot be read ends the whole placement with its error.
  for (auto [key, flag] : {std::pair{"visible", &place.visible}, std::pair{"minimized", &place.minimized},
                           std::pair{"maximized", &place.maximized}, std::pair{"focused", &place.focused}}) {
    auto value = common::json_get_bool(json, key);
    if (!value) return std::unexpected(value.error());
    *flag = *value;
  }
  for (auto [key, number] :
       {std::pair{"x", &place.x}, std::pair{"y", &place.y}, std::pair{"w", &place.w}, std::pair{"h", &place.h}}) {
    auto value = common::json_get_f64(json, key);
    if (!value) return std::unexpected(value.error());
    *number = *value;
  }
  return place;
}

// Where the main window is, for the record (outer position, inner size);
// nothing when it cannot be read.
std::optional<WindowPlace> main_window_place(const fw::App& app) {
  auto main = app.get_window("main");
  if (!main) return std::nullopt;
  auto scale = main->scale_factor();
  auto position = main->outer_position();
  auto size = main->inner_size();
  // The scale is a divisor below. `!(*scale > 0)` turns away zero, negative values and NaN, and
  // `isfinite` turns away infinity, which would make each coordinate zero.
  if (!scale || !position || !size || !(*scale > 0) || !std::isfinite(*scale)) return std::nullopt;
  WindowPlace place;
  // A state that cannot be read falls back to a plain visible window instead of costing the whole
  // placement.
  place.visible = main->is_visible().value_or(true);
  place.minimized = main->is_minimized().value_or(false);
  place.maximized = main->is_maximized().value_or(false);
  place.focused = main->is_focused().value_or(false);
  // Physical pixels become logical ones: at a scale of 1.5, an x of 300 is stored as 200 and a
  // width of 1200 as 800.
  place.x = position->x / *scale;
  place.y = position->y / *scale;
  place.w = size->width / *scale;
  place.h = size->height / *scale;
  return place;
}

// Releases what the relaunched program must own: the tray icon and the
// single-instance socket. The icon is made of GTK objects, which only the
// main thread may destroy, while the hand-off runs on the command pool or
// the quit thread: its release waits for the main thread (at once when the
// hand-off runs there; not at all once the event loop has ended).
void release_for_installer(const fw::App& app) {
  auto released = std::make_shared<std::promise<void>>();
  std::future<void> done = released->get_future();
  auto posted = app.run_on_main([app, released] {
    if (auto tray = app.try_state<TrayState>()) {
      std::lock_guard lock(tray->mutex);
      tray->icon.reset();
    }
    // Set whether or not there is a tray, because the hand-off waits for it in both cases. It
    // follows the reset, so the waiter goes on only once the icon is gone.
    released->set_value();
  });
  // A task that never runs drops the promise, which ends the wait too.
  if (posted) done.wait();
  app.release_single_instance();
}

// Ends the program once the installer runs.
void updater_default_finish(const fw::App& app) {
  app.exit(0);
  // The program is ending: the hand-off never returns to its caller.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Gives a download back after a refused or failed hand-off, so that a later attempt needs no new
// transfer. An empty value leaves the slot as it is instead of clearing it.
void put_back(Pending& pending, std::optional<Downloaded> downloaded) {
  if (!downloaded) return;
  std::lock_guard lock(pending.downloaded_mutex);
  pending.downloaded = std::move(downloaded);
}

}  // namespace

Pending::Pending(std::shared_ptr<fw::UpdaterTransport> transport_, std::shared_ptr<common::Clock> clock_)
    : transport(std::move(transport_)), clock(std::move(clock_)) {}

// `tab` and `window` are written as null when absent, so the record has the same four keys each
// time.
std::string updater_resume_write(const Resume& resume) {
  common::OrderedJson json{{"from", resume.from}, {"to", resume.to}, {"tab", nullptr}, {"window", nullptr}};
  if (resume.tab) json["tab"] = *resume.tab;
  if (resume.window) json["window"] = place_json(*resume.window);
  return common::json_write(json);
}

std::expected<Resume, std::string> updater_resume_read(std::string_view text) {
  auto json = common::json_parse_strict(text);
  if (!json) return std::unexpected(json.error());
  Resume resume;
  auto from = common::json_get_string(*json, "from");
  if (!from) return std::unexpected(from.error());
  auto to = common::json_get_string(*json, "to");
  if (!to) return std::unexpected(to.error());
  auto tab = common::json_get_optional_string(*json, "tab");
  if (!tab) return std::unexpected(tab.error());
  resume.from = std::move(*from);
  resume.to = std::move(*to);
  resume.tab = std::move(*tab);
  // A missing window and a null one both mean that no placement was saved. A window that is there
  // but malformed makes the whole record an error, not just the placement.
  if (auto window = json->find("window"); window != json->end() && !window->is_null()) {
    auto place = place_read(*window);
    if (!place) return std::unexpected(place.error());
    resume.window = *place;
  }
  return resume;
}

// Nothing when there is no roaming folder. The start-up step then answers an empty state, and the
// hand-off goes on without a record.
std::optional<fs::path> updater_resume_path(const fw::App& app) {
  auto roaming = app.roaming_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / updater_resume_file;
}

// Answers a state in each case; it stays empty unless the record tells of a completed update to
// the running version.
std::shared_ptr<UpdateResumeState> updater_start(const fw::App& app, const std::vector<std::string>& args,
                                                 std::string_view running_version) {
  auto state = std::make_shared<UpdateResumeState>();
  if (auto local = app.local_data_dir()) fw::updater_remove_stale(*local);
  auto path = updater_resume_path(app);
  if (!path) return state;
  common::remove_stale_temporaries(path->parent_path(), path->filename().string());
  std::optional<Resume> record;
  // A record that is missing, larger than the limit or malformed leaves `record` empty, and
  // start-up goes on without it.
  if (auto text = common::read_file_bounded(*path, resume_file_max)) {
    if (auto read = updater_resume_read(*text)) record = std::move(*read);
  }
  std::error_code ignored;
  // Deleted before its content is judged, so that a record speaks for one start only, even when it
  // is malformed. A failed removal does not hold up the start.
  fs::remove(*path, ignored);
  bool relaunched = false;
  // Begins at 1 because the first argument is the program itself.
  for (std::size_t i = 1; i < args.size(); ++i) relaunched = relaunched || args[i] == updater_relaunch_switch;
  if (!record) return state;

  // Take a record from 1.0 to 1.1. Running 1.1 means that the update is done, running 1.0 that it
  // did not finish, and running 1.2 that the record is about something else. A record with equal
  // versions fails this test and counts as unfinished if that version is running.
  if (record->to == running_version && record->from != record->to) {
    // A start without the relaunch switch still reports the update but leaves the saved placement
    // unused.
    const bool restore = relaunched && record->window;
    status_log_to(app, category,
                  fmt::format("updated from {} to {}{}", record->from, record->to,
                              restore ? "; the window goes back where it was" : ""));
    common::OrderedJson info{{"from", record->from}, {"tab", nullptr}, {"to", record->to}};
    if (record->tab) info["tab"] = *record->tab;
    state->info = std::move(info);
    if (restore) state->place = record->window;
  } else if (record->from == running_version) {
    status_log_to(app, category,
                  fmt::format("the update to {} did not finish: the installer stopped before it was done; {} keeps "
                              "running and asks again",
                              record->to, record->from));
  } else {
    status_log_to(app, category,
                  fmt::format("an update record from {} to {} is not about this version ({}); dropped", record->from,
                              record->to, running_version));
  }
  return state;
}

// An empty function brings back the default finish, as the hand-off tests the hook before it calls
// it.
void updater_set_finish(UpdaterFinish finish) {
  std::lock_guard lock(finish_mutex);
  finish_hook = std::move(finish);
}

// Takes the download out of its slot, writes the record, stages and starts the installer, then
// releases what the next program needs. Until the installer has started, an error leaves the
// download in its slot again.
std::expected<void, std::string> updater_install_now(const fw::App& app, bool relaunch,
                                                     std::optional<std::string> tab) {
  auto pending = pending_state(app);
  if (!pending) return std::unexpected(pending.error());
  std::optional<fw::UpdateRecord> update;
  {
    std::lock_guard lock((*pending)->update_mutex);
    update = (*pending)->update;
  }
  std::optional<Downloaded> downloaded;
  {
    std::lock_guard lock((*pending)->downloaded_mutex);
    // Taking the download out, not copying it, lets one hand-off at a time have it: a second one
    // meanwhile finds the slot empty and answers "not downloaded".
    downloaded = std::exchange((*pending)->downloaded, std::nullopt);
  }
  // The versions can differ when a check finds 1.2 while 1.1 is still downloading: 1.1 then fills
  // the slot after the check. It is put back, not installed.
  if (!update || !downloaded || downloaded->version != update->version) {
    put_back(**pending, std::move(downloaded));
    return std::unexpected(std::string("not downloaded"));
  }

  Resume resume{.from = app.context().version, .to = update->version, .tab = std::move(tab), .window = {}};
  // Only a relaunch puts the window back, so the quit path saves no placement.
  if (relaunch) resume.window = main_window_place(app);
  const auto path = updater_resume_path(app);
  // Written before the installer starts, since the program it brings up reads the record. A failed
  // write does not stop the update; the next start just has nothing to report or restore.
  if (path) (void)common::atomic_write(*path, updater_resume_write(resume));

  // Undoes the steps so far: removes the record, which would otherwise report an unfinished update
  // at the next start, and returns the download. It moves `downloaded` away, so the caller must
  // return right after it.
  auto failed = [&](std::string text) -> std::expected<void, std::string> {
    std::error_code ignored;
    if (path) fs::remove(*path, ignored);
    put_back(**pending, std::move(downloaded));
    return std::unexpected(std::move(text));
  };
  auto local = app.local_data_dir();
  if (!local) return failed(local.error());
  auto staged = fw::updater_stage(*local, *downloaded->bytes);
  if (!staged) return failed(staged.error());
  const auto& own = app.process_args();
  // Drops the program's own name: `{"plexa", "--x"}` becomes `{"--x"}`. The test for empty keeps
  // `begin() + 1` from going past the end.
  const std::vector<std::string> own_args(own.empty() ? own.begin() : own.begin() + 1, own.end());
  auto started = fw::updater_spawn(*staged, fw::updater_installer_args(relaunch, own_args));
  if (!started) return failed(started.error());

  // Comes only after the installer has started, so that a failed start leaves the running program
  // with its tray icon and single-instance socket.
  release_for_installer(app);
  UpdaterFinish finish;
  {
    std::lock_guard lock(finish_mutex);
    // Copied so that the call happens without the lock. The default finish never returns and would
    // hold it for good.
    finish = finish_hook;
  }
  (finish ? finish : updater_default_finish)(app);
  // Reached only when a replaced finish hook returns.
  return {};
}

void updater_install_at_quit(const fw::App& app) {
  auto pending = app.try_state<Pending>();
  if (!pending) return;
  std::optional<std::string> version;
  {
    // The version is read just for the log line. The lock must end before `updater_install_now`,
    // which locks the same non-recursive mutex.
    std::lock_guard lock(pending->downloaded_mutex);
    if (pending->downloaded) version = pending->downloaded->version;
  }
  if (!version) return;
  status_log_to(app, category, fmt::format("installing {} as Plexa quits; the next start is {}", *version, *version));
  if (auto installed = updater_install_now(app, false, std::nullopt); !installed) {
    status_log_app(app, fmt::format("quit: the waiting update did not start ({}); it installs at the next quiet moment",
                                    installed.error()));
  }
}

namespace {

// The updater's web access on the program's HTTPS client: the check with a
// 60-second limit on the whole, the download with 60-second connect and read
// limits and none on the whole.
class HttpsUpdaterTransport final : public fw::UpdaterTransport {
 public:
  // Passes on the status with the body and does not judge it; that is left to the caller.
  std::expected<FeedAnswer, std::string> get_feed(const std::string& url) override {
    auto client = make_client(true);
    if (!client) return std::unexpected(client.error());
    auto answer = (*client)->fetch_and_wait({.method = "GET", .url = url, .headers = {{"Accept", "application/json"}}});
    if (!answer) return std::unexpected(answer.error());
    return FeedAnswer{answer->head.status, std::move(answer->body)};
  }

  // Blocks until the transfer has a result. A status outside 200 to 299 is returned as a value
  // without its body being read; the error side is for a transfer that failed.
  std::expected<long, std::string> download(const std::string& url, const DownloadHooks& hooks) override {
    auto client = make_client(false);
    if (!client) return std::unexpected(client.error());
    struct Shared {
      std::mutex mutex;
      std::condition_variable changed;
      std::optional<std::expected<long, std::string>> result;
      common::HttpsExchange exchange;
      long status = 0;
    };
    auto shared = std::make_shared<Shared>();
    auto finish = [shared](std::expected<long, std::string> result) {
      std::lock_guard lock(shared->mutex);
      // The first result stays, so a late callback cannot replace what the waiting thread is about
      // to take.
      if (!shared->result) shared->result = std::move(result);
      shared->changed.notify_all();
    };
    common::HttpsCancel cancel = (*client)->start(
        {.method = "GET", .url = url, .headers = {{"Accept", "application/octet-stream"}}},
        [shared, finish, &hooks](std::expected<common::HttpsAnswer, std::string> answer) {
          if (!answer) return finish(std::unexpected(answer.error()));
          const long status = answer->head.status;
          std::optional<std::string> length;
          if (auto header = answer->head.header("content-length")) length = std::string(*header);
          // Called before the status is tested, so the hook also sees the head of a refused
          // request such as a 404.
          hooks.on_head(status, length);
          if (status < 200 || status > 299) return finish(status);
          std::lock_guard lock(shared->mutex);
          // Kept in `shared` because `answer` ends with this handler, while the body is still to
          // be read.
          shared->exchange = std::move(answer->exchange);
          shared->exchange.read_chunks(
              [&hooks](std::string_view chunk) { return hooks.on_chunk(common::ByteView(chunk)); },
              [finish, status](std::expected<void, std::string> done) {
                if (!done) return finish(std::unexpected(done.error()));
                finish(status);
              });
        });
    std::unique_lock lock(shared->mutex);
    // A result wakes the wait at once. The 100 ms limit is there for stopping: a stop is noticed
    // even while no chunk arrives.
    while (!shared->changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return shared->result.has_value(); })) {
      if (hooks.stopped && hooks.stopped()) {
        // `finish` needs this mutex, so a cancel that leads to it must not run under the lock. The
        // loop then goes on until a result is there.
        lock.unlock();
        cancel.cancel();
        lock.lock();
      }
    }
    auto result = std::move(*shared->result);
    // The handlers hold `hooks` by reference: nothing may run after return.
    shared->exchange = common::HttpsExchange();
    return result;
  }

 private:
  static std::expected<std::shared_ptr<common::HttpsClient>, std::string> make_client(bool check) {
    common::HttpsClientSettings settings;
    settings.user_agent = "Plexa-desktop";
    settings.connect_timeout = std::chrono::seconds(fw::updater_connect_timeout_seconds);
    settings.read_timeout = std::chrono::seconds(fw::updater_read_timeout_seconds);
    settings.total_timeout = check ? std::chrono::seconds(fw::updater_check_timeout_seconds) : std::chrono::seconds(0);
    settings.redirects = common::RedirectPolicy::any_https;
    // The feed may have up to 1 MiB (1,048,576 bytes). The download's cap is one byte above the
    // permitted maximum, so a body of exactly that maximum stays below it.
    settings.body_cap = check ? 1024 * 1024 : fw::updater_download_max_bytes + 1;
    return web_client(std::move(settings));
  }
};

}  // namespace

std::shared_ptr<fw::UpdaterTransport> updater_transport() { return std::make_shared<HttpsUpdaterTransport>(); }

}  // namespace plexa

namespace plexa::commands {

// The request runs with no lock held, so a slow feed does not block the other commands. A failed
// check leaves the earlier findings in place.
CommandResult cmd_update_check(const CommandCall& call, const UpdateCheckArgs&) {
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  auto pending = pending_state(call.app);
  if (!pending) return std::unexpected(pending.error());
  auto current = common::SemVer::parse(call.app.context().version);
  if (!current) return std::unexpected(current.error());
  auto found = fw::updater_check(*(*pending)->transport, updater_settings(call.app).endpoint, *current);
  if (!found) return std::unexpected(found.error());
  // Clearing `update` also blocks an install: a finished download may stay in its slot, but the
  // hand-off needs both.
  if (!*found) {
    std::lock_guard lock((*pending)->update_mutex);
    (*pending)->update.reset();
    return common::OrderedJson{{"available", false}, {"version", nullptr}};
  }
  // Copied first, because the record is moved into its slot before the answer is built.
  const std::string version = (*found)->version;
  {
    std::lock_guard lock((*pending)->downloaded_mutex);
    // With 1.1 downloaded and 1.2 found, the old bytes are dropped. For an equal version they
    // stay, and `cmd_update_download` can answer without a transfer.
    if ((*pending)->downloaded && (*pending)->downloaded->version != version) (*pending)->downloaded.reset();
  }
  {
    std::lock_guard lock((*pending)->update_mutex);
    (*pending)->update = std::move(**found);
  }
  return common::OrderedJson{{"available", true}, {"version", version}};
}

// Returns only when the download is finished, failed or stopped, and answers the version. A new
// call stops the one before it, whose caller then gets "paused".
CommandResult cmd_update_download(const CommandCall& call, const UpdateDownloadArgs&) {
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  auto found = pending_state(call.app);
  if (!found) return std::unexpected(found.error());
  std::shared_ptr<Pending> pending = *found;
  std::optional<fw::UpdateRecord> record;
  {
    std::lock_guard lock(pending->update_mutex);
    record = pending->update;
  }
  if (!record) return std::unexpected(std::string("nothing to download"));
  {
    std::lock_guard lock(pending->downloaded_mutex);
    if (pending->downloaded && pending->downloaded->version == record->version) {
      return common::Json(record->version);
    }
  }
  auto channel = std::make_shared<DownloadChannel>();
  auto task = std::make_shared<UpdateTask>([channel] { channel->finish(std::nullopt); });
  // The task takes the slot before its download starts: once it runs, a
  // newer call finds it there to stop, and never the other way round.
  std::shared_ptr<UpdateTask> older;
  {
    std::lock_guard lock(pending->task_mutex);
    older = std::exchange(pending->task, task);
  }
  // Called after the lock is released, because the woken older call locks `task_mutex` itself to
  // look at the slot.
  if (older) older->stop();
  // The closure owns what it uses: after a stop this call returns while the transfer may still be
  // winding down.
  call.app.spawn_task([app = call.app, pending, record = *record, pubkey = updater_settings(call.app).pubkey, task,
                       channel] { download_task(app, pending, record, pubkey, task, channel); });

  auto result = channel->wait();
  {
    // Only this call's own task leaves the slot: a newer download stays
    // stoppable by `update_pause`.
    std::lock_guard lock(pending->task_mutex);
    if (pending->task == task) pending->task.reset();
  }
  // Two layers are unpacked here: an empty outer value means stopped, and an inner error is the
  // text of a failed download.
  if (!result) return std::unexpected(std::string("paused"));
  if (!*result) return std::unexpected(result->error());
  {
    std::lock_guard lock(pending->downloaded_mutex);
    // The version comes from this call's own copy, since a check may have replaced `update` during
    // the transfer.
    pending->downloaded = Downloaded{record->version, **result};
  }
  return common::Json(record->version);
}

CommandResult cmd_update_pause(const CommandCall& call, const UpdatePauseArgs&) {
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  auto pending = pending_state(call.app);
  if (!pending) return std::unexpected(pending.error());
  std::shared_ptr<UpdateTask> task;
  {
    std::lock_guard lock((*pending)->task_mutex);
    // Taking the task out makes a second pause answer false, as does a pause with no download
    // running.
    task = std::exchange((*pending)->task, nullptr);
  }
  if (task) task->stop();
  return common::Json(task != nullptr);
}

CommandResult cmd_update_install(const CommandCall& call, const UpdateInstallArgs& args) {
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  // With the default finish a successful hand-off does not come back, so the null answer is sent
  // only when a replaced hook returns.
  if (auto installed = updater_install_now(call.app, true, args.tab); !installed) {
    return std::unexpected(installed.error());
  }
  return common::Json(nullptr);
}

CommandResult cmd_update_resumed(const CommandCall& call, const UpdateResumedArgs&) {
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  auto state = call.app.try_state<UpdateResumeState>();
  if (!state) return common::Json(nullptr);
  std::lock_guard lock(state->info_mutex);
  // Emptying the slot under the lock gives the info to one caller; later calls get null. The saved
  // placement is not touched here.
  auto info = std::exchange(state->info, std::nullopt);
  if (!info) return common::Json(nullptr);
  return std::move(*info);
}

}  // namespace plexa::commands
