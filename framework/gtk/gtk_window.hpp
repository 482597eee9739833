// A GtkWindow holding one WebKitWebView.
#pragma once

#include "gtk_backend.hpp"

namespace plexa::fw::gtk {

// Holds one top-level window and its web view as an object shared through `std::shared_ptr`,
// driven from two sides. Calls arrive through the WindowImpl overrides, while GTK and WebKit
// report back through static handlers that get the object as an untyped pointer. Two of the state
// queries answer straight from fields kept here. GtkBackend::create_child_webview casts a parent
// to this class and places the child's socket in its overlay.
class GtkWindowImpl final : public WindowImpl {
 public:
  // Failure comes back as text in the result, which the constructor below has no way to return.
  static std::expected<std::shared_ptr<GtkWindowImpl>, std::string> create(GtkBackend& backend,
                                                                            const WindowSettings& settings,
                                                                            std::weak_ptr<AppCore> core);
  GtkWindowImpl(GtkBackend& backend, const WindowSettings& settings, std::weak_ptr<AppCore> core);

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
  void start_dragging() override;
  void start_resize_dragging(ResizeDirection direction) override;
  void cancel_mode() override;
  void set_icons(const std::vector<std::string>& png_images) override;
  bool is_visible() override;
  // Answers from the stored flag without asking GTK, so it is only as fresh as the last write to
  // `minimized_`.
  bool is_minimized() override { return minimized_; }
  bool is_maximized() override;
  bool is_fullscreen() override { return fullscreen_; }
  bool is_focused() override;
  PhysicalPosition outer_position() override;
  // Physical pixels, while set_size takes logical ones: at scale 2, 800 here are 400 there, so a
  // size read must be divided by the scale before it is set again.
  PhysicalSize inner_size() override;
  double scale_factor() override;
  std::uint64_t native_handle() override;
  std::string url() override;
  void eval(const std::string& script) override;
  void reload() override;
  void navigate(const std::string& absolute_url) override;
  void web_process_id(WebProcessIdCallback done) override;
  // The span owns nothing: events needed after the call returns have to be copied first.
  void deliver_events(std::span<const PageEvent> events, std::function<void()> taken) override;
  void set_click_through(bool on) override;
  void set_zoom(double zoom) override;
  PhysicalRect webview_bounds() override;
  void set_webview_bounds(PhysicalRect bounds) override;
  void set_physical_bounds(PhysicalRect bounds) override;
  void raise() override;

  // The overlay over the page, where child webviews go.
  GtkOverlay* overlay() { return GTK_OVERLAY(overlay_); }

 private:
  void build(const WindowSettings& settings);
  void connect_signals();
  PhysicalSize physical(int width, int height);

  // For this signal TRUE keeps the window, while FALSE lets GTK go on to destroy it.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void on_visibility(GtkWidget* widget, gpointer self);
  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_responsive_changed(GObject*, GParamSpec*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer self);
  // TRUE tells WebKit the decision is handled here; FALSE leaves it to WebKit's default.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);

  // Held by reference, so the backend has to outlive the window.
  GtkBackend& backend_;
  std::function<void(const PageLoad&)> on_page_load_;
  // An empty `std::function` throws when called, so test it first.
  std::function<bool(const std::string&)> on_navigation_;
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool minimized_ = false;
  bool fullscreen_ = false;
  PhysicalPosition position_;
  PhysicalSize size_;
};

}  // namespace plexa::fw::gtk
