// The in-process backend: a queue for the main thread and windows that
// record what is done to them.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "framework/backend.hpp"
#include "framework/internal/child_webview.hpp"
#include "framework/headless.hpp"

namespace plexa::fw::headless {

class HeadlessWindow final : public WindowImpl {
 public:
  HeadlessWindow(const WindowSettings& settings, std::weak_ptr<AppCore> core, BackendHost& host);

  // The user moves the focus to or from the window.
  void user_focus(bool focused) { set_focused(focused); }
  // A top-frame navigation: the hook decides, then the page loads.
  void load(const std::string& absolute_url);

  // What was done to the window, the events delivered so far read into
  // documents.
  WindowState state() const;
  std::size_t event_count() const { return delivered_.size(); }

  void show() override;
  void hide() override;
  void minimize() override;
  void unminimize() override;
  void maximize() override;
  void unmaximize() override;
  void set_focus() override;
  void destroy() override;
  void set_position(LogicalPosition position) override;
  void set_size(LogicalSize size) override;
  void set_always_on_top(bool on) override;
  void set_title(const std::string& title) override;
  void start_dragging() override {}
  void start_resize_dragging(ResizeDirection direction) override { state_.resize_drags.push_back(direction); }
  void cancel_mode() override { ++state_.cancel_modes; }
  void set_icons(const std::vector<std::string>& png_images) override { state_.icons = png_images; }
  bool is_visible() override { return state_.visible; }
  bool is_minimized() override { return state_.minimized; }
  bool is_maximized() override { return state_.maximized; }
  bool is_fullscreen() override { return state_.fullscreen; }
  bool is_focused() override { return state_.focused; }
  PhysicalPosition outer_position() override { return state_.position; }
  PhysicalSize inner_size() override { return state_.size; }
  double scale_factor() override { return 1.0; }
  std::uint64_t native_handle() override { return handle_; }
  std::string url() override { return state_.url; }
  void eval(const std::string& script) override { state_.evals.push_back(script); }
  void reload() override {
    ++state_.reloads;
    load(state_.url);
  }
  void navigate(const std::string& absolute_url) override { load(absolute_url); }
  void deliver_events(std::span<const PageEvent> events, std::function<void()> taken) override;
  void web_process_id(WebProcessIdCallback done) override;
  void set_web_process_id(std::optional<std::uint32_t> pid) { state_.web_process_id = pid; }
  void set_confirms_events(bool confirms) { confirms_events_ = confirms; }
  void set_click_through(bool on) override { state_.click_through = on; }
  void set_zoom(double zoom) override {
    state_.zoom = zoom;
    state_.zooms.push_back(zoom);
  }
  PhysicalRect webview_bounds() override {
    return state_.webview_bounds.value_or(PhysicalRect{0, 0, state_.size.width, state_.size.height});
  }
  void set_webview_bounds(PhysicalRect bounds) override { state_.webview_bounds = bounds; }
  void set_physical_bounds(PhysicalRect bounds) override {
    state_.physical_bounds = bounds;
    state_.position = {bounds.x, bounds.y};
    state_.size = {bounds.width, bounds.height};
  }
  void raise() override { ++state_.raises; }

 private:
  void set_focused(bool focused);
  // An event as it was delivered: its payload is read only when the state
  // is asked for, so a long run of events costs a copy each.
  struct DeliveredEvent {
    std::int64_t listener_id = 0;
    std::string event;
    std::string payload_json;
  };

  BackendHost& host_;
  WindowState state_;  // without the events, which are in delivered_
  std::vector<DeliveredEvent> delivered_;
  // A page that hangs takes its events but never says so.
  bool confirms_events_ = true;
  std::uint64_t handle_;
};

class HeadlessBackend final : public Backend, public ChildWebviewFactory {
 public:
  // framework/headless/child_webview.cpp
  std::expected<std::shared_ptr<ChildWebviewImpl>, std::string> create_child_webview(
      const ChildWebviewSettings& settings, const std::shared_ptr<WindowImpl>& parent,
      std::weak_ptr<AppCore> core) override;

  explicit HeadlessBackend(std::optional<UserFolders> folders = std::nullopt);
  std::optional<UserFolders> user_folders() const override { return folders_; }

  std::expected<void, std::string> attach(BackendHost& host, const std::vector<std::string>& custom_schemes) override;
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  bool post_to_main(std::function<void()> fn) override;
  void run_loop(std::function<void()> on_started) override;
  void quit_loop() override;
  // The signals of a test program stay its own: the backend hears none.
  void watch_end_signals(std::function<void(std::string_view signal)>) override {}
  void end_process(int code) override;
  std::expected<std::shared_ptr<WindowImpl>, std::string> create_window(const WindowSettings& settings,
                                                                        std::weak_ptr<AppCore> core) override;
  std::expected<std::vector<Monitor>, std::string> monitors() override;
  void set_monitors(std::optional<std::vector<Monitor>> monitors);

  // Runs what is queued now; false when nothing was.
  bool pump();
  BackendHost& host() { return *host_; }
  const std::vector<std::string>& custom_schemes() const { return custom_schemes_; }
  std::optional<int> ended_with() const;

 private:
  std::thread::id main_thread_;
  std::optional<UserFolders> folders_;
  BackendHost* host_ = nullptr;
  std::vector<std::string> custom_schemes_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  std::optional<int> ended_with_;
  std::optional<std::vector<Monitor>> monitors_ = std::vector<Monitor>{};
};

}  // namespace plexa::fw::headless
