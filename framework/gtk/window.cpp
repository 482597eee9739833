/*
 * Builds a GTK window with a WebKit view in it, turns GTK and WebKit signals into the program's
 * window events, and hands batches of events to the page. A window is made in two steps, first the
 * object and then its widgets, because the widgets' callbacks need an object that a shared pointer
 * already owns. The signal handlers hold the object as a plain pointer, so they are disconnected
 * when the window is destroyed, before the host is told. GTK counts in logical pixels; positions
 * and sizes are multiplied by the scale factor before they are reported. The setters take logical
 * values and pass them on unscaled.
 */
#include <gdk/gdkx.h>

#include "gtk_window.hpp"
#include "web_extension/messages.h"

namespace plexa::fw::gtk {
namespace {

// GDK wants channels from 0 to 1, so 51 becomes 0.2. Dividing by the integer 255 instead would
// turn every channel below 255 into 0.
GdkRGBA to_rgba(const Color& color) {
  return GdkRGBA{color.r / 255.0, color.g / 255.0, color.b / 255.0, color.a / 255.0};
}

// The pixels must be exactly four bytes each with no padding between rows: a 32 x 32 icon has 4096
// bytes. Anything else is dropped and the window keeps the icon it had.
void set_icon(GtkWindow* window, const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return;
  }
  // g_bytes_new copies the pixels, so the icon may go away after the call. The pixbuf keeps its
  // own reference to the bytes and the window its own to the pixbuf, which is why both are
  // released below.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(bytes);
}

// The window's own background, under the webview (and what shows before
// the page paints).
void set_window_background(GtkWidget* window, const Color& color) {
  GtkCssProvider* provider = gtk_css_provider_new();
  const std::string css = "window { background-color: rgba(" + std::to_string(color.r) + "," +
                          std::to_string(color.g) + "," + std::to_string(color.b) + "," +
                          std::to_string(color.a / 255.0) + "); }";
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  // Added to this widget's own style context, not to the screen, so the rule reaches no other
  // window.
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// Returns a pixbuf that the caller must release, or null when the data does not decode as PNG.
GdkPixbuf* pixbuf_from_png(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf it returns. Without a reference of our own, releasing the loader
    // below would free it.
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    // A loader has to be closed before its last reference goes, also after a failed write. Closing
    // one that is already closed does nothing.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// The key is named as GDK names the symbol, with Shift already applied: "a" or "A", "Return",
// "Escape". A symbol without a name gives an empty string.
KeyEvent key_event(const GdkEventKey& event) {
  const char* name = gdk_keyval_name(event.keyval);
  KeyEvent key;
  // Whatever is not a release counts as a press, so a key held down arrives as repeated presses.
  key.phase = event.type == GDK_KEY_RELEASE ? KeyEvent::Phase::released : KeyEvent::Phase::pressed;
  key.key = name ? name : "";
  key.shift = (event.state & GDK_SHIFT_MASK) != 0;
  key.control = (event.state & GDK_CONTROL_MASK) != 0;
  key.alt = (event.state & GDK_MOD1_MASK) != 0;
  // The Super key may be reported as its own modifier, as Mod4, or as both, depending on the
  // keyboard map.
  key.super = (event.state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0;
  return key;
}

// The script runs at document start, before the page's own scripts, and not in subframes. The two
// nulls are the lists of allowed and blocked addresses: without them it runs on every page the
// view loads. The manager keeps its own reference to the script.
void add_top_frame_script(WebKitUserContentManager* content, const std::string& source) {
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// The pointer is the `this` that connect_signals registered. It owns nothing; it stays usable
// because on_destroy disconnects these handlers.
GtkWindowImpl* self_of(gpointer data) { return static_cast<GtkWindowImpl*>(data); }

// Between the payload texts of a page's event batch.
constexpr char kPayloadSeparator = '\x1e';

// Appends `text` as a JSON string: quotes, backslashes and control
// characters escaped, everything else as it is.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the run not yet copied. Runs that need no escaping are appended whole: for a"b the
  // quote at index 1 flushes a, writes \" and sets this to 2, and the append after the loop adds
  // b.
  std::size_t plain = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Where char is signed, the bytes of a UTF-8 sequence are negative and would pass for control
    // characters below 0x20.
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, at - plain));
    if (c < 0x20) {
      out.append("\\u00").push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    } else {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
    plain = at + 1;
  }
  out.append(text.substr(plain));
  out.push_back('"');
}

}  // namespace

// build runs after make_shared, not in the constructor, because it calls weak_from_this, which is
// empty until a shared pointer owns the object.
std::expected<std::shared_ptr<GtkWindowImpl>, std::string> GtkWindowImpl::create(GtkBackend& backend,
                                                                                  const WindowSettings& settings,
                                                                                  std::weak_ptr<AppCore> core) {
  auto window = std::make_shared<GtkWindowImpl>(backend, settings, std::move(core));
  window->build(settings);
  return window;
}

// Creates no widget: window_ and view_ are set in build.
GtkWindowImpl::GtkWindowImpl(GtkBackend& backend, const WindowSettings& settings, std::weak_ptr<AppCore> core)
    : WindowImpl(settings.label, settings.browser_args, std::move(core)),
      backend_(backend),
      on_page_load_(settings.on_page_load),
      on_navigation_(settings.on_navigation) {}

// The order matters: the visual is chosen before the window is realized, the scripts are in the
// content manager before the view is made, and the signals are connected before the window is
// shown and the page loads, so that their first events are not missed.
void GtkWindowImpl::build(const WindowSettings& settings) {
  // A window that is never focused is an override-redirect popup: the
  // window manager neither activates, moves nor lists it.
  window_ = gtk_window_new(settings.focusable ? GTK_WINDOW_TOPLEVEL : GTK_WINDOW_POPUP);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_accept_focus(window, settings.focusable);
  gtk_window_set_title(window, settings.title.c_str());
  gtk_window_set_decorated(window, settings.decorations);
  // GTK holds a window that is not resizable at its content's natural size
  // (a webview's is 200 x 200) and ignores every resize. No window manager
  // sizes a popup, so only the program's own sizing would be refused.
  gtk_window_set_resizable(window, settings.resizable || !settings.focusable);
  gtk_window_set_keep_above(window, settings.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, settings.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, settings.skip_taskbar);
  gtk_window_set_focus_on_map(window, settings.focused);
  // Transparency takes a visual with an alpha channel, and GTK must be kept from painting the
  // theme's background. Where the screen offers no such visual, the window keeps its default one.
  if (settings.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      gtk_widget_set_visual(window_, visual);
    }
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  if (settings.inner_size) {
    gtk_window_set_default_size(window, static_cast<int>(settings.inner_size->width),
                                static_cast<int>(settings.inner_size->height));
    // A popup takes no default size: it is sized directly.
    if (!settings.focusable) {
      gtk_window_resize(window, static_cast<int>(settings.inner_size->width),
                        static_cast<int>(settings.inner_size->height));
    }
  }
  // Without a geometry widget the hints apply to the window itself.
  if (settings.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(settings.min_inner_size->width);
    hints.min_height = static_cast<int>(settings.min_inner_size->height);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // Centering wins when a position is given too.
  if (settings.center) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  } else if (settings.position) {
    gtk_window_move(window, static_cast<int>(settings.position->x), static_cast<int>(settings.position->y));
  }
  if (settings.icon) set_icon(window, *settings.icon);
  if (settings.background_color && !settings.transparent) set_window_background(window_, *settings.background_color);
  if (settings.maximized) gtk_window_maximize(window);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Scripts run in the order they are added, so the initialization script finds the page script
  // already run.
  add_top_frame_script(content, page_script(backend_.host().context()));
  if (!settings.initialization_script.empty()) add_top_frame_script(content, settings.initialization_script);
  // Both properties can only be set while the view is constructed. The view starts with a floating
  // reference, which the overlay takes over when the view is added to it.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend_.web_context(),
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  // Held weakly because the callback is stored on the view: a strong pointer there would keep this
  // object alive for as long as the view lives.
  watch_web_process(view_, [weak = weak_from_this()](std::uint32_t pid) {
    if (auto self = weak.lock()) self->dispatch_web_process(WebProcessStarted{pid});
  });
  set_webview_label(view_, label());
  if (settings.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  } else if (settings.background_color) {
    const GdkRGBA color = to_rgba(*settings.background_color);
    webkit_web_view_set_background_color(view_, &color);
  }
  // The page fills an overlay, over which child webviews are placed.
  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(window_), overlay_);
  gtk_widget_show(overlay_);
  connect_signals();
  // Realizing creates the window's GDK window without showing it, so native_handle can answer for
  // a window that starts hidden.
  gtk_widget_realize(window_);
  // Showing the window does not show its children, so the view is made visible on its own, even
  // when the window stays hidden for now.
  gtk_widget_show(GTK_WIDGET(view_));
  if (settings.visible) gtk_widget_show(window_);
  webkit_web_view_load_uri(view_, resolve_window_url(settings.url).c_str());
}

void GtkWindowImpl::connect_signals() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  // on_visibility reads the widget's visible flag, so it has to run after GTK's own handler has
  // changed it.
  g_signal_connect_after(window_, "show", G_CALLBACK(on_visibility), this);
  g_signal_connect_after(window_, "hide", G_CALLBACK(on_visibility), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);
  g_signal_connect(window_, "key-release-event", G_CALLBACK(on_key), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  // watch_web_process connected to this signal earlier, so by the time the window's handler runs
  // the record has forgotten the process, and web_process_id answers with an error.
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  // The handler that watch_web_process connected sees these messages first and returns FALSE for
  // names other than its own, which lets them through to this one. The data here is the backend,
  // not the window, so the disconnecting in on_destroy does not match this handler.
  g_signal_connect(view_, "user-message-received", G_CALLBACK(on_page_message), &backend_);
  refuse_desktop_requests(view_, PageOwner::app);
}

// 800 x 600 at scale 2 gives 1600 x 1200. Negative values are raised to 0 before the cast, which
// would otherwise wrap them to huge unsigned numbers.
PhysicalSize GtkWindowImpl::physical(int width, int height) {
  const int scale = gtk_widget_get_scale_factor(window_);
  return {static_cast<std::uint32_t>(std::max(0, width * scale)), static_cast<std::uint32_t>(std::max(0, height * scale))};
}

// TRUE stops GTK from closing the window. FALSE lets its default handler destroy it, which leads
// to on_destroy.
gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  gboolean keep = FALSE;
  guarded([&] { keep = self_of(data)->close_prevented() ? TRUE : FALSE; });
  return keep;
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer data) {
  guarded([&] {
    // The registry may hold the last reference: keep this object alive
    // until the handler is done with it.
    auto self = self_of(data)->shared_from_this();
    auto* impl = self_of(data);
    // Disconnecting comes first, while both pointers are still set. The object is then marked
    // destroyed before the host hears of it, so whatever the host does in window_destroyed meets a
    // window that already counts as gone.
    g_signal_handlers_disconnect_by_data(impl->view_, impl);
    g_signal_handlers_disconnect_by_data(impl->window_, impl);
    impl->window_ = nullptr;
    impl->view_ = nullptr;
    impl->mark_destroyed();
    impl->backend_.host().window_destroyed(impl->label());
  });
}

// GTK sends this for moves and resizes alike, so the values are compared with the last ones
// reported and only what changed is dispatched.
gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  guarded([&] {
    auto* self = self_of(data);
    const int scale = gtk_widget_get_scale_factor(self->window_);
    const PhysicalPosition position{event->x * scale, event->y * scale};
    const PhysicalSize size = self->physical(event->width, event->height);
    if (position.x != self->position_.x || position.y != self->position_.y) {
      self->position_ = position;
      self->dispatch(window_event::Moved{position});
    }
    // While the window is minimized its size is left alone: on_window_state reports 0 x 0 then,
    // and size_ keeps the last size reported from here.
    if ((size.width != self->size_.width || size.height != self->size_.height) && !self->minimized_) {
      self->size_ = size;
      self->dispatch(window_event::Resized{size});
    }
  });
  // Returning TRUE would keep GTK's own handler from running, and that handler lays the content
  // out again after a resize.
  return FALSE;
}

gboolean GtkWindowImpl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  guarded([&] {
    auto* self = self_of(data);
    if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
      self->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    }
    // The signal also comes for maximizing, focus and other states. Without this test each of
    // those would send a Resized event.
    if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) == 0) return;
    self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    self->note_minimized(self->minimized_);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(self->window_), &width, &height);
    // Minimizing reports 0 x 0 and restoring reports the real size. size_ is not touched, so a
    // configure event that follows with the same size as before sends nothing more.
    self->dispatch(window_event::Resized{self->minimized_ ? PhysicalSize{0, 0} : self->physical(width, height)});
  });
  return FALSE;
}

void GtkWindowImpl::on_visibility(GtkWidget* widget, gpointer data) {
  guarded([&] { self_of(data)->note_visible(gtk_widget_get_visible(widget)); });
}

// Runs before the window's own key handling (the signal's class handler):
// a key that a filter keeps from it goes to the focused webview directly.
gboolean GtkWindowImpl::on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  gboolean handled = FALSE;
  guarded([&] {
    auto* self = self_of(data);
    if (!self->key_for_page_only(key_event(*event))) return;
    // Offers the key to the focused widget and then its parents, skipping the window's
    // accelerators and mnemonics. TRUE must then be returned, or GTK's default handling would
    // deliver the same key a second time.
    gtk_window_propagate_key_event(GTK_WINDOW(self->window_), event);
    handled = TRUE;
  });
  return handled;
}

gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  guarded([&] { self_of(data)->dispatch(window_event::Focused{true}); });
  // GTK's own handler must still run: it keeps the active state that is_focused reads.
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  guarded([&] { self_of(data)->dispatch(window_event::Focused{false}); });
  return FALSE;
}

// The logical size may stay the same while the physical one changes: 800 x 600 going from scale 1
// to 2 is reported as 1600 x 1200 along with the new factor.
void GtkWindowImpl::on_scale(GObject*, GParamSpec*, gpointer data) {
  guarded([&] {
    auto* self = self_of(data);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(self->window_), &width, &height);
    self->dispatch(window_event::ScaleFactorChanged{static_cast<double>(gtk_widget_get_scale_factor(self->window_)),
                                                    self->physical(width, height)});
  });
}

void GtkWindowImpl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                              gpointer data) {
  guarded([&] {
    WebProcessTerminated event;
    switch (reason) {
      case WEBKIT_WEB_PROCESS_CRASHED: event.reason = WebProcessTerminated::Reason::crashed; break;
      case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        event.reason = WebProcessTerminated::Reason::exceeded_memory_limit;
        break;
      case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: event.reason = WebProcessTerminated::Reason::terminated_by_api; break;
    }
    self_of(data)->dispatch_web_process(event);
  });
}

// The notification carries no value, so the property is read here. It comes both when the process
// stops responding and when it recovers.
void GtkWindowImpl::on_responsive_changed(GObject*, GParamSpec*, gpointer data) {
  guarded([&] {
    auto* self = self_of(data);
    self->dispatch_web_process(
        WebProcessResponsiveness{webkit_web_view_get_is_web_process_responsive(self->view_) != FALSE});
  });
}

void GtkWindowImpl::on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
  guarded([&] {
    auto* self = self_of(data);
    const char* uri = webkit_web_view_get_uri(view);
    const std::string url = uri ? uri : "";
    // The host is told of every commit, so this stays ahead of the return for windows without a
    // page-load callback.
    if (load_event == WEBKIT_LOAD_COMMITTED) self->backend_.host().page_committed(self->label());
    if (!self->on_page_load_) return;
    if (load_event == WEBKIT_LOAD_STARTED) self->on_page_load_({PageLoad::Phase::started, url});
    if (load_event == WEBKIT_LOAD_FINISHED) self->on_page_load_({PageLoad::Phase::finished, url});
  });
}

// FALSE leaves the decision to WebKit, which is the answer for new windows, responses and windows
// without a navigation callback.
gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  bool allowed = true;
  guarded([&] {
    auto* self = self_of(data);
    if (!self->on_navigation_) return;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    allowed = self->on_navigation_(uri ? uri : "");
  });
  if (allowed) return FALSE;
  // Ignoring the decision cancels the navigation. TRUE tells WebKit that it has been decided, so
  // the default does not run as well.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// These calls need a window that still exists, since on_destroy sets window_ to null. They report
// nothing themselves: the resulting changes come back through the signal handlers.
void GtkWindowImpl::show() { gtk_widget_show(window_); }
void GtkWindowImpl::hide() { gtk_widget_hide(window_); }
void GtkWindowImpl::minimize() { gtk_window_iconify(GTK_WINDOW(window_)); }
void GtkWindowImpl::unminimize() { gtk_window_deiconify(GTK_WINDOW(window_)); }
void GtkWindowImpl::maximize() { gtk_window_maximize(GTK_WINDOW(window_)); }
void GtkWindowImpl::unmaximize() { gtk_window_unmaximize(GTK_WINDOW(window_)); }
// Presenting also shows a hidden window and restores a minimized one.
void GtkWindowImpl::set_focus() { gtk_window_present(GTK_WINDOW(window_)); }
// Does not go through delete-event, so close_prevented is not asked. on_destroy runs before this
// call returns and may lead the registry to drop its reference.
void GtkWindowImpl::destroy() { gtk_widget_destroy(window_); }

void GtkWindowImpl::set_position(LogicalPosition position) {
  gtk_window_move(GTK_WINDOW(window_), static_cast<int>(position.x), static_cast<int>(position.y));
}

// GTK accepts no size below 1, and the cast cuts fractions off: a width of 0.4 becomes 0 and is
// raised to 1.
void GtkWindowImpl::set_size(LogicalSize size) {
  gtk_window_resize(GTK_WINDOW(window_), std::max(1, static_cast<int>(size.width)),
                    std::max(1, static_cast<int>(size.height)));
}

void GtkWindowImpl::set_always_on_top(bool on) { gtk_window_set_keep_above(GTK_WINDOW(window_), on); }
void GtkWindowImpl::set_title(const std::string& title) { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }

// The window manager wants the button and the pointer's place on the screen. No press event is at
// hand, so button 1 is assumed and the current position is asked for.
void GtkWindowImpl::start_dragging() {
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(window_)));
  if (!pointer) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
}

void GtkWindowImpl::start_resize_dragging(ResizeDirection direction) {
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(window_)));
  if (!pointer) return;
  static constexpr std::pair<ResizeDirection, GdkWindowEdge> edges[] = {
      {ResizeDirection::east, GDK_WINDOW_EDGE_EAST},
      {ResizeDirection::north, GDK_WINDOW_EDGE_NORTH},
      {ResizeDirection::north_east, GDK_WINDOW_EDGE_NORTH_EAST},
      {ResizeDirection::north_west, GDK_WINDOW_EDGE_NORTH_WEST},
      {ResizeDirection::south, GDK_WINDOW_EDGE_SOUTH},
      {ResizeDirection::south_east, GDK_WINDOW_EDGE_SOUTH_EAST},
      {ResizeDirection::south_west, GDK_WINDOW_EDGE_SOUTH_WEST},
      {ResizeDirection::west, GDK_WINDOW_EDGE_WEST},
  };
  // A direction added to ResizeDirection needs a row in the table, because the result is used as
  // found.
  const auto* edge = std::ranges::find(edges, direction, &std::pair<ResizeDirection, GdkWindowEdge>::first);
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_resize_drag(GTK_WINDOW(window_), edge->second, 1, x, y, GDK_CURRENT_TIME);
}

void GtkWindowImpl::cancel_mode() {
  // The program's open menus (popups of its own) close, then whatever grab
  // is left on the seat ends.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    GtkWidget* toplevel = GTK_WIDGET(item->data);
    // A window of this program that is not focusable is a popup too and passes this test; the
    // check for a menu child below leaves it open.
    if (!gtk_widget_get_visible(toplevel) || gtk_window_get_window_type(GTK_WINDOW(toplevel)) != GTK_WINDOW_POPUP) {
      continue;
    }
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(toplevel));
    if (child && GTK_IS_MENU(child)) gtk_menu_popdown(GTK_MENU(child));
  }
  // The list belongs to the caller but the windows in it do not, so only the list is freed.
  g_list_free(toplevels);
  // Two kinds of grab end here: GTK's, which sends the program's input to one widget, and the
  // seat's, which takes the input from the whole display.
  if (GtkWidget* grabbing = gtk_grab_get_current()) gtk_grab_remove(grabbing);
  gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(window_)));
}

// Images that do not decode are left out and the others keep their order. If none is left, the
// null list clears the window's icons. The window takes its own references, so the list and its
// pixbufs are released here.
void GtkWindowImpl::set_icons(const std::vector<std::string>& png_images) {
  GList* icons = nullptr;
  for (const std::string& png : png_images) {
    if (GdkPixbuf* pixbuf = pixbuf_from_png(png)) icons = g_list_append(icons, pixbuf);
  }
  gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
  g_list_free_full(icons, g_object_unref);
}

bool GtkWindowImpl::is_visible() { return gtk_widget_get_visible(window_); }
bool GtkWindowImpl::is_maximized() { return gtk_window_is_maximized(GTK_WINDOW(window_)); }
bool GtkWindowImpl::is_focused() { return gtk_window_is_active(GTK_WINDOW(window_)); }

PhysicalPosition GtkWindowImpl::outer_position() {
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  const int scale = gtk_widget_get_scale_factor(window_);
  return {x * scale, y * scale};
}

// Unlike the Resized event, this does not turn to 0 x 0 while the window is minimized.
PhysicalSize GtkWindowImpl::inner_size() {
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  return physical(width, height);
}

double GtkWindowImpl::scale_factor() { return gtk_widget_get_scale_factor(window_); }

// Returns 0 when there is no X11 window to name: before realization, or on another display system
// such as Wayland. The check must come first, as the XID call is only valid on an X11 window.
std::uint64_t GtkWindowImpl::native_handle() {
  GdkWindow* window = gtk_widget_get_window(window_);
  if (!window || !GDK_IS_X11_WINDOW(window)) return 0;
  return gdk_x11_window_get_xid(window);
}

// WebKit returns null until something has been loaded.
std::string GtkWindowImpl::url() {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri ? uri : "";
}

// Returns before the script has run. With no callback given, neither its result nor an error is
// collected.
void GtkWindowImpl::eval(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkWindowImpl::reload() { webkit_web_view_reload(view_); }

void GtkWindowImpl::navigate(const std::string& absolute_url) { webkit_web_view_load_uri(view_, absolute_url.c_str()); }

// Answers from the record on the view, before returning, so it works while the page hangs.
void GtkWindowImpl::web_process_id(WebProcessIdCallback done) { done(web_process_of(view_)); }

namespace {

// The page's process answered a batch of events sent with kEventsTakenMessage
// (or failed to: the answer is not read).
void on_events_answered(GObject* view, GAsyncResult* result, gpointer data) {
  // Takes over the function that deliver_events put on the heap, so it is freed after the one
  // call. This callback is passed only when such a function exists, so the pointer is not null.
  std::unique_ptr<std::function<void()>> taken(static_cast<std::function<void()>*>(data));
  if (auto* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
    g_object_unref(reply);
  }
  guarded(*taken);
}

// The page script ran the delivery of a batch of events (or could not).
void on_events_run(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::function<void()>> taken(static_cast<std::function<void()>*>(data));
  if (auto* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
    g_object_unref(value);
  }
  // Called even when the script failed, so whoever waits is not left waiting.
  guarded(*taken);
}

}  // namespace

void GtkWindowImpl::deliver_events(std::span<const PageEvent> events, std::function<void()> taken) {
  // One hand-over to the page for all of them: `listeners`, a JSON array of
  // [listener id, event, payload number], and `payloads`, the payload texts
  // one after the other, each parsed by the page for each of its listeners.
  // The listeners of one event share its text, which goes once: a large
  // payload with several listeners costs its size once in every copy on the
  // way (here, the message, the page's process and its script). Valid JSON
  // text never holds the separator (a control character); a payload that
  // does goes as an empty text, which the page fails to parse as it would
  // have failed on the payload. Never script text.
  std::string listeners = "[";
  auto* payloads = new std::string;
  std::size_t size = 0;
  const auto same_text = [](const PageEvent& a, const PageEvent& b) {
    // Compares address and length, not content, which costs nothing for large payloads. Only
    // neighbours are compared, so listeners share a text when they stand next to each other; equal
    // texts stored apart are simply sent twice.
    return a.payload_json.data() == b.payload_json.data() && a.payload_json.size() == b.payload_json.size();
  };
  // Adds up each distinct text plus one byte for a separator, so the string is allocated once.
  // Texts of 10 and 5 bytes reserve 17 and use 16.
  for (std::size_t at = 0; at < events.size(); ++at) {
    if (at == 0 || !same_text(events[at - 1], events[at])) size += events[at].payload_json.size() + 1;
  }
  payloads->reserve(size);
  std::size_t texts = 0;
  // Listeners 7 and 9 of event a sharing payload P, then listener 4 of event b with Q, give the
  // listeners [[7,"a",0],[9,"a",0],[4,"b",1]] and the payloads P, separator, Q. No events at all
  // give [] and an empty text, which are still sent.
  for (std::size_t at = 0; at < events.size(); ++at) {
    const auto& [listener_id, event, payload_json] = events[at];
    if (at == 0 || !same_text(events[at - 1], events[at])) {
      // The separator goes before every text but the first. A payload replaced by an empty text
      // still gets its separator and number, so the later numbers stay right.
      if (texts++ > 0) payloads->push_back(kPayloadSeparator);
      if (payload_json.find(kPayloadSeparator) == std::string_view::npos) payloads->append(payload_json);
    }
    // The string starts with the opening bracket, so a length above 1 means an entry is already
    // there.
    if (listeners.size() > 1) listeners.push_back(',');
    listeners.append("[").append(std::to_string(listener_id)).append(",");
    append_json_string(listeners, event);
    listeners.append(",").append(std::to_string(texts - 1)).push_back(']');
  }
  listeners.push_back(']');
  // This text is copied into the variant, unlike the payloads below, which may be large. From
  // there on `payloads` belongs to its variant and must be neither changed nor deleted here.
  GVariant* listener_text = g_variant_new_string(listeners.c_str());
  // The variant reads the payloads where they lie (with their closing NUL)
  // and frees them when done.
  GVariant* payload_text = g_variant_new_from_data(
      G_VARIANT_TYPE_STRING, payloads->c_str(), payloads->size() + 1, TRUE,
      [](gpointer data) { delete static_cast<std::string*>(data); }, payloads);
  // Whoever waits for the page to take the batch hears of it when the page's
  // process answers, whatever the answer (an error included: the page or its
  // process gone).
  auto* waiting = taken ? new std::function<void()>(std::move(taken)) : nullptr;
  // Each branch takes over both floating variants and the waiting function, so exactly one of them
  // may run.
  if (backend_.page_extension()) {
    // The extension in the page's process hands the texts to the page
    // script as they are: the quickest way, with no script to compile and no
    // values to convert.
    GVariant* texts[] = {listener_text, payload_text};
    // The name tells the page's process whether an answer is wanted; without a waiting function no
    // callback is passed either. The tuple takes over the two texts.
    auto* message =
        webkit_user_message_new(waiting ? kEventsTakenMessage : kEventsMessage, g_variant_new_tuple(texts, 2));
    webkit_web_view_send_message_to_page(view_, message, nullptr, waiting ? on_events_answered : nullptr, waiting);
    return;
  }
  // The names in this script are the keys of the dictionary below, which WebKit passes as the
  // function's arguments. In a document without the page script the batch is dropped, and
  // on_events_run is still called.
  static constexpr const char* kDeliver =
      "if (window.__PLEXA__) window.__PLEXA__.__deliver(listeners, payloads);";
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "listeners", listener_text);
  g_variant_dict_insert_value(&arguments, "payloads", payload_text);
  webkit_web_view_call_async_javascript_function(view_, kDeliver, -1, g_variant_dict_end(&arguments), nullptr,
                                                 nullptr, nullptr, waiting ? on_events_run : nullptr, waiting);
}

}  // namespace plexa::fw::gtk
