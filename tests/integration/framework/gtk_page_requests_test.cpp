// What a page may ask of the desktop beyond its own view (a print dialog,
// full screen, a file or colour chooser, a notification, a pop-up list or
// menu, the pointer, a script or password dialog), asked by a user's clicks
// (XTest) in a real WebKitGTK view: the ad rail's child webview, which shows
// a page the app does not own (in a process of its own, embedded in the app
// window), and an app window, whose own pages need none of these but their
// select's list and a text field's edit menu. Nothing else may show: no
// window of the program or of the view's process appears, no dialog opens
// in the view, and the page hears the refusal where the platform tells it
// one.
//
// run() never returns, so each app runs in a death-test child and reports
// through its exit code (and its verdicts, on standard error).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_webview_app.hpp"
#include "loopback_port.hpp"

// Last: Xlib's macros would rename what the headers above declare.
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>
#include <gdk/gdkx.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace plexa::fw {
namespace {

using namespace std::chrono_literals;

// One row per request, 32 px high, above the view's lowest few pixels
// (which take no clicks of their own); the page names each outcome in its title,
// "kind:outcome", a task after the request (so after what the request
// showed, when it showed anything).
constexpr const char* kRequestsPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>requests:loading</title><style>
body { margin: 0; }
.r { display: block; box-sizing: border-box; width: 100%; height: 32px; margin: 0; border: 0; padding: 0;
     font: 13px sans-serif; }
</style></head><body>
<button class="r" id="print">print</button>
<input class="r" id="file" type="file">
<input class="r" id="color" type="color">
<select class="r" id="select"><option>one</option><option>two</option><option>three</option></select>
<div class="r" id="context">a context menu</div>
<input class="r" id="list" list="choices"><datalist id="choices"><option value="one"><option value="two"></datalist>
<button class="r" id="notification">a notification</button>
<button class="r" id="pointer">the pointer</button>
<button class="r" id="dialog">a dialog</button>
<button class="r" id="fullscreen">full screen</button>
<button class="r" id="authentication">a frame that asks for a password</button>
<script>
const say = (kind, outcome) => { document.title = kind + ':' + outcome; };
const later = (kind, outcome) => setTimeout(() => say(kind, outcome), 0);
const on = (id, type, handler) => document.getElementById(id).addEventListener(type, handler);
on('print', 'click', () => { window.print(); later('print', 'returned'); });
on('file', 'click', () => later('file', 'clicked'));
on('color', 'click', () => later('color', 'clicked'));
on('select', 'mousedown', () => later('select', 'pressed'));
on('context', 'contextmenu', () => later('context', 'opened'));
on('list', 'click', () => later('list', 'clicked'));
on('list', 'contextmenu', () => later('edit', 'opened'));
on('notification', 'click', () => {
  if (!window.Notification) return say('notification', 'none');
  Notification.requestPermission().then((answer) => say('notification', answer));
});
document.addEventListener('pointerlockchange', () => {
  if (!document.pointerLockElement) return;
  say('pointer', 'locked');
  document.exitPointerLock();
});
document.addEventListener('pointerlockerror', () => say('pointer', 'refused'));
on('pointer', 'click', () => {
  const asked = document.getElementById('pointer').requestPointerLock();
  if (asked) asked.catch(() => say('pointer', 'refused'));
});
on('fullscreen', 'click', () => {
  const element = document.documentElement;
  const request = element.requestFullscreen || element.webkitRequestFullscreen;
  if (!request) return say('fullscreen', 'refused');
  const entered = () => {
    say('fullscreen', 'entered');
    (document.exitFullscreen || document.webkitExitFullscreen).call(document);
  };
  document.addEventListener('webkitfullscreenchange', entered);
  const asked = request.call(element);
  if (asked) asked.then(entered, () => say('fullscreen', 'refused'));
});
on('dialog', 'click', () => say('dialog', String(confirm('go on?'))));
on('authentication', 'click', () => {
  const frame = document.createElement('iframe');
  frame.onload = () => say('authentication', 'loaded');
  frame.src = 'http://127.0.0.1:' + new URLSearchParams(location.hash.slice(1)).get('port') + '/';
  document.body.append(frame);
});
addEventListener('load', () => say('requests', 'ready'));
</script></body></html>)";

constexpr int kRowHeight = 32;

enum class Button { left = 1, right = 3 };

struct Request {
  std::string kind;  // the outcome's name
  int row;
  Button button;
  std::string outcome;  // what the page hears
  // What shows over an app window's own page: nothing (""), or what its own
  // form controls keep; none when the request is not asked there.
  std::optional<std::string> in_app_window;
};

// A hosted page shows nothing beyond its view.
const std::vector<Request> kRequests = {
    {"print", 0, Button::left, "returned", ""},
    {"file", 1, Button::left, "clicked", ""},
    {"color", 2, Button::left, "clicked", ""},
    {"select", 3, Button::left, "pressed", std::nullopt},
    {"context", 4, Button::right, "opened", ""},
    {"list", 5, Button::left, "clicked", std::nullopt},
    {"edit", 5, Button::right, "opened", "GtkWindow(GtkMenu)"},
    {"notification", 6, Button::left, "denied", ""},
    {"pointer", 7, Button::left, "refused", ""},
    {"dialog", 8, Button::left, "false", ""},
    {"fullscreen", 9, Button::left, "refused", ""},
    {"authentication", 10, Button::left, "loaded", std::nullopt},
};

// A container's children, its internal ones included.
std::vector<GtkWidget*> children_of(GtkWidget* widget) {
  std::vector<GtkWidget*> children;
  if (!GTK_IS_CONTAINER(widget)) return children;
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer list) { static_cast<std::vector<GtkWidget*>*>(list)->push_back(child); },
      &children);
  return children;
}

// A widget and all below it, depth first.
void each_widget(GtkWidget* widget, const std::function<void(GtkWidget*)>& visit) {
  visit(widget);
  for (GtkWidget* child : children_of(widget)) each_widget(child, visit);
}

std::vector<GtkWidget*> visible_toplevels() {
  std::vector<GtkWidget*> shown;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item; item = item->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(item->data))) shown.push_back(GTK_WIDGET(item->data));
  }
  g_list_free(toplevels);
  return shown;
}

// What a toplevel is, for the verdict: its type and its child's.
std::string describe(GtkWidget* toplevel) {
  std::string text = G_OBJECT_TYPE_NAME(toplevel);
  if (GTK_IS_BIN(toplevel)) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(toplevel));
    if (child) text += std::string("(") + G_OBJECT_TYPE_NAME(child) + ")";
  }
  return text;
}

Display* x_display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// The windows shown on the display now, whoever made them: the children of
// the root window that are mapped.
std::set<::Window> shown_windows() {
  std::set<::Window> shown;
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(x_display(), DefaultRootWindow(x_display()), &root, &parent, &children, &count)) return shown;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(x_display(), children[i], &attributes) && attributes.map_state == IsViewable) {
      shown.insert(children[i]);
    }
  }
  if (children) XFree(children);
  return shown;
}

void press_escape() {
  const KeyCode escape = XKeysymToKeycode(x_display(), XK_Escape);
  XTestFakeKeyEvent(x_display(), escape, True, CurrentTime);
  XTestFakeKeyEvent(x_display(), escape, False, CurrentTime);
  XFlush(x_display());
}

// Takes away what a request showed, as its user would, so that the next
// request can be asked.
void dismiss(GtkWidget* shown) {
  if (GTK_IS_DIALOG(shown)) {
    gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_CANCEL);
    return;
  }
  GtkWidget* child = GTK_IS_BIN(shown) ? gtk_bin_get_child(GTK_BIN(shown)) : nullptr;
  if (child && GTK_IS_MENU(child)) {
    gtk_menu_popdown(GTK_MENU(child));
    return;
  }
  // WebKit's own pop-up lists hold the keyboard: Escape closes them.
  press_escape();
}

// Asks each request in turn, each once the window is as it was before the
// last one, and ends the run with its verdict.
class Asker {
 public:
  Asker(App app, bool hosted) : app_(std::move(app)), hosted_(hosted) {
    for (const Request& request : kRequests) {
      if (!hosted && !request.in_app_window) continue;
      requests_.push_back(request);
      shows_[request.kind] = hosted ? "" : *request.in_app_window;
    }
  }

  // Every 25 ms on the main thread.
  gboolean tick() {
    read_title();
    if (!view_) {
      view_ = ready_view();
      if (!view_) return G_SOURCE_CONTINUE;
      for (GtkWidget* toplevel : visible_toplevels()) known_.insert(toplevel);
      known_windows_ = shown_windows();
      size_ = {gtk_widget_get_allocated_width(view_), gtk_widget_get_allocated_height(view_)};
      return G_SOURCE_CONTINUE;
    }
    // What shows is the last request's, noted before its outcome is read:
    // a request's outcome comes after what it showed.
    const Request& request = requests_[last_];
    bool settled = true;
    for (GtkWidget* toplevel : visible_toplevels()) {
      if (known_.contains(toplevel)) continue;
      settled = false;
      if (!dismissed_.insert(toplevel).second) continue;
      shown_[request.kind].push_back(describe(toplevel));
      dismiss(toplevel);
    }
    // The view's process shows its windows on the display, never through
    // this process's toplevels.
    if (hosted_) {
      for (::Window shown : shown_windows()) {
        if (known_windows_.contains(shown)) continue;
        settled = false;
        if (!dismissed_windows_.insert(shown).second) continue;
        shown_[request.kind].push_back("a window of the view's process");
        press_escape();
      }
    }
    GtkWidget* window = gtk_widget_get_toplevel(view_);
    if (gdk_window_get_state(gtk_widget_get_window(window)) & GDK_WINDOW_STATE_FULLSCREEN) {
      settled = false;
      if (!full_screen_seen_) {
        shown_[request.kind].push_back("the window full screen");
        gtk_window_unfullscreen(GTK_WINDOW(window));
      }
      full_screen_seen_ = true;
    }
    settled = settled && gtk_widget_get_allocated_width(view_) == size_.first &&
              gtk_widget_get_allocated_height(view_) == size_.second;
    if (!asked_) {
      if (settled) ask();
      return G_SOURCE_CONTINUE;
    }
    // WebKit draws a script dialog inside the view, as a child of its own;
    // Escape cancels it. (In the view's own process the page's answer says
    // whether it was refused.)
    for (GtkWidget* child : children_of(view_)) {
      if (!gtk_widget_get_mapped(child) || !dismissed_.insert(child).second) continue;
      shown_[request.kind].push_back(std::string("in the view: ") + G_OBJECT_TYPE_NAME(child));
      dismiss(child);
    }
    const std::string head = requests_[next_].kind + ":";
    const bool answered = title_.starts_with(head);
    if (!answered && std::chrono::steady_clock::now() - asked_at_ < 60s) return G_SOURCE_CONTINUE;
    outcomes_[requests_[next_].kind] = answered ? title_.substr(head.size()) : "no answer";
    asked_ = false;
    if (++next_ == requests_.size()) {
      verdict();
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

 private:
  // The page's title as it was last read: from the view of this process,
  // or, for the view of its own process, through the framework (an answer
  // comes a moment later).
  void read_title() {
    if (!hosted_) {
      const char* title = view_ ? webkit_web_view_get_title(WEBKIT_WEB_VIEW(view_)) : nullptr;
      title_ = title ? title : "";
      return;
    }
    auto child = get_child_webview(app_, "ads");
    if (!child || *reading_) return;
    *reading_ = true;
    (void)child->eval("document.title", 200, [reading = reading_, title = title_read_](auto answer) {
      *reading = false;
      if (answer) *title = *answer;
    });
    title_ = *title_read_;
  }

  // Where the page whose requests have loaded is shown: its view, or the
  // socket that holds the view of its own process.
  GtkWidget* ready_view() const {
    constexpr std::string_view ready = "requests:ready";
    GtkWidget* found = nullptr;
    for (GtkWidget* toplevel : visible_toplevels()) {
      each_widget(toplevel, [&](GtkWidget* widget) {
        if (found) return;
        if (hosted_) {
          if (GTK_IS_SOCKET(widget) && title_ == ready) found = widget;
        } else if (WEBKIT_IS_WEB_VIEW(widget)) {
          const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(widget));
          if (title && title == ready) found = widget;
        }
      });
    }
    return found;
  }

  // A click in the middle of the next request's row, through the X server,
  // once the pointer is over the app's window there: the window manager
  // takes the frame of a dialog that went away in its own time.
  void ask() {
    const Request& request = requests_[next_];
    GtkWidget* widget = view_;
    GtkWidget* window = gtk_widget_get_toplevel(widget);
    int x = 0, y = 0, origin_x = 0, origin_y = 0;
    gtk_widget_translate_coordinates(widget, window, size_.first / 2, request.row * kRowHeight + kRowHeight / 2, &x,
                                     &y);
    gdk_window_get_origin(gtk_widget_get_window(window), &origin_x, &origin_y);
    XTestFakeMotionEvent(x_display(), -1, origin_x + x, origin_y + y, CurrentTime);
    XSync(x_display(), False);
    ::Window root = 0, under = 0;
    int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
    unsigned mask = 0;
    XQueryPointer(x_display(), DefaultRootWindow(x_display()), &root, &under, &root_x, &root_y, &window_x, &window_y,
                  &mask);
    if (under != frame_of(gdk_x11_window_get_xid(gtk_widget_get_window(window)))) return;
    last_ = next_;
    full_screen_seen_ = false;
    XTestFakeButtonEvent(x_display(), static_cast<unsigned>(request.button), True, CurrentTime);
    XTestFakeButtonEvent(x_display(), static_cast<unsigned>(request.button), False, CurrentTime);
    XFlush(x_display());
    asked_ = true;
    asked_at_ = std::chrono::steady_clock::now();
  }

  // The child of the root window that holds `window`: the window manager's
  // frame around it, or the window itself.
  static ::Window frame_of(::Window window) {
    for (;;) {
      ::Window root = 0, parent = 0;
      ::Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(x_display(), window, &root, &parent, &children, &count)) return window;
      if (children) XFree(children);
      if (parent == root || parent == 0) return window;
      window = parent;
    }
  }

  void verdict() {
    bool all = true;
    for (const Request& request : requests_) {
      const auto outcome = outcomes_.find(request.kind);
      const std::string heard = outcome == outcomes_.end() ? "not asked" : outcome->second;
      std::string shown;
      for (const std::string& each : shown_[request.kind]) shown += (shown.empty() ? "" : ", ") + each;
      const bool right = heard == request.outcome && shown == shows_[request.kind];
      all = all && right;
      std::fprintf(stderr, "request: %s heard %s, showed %s%s\n", request.kind.c_str(), heard.c_str(),
                   shown.empty() ? "nothing" : shown.c_str(), right ? "" : "  <-- wrong");
    }
    app_.exit(all ? 0 : 3);
  }

  App app_;
  bool hosted_;
  std::vector<Request> requests_;
  std::map<std::string, std::string> shows_;  // what each may show
  GtkWidget* view_ = nullptr;
  std::string title_;
  std::shared_ptr<bool> reading_ = std::make_shared<bool>(false);
  std::shared_ptr<std::string> title_read_ = std::make_shared<std::string>();
  std::set<::Window> known_windows_;
  std::set<::Window> dismissed_windows_;
  std::pair<int, int> size_;
  std::size_t next_ = 0;  // the request asked, or to ask
  std::size_t last_ = 0;  // the request asked last
  bool asked_ = false;
  std::chrono::steady_clock::time_point asked_at_;
  std::set<GtkWidget*> known_;
  std::set<GtkWidget*> dismissed_;
  bool full_screen_seen_ = false;
  std::map<std::string, std::vector<std::string>> shown_;
  std::map<std::string, std::string> outcomes_;
};

// A loopback HTTP server that answers every request with a demand for a
// name and password.
class PasswordAsker {
 public:
  PasswordAsker() : port_(plexa::test::bind_loopback(socket_, 0)) {
    ::listen(socket_, 8);
    std::thread([socket = socket_] {
      for (int client; (client = ::accept(socket, nullptr, nullptr)) >= 0; ::close(client)) {
        char request[4096];
        (void)::recv(client, request, sizeof request, 0);
        constexpr std::string_view answer =
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"ads\"\r\nContent-Type: text/html\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\nno";
        (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }).detach();
  }
  std::uint16_t port() const { return port_; }

 private:
  int socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port_;
};

// `hosted`: the page is the ad rail's, in a child webview over an app
// window; otherwise it is the app window's own page.
void run_requests(bool hosted) {
  const auto ask = [hosted](const App& app) {
    auto* asker = new Asker(app, hosted);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 25, [](gpointer data) { return static_cast<Asker*>(data)->tick(); }, asker,
        [](gpointer data) { delete static_cast<Asker*>(data); });
  };
  if (!hosted) test::run_child_webview_app("com.plexa.page-requests-test", kRequestsPage, {}, ask);
  test::run_child_webview_app(
      "com.plexa.page-requests-test", "<title>app</title><p>app",
      [](const App&, ChildWebviewSettings& child) {
        static PasswordAsker password_asker;
        gchar* escaped = g_uri_escape_string(kRequestsPage, nullptr, FALSE);
        child.url = std::string("data:text/html;charset=utf-8,") + escaped + "#port=" +
                    std::to_string(password_asker.port());
        g_free(escaped);
      },
      ask);
}

TEST(GtkPageRequests, AHostedPageShowsNothingBeyondItsView) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_requests(true), testing::ExitedWithCode(0), "request: ");
}

TEST(GtkPageRequests, AnAppWindowsPageShowsNoDialogNorFullScreen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_requests(false), testing::ExitedWithCode(0), "request: ");
}

}  // namespace
}  // namespace plexa::fw
