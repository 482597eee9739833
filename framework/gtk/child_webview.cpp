// Child webviews on WebKitGTK: the view's page is shown by a process of its
// own (view_process.cpp), whose window is embedded in a GtkSocket placed over
// the parent window's page through its overlay. Here, in the program, the
// view is that socket and the link to its process: what the page does comes
// over as bounded messages, one at a time, and the process ends past its
// bound on memory without costing the program anything of it.
#include <fmt/format.h>
#include <gtk/gtkx.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "framework/app.hpp"
#include "gtk_backend.hpp"
#include "gtk_window.hpp"
#include "platform/process_tree.hpp"
#include "view_process_link.hpp"

namespace plexa::fw::gtk {
namespace {

// What a query of a view without a process answers.
constexpr const char* no_process = "the view's process has ended";

// The length of UTF-8 `text` in UTF-16 code units.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

class GtkChildWebview final : public ChildWebviewImpl, public std::enable_shared_from_this<GtkChildWebview> {
 public:
  GtkChildWebview(const ChildWebviewSettings& settings, std::weak_ptr<AppCore> core)
      : ChildWebviewImpl(settings.label, std::move(core)), settings_(settings), url_(settings.url) {}

  ~GtkChildWebview() override {
    if (link_) link_->end();
  }

  std::expected<void, std::string> build(GtkOverlay* overlay) {
    overlay_ = overlay;
    socket_ = gtk_socket_new();
    g_signal_connect(socket_, "draw", G_CALLBACK(on_draw), this);
    // The process ended: the socket stays for the next one.
    g_signal_connect(socket_, "plug-removed", G_CALLBACK(+[](GtkSocket*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    g_signal_connect(socket_, "destroy", G_CALLBACK(on_destroy), this);
    position_handler_ = g_signal_connect(overlay_, "get-child-position", G_CALLBACK(on_child_position), this);
    gtk_overlay_add_overlay(overlay_, socket_);
    gtk_widget_show(socket_);
    // The process embeds its window in the socket's, which needs one now.
    gtk_widget_realize(socket_);
    if (auto started = start_process(settings_.url); !started) {
      close();
      return started;
    }
    return {};
  }

  void set_bounds(PhysicalPosition position, PhysicalSize size) override {
    settings_.position = position;
    settings_.size = size;
    if (socket_) gtk_widget_queue_resize(socket_);
  }
  void show() override {
    shown_ = true;
    if (socket_) gtk_widget_show(socket_);
    if (link_) link_->send(ViewShow{true});
  }
  void hide() override {
    shown_ = false;
    if (socket_) gtk_widget_hide(socket_);
    if (link_) link_->send(ViewShow{false});
  }
  bool is_visible() override { return socket_ && shown_; }
  // A view whose process ended shows the page again in a new one.
  void navigate(const std::string& url) override {
    if (!socket_) return;
    url_ = url;
    if (link_) {
      link_->send(ViewNavigate{url});
      return;
    }
    if (auto started = start_process(url); !started) ended(started.error());
  }
  // The address the view was last sent to, or that its page reported since.
  std::string url() override { return url_; }
  void close() override {
    if (!socket_) return;
    GtkWidget* socket = std::exchange(socket_, nullptr);
    g_signal_handler_disconnect(overlay_, position_handler_);
    end_process(no_process);
    gtk_widget_destroy(socket);
    self_.reset();
  }
  void eval(const std::string& script, std::size_t max_length,
            std::function<void(std::expected<std::string, std::string>)> done) override {
    const std::uint64_t id = ++last_request_;
    evals_[id] = {max_length, std::move(done)};
    if (!link_ || !link_->send(ViewEval{id, script, max_length})) answer_eval(id, std::unexpected(std::string(no_process)));
  }
  void web_process_id(WebProcessIdCallback done) override {
    const std::uint64_t id = ++last_request_;
    process_ids_[id] = std::move(done);
    if (!link_ || !link_->send(ViewProcessIdAsked{id})) answer_process_id(id, std::unexpected(std::string(no_process)));
  }

  // Keeps the view alive for as long as its socket is.
  void keep_alive() { self_ = shared_from_this(); }

 private:
  struct PendingEval {
    std::size_t max_length = 0;
    std::function<void(std::expected<std::string, std::string>)> done;
  };

  std::expected<void, std::string> start_process(const std::string& url) {
    ViewStart start{.url = url,
                    .socket_window = gtk_socket_get_id(GTK_SOCKET(socket_)),
                    .size = settings_.size,
                    .background_color = settings_.background_color,
                    .initialization_script = settings_.initialization_script,
                    .data_dir = settings_.data_dir.string(),
                    .proxy = settings_.proxy.value_or(WebProxy{}),
                    .test_root_pem = settings_.test_root_pem,
                    .top_frame_documents = settings_.top_frame_documents,
                    .visible = shown_};
    std::weak_ptr<GtkChildWebview> weak = weak_from_this();
    ViewProcessLink::Post post = [core = std::weak_ptr<AppCore>(core())](std::function<void()> fn) {
      auto app = core.lock();
      return app && App(std::move(app)).run_on_main(std::move(fn)).has_value();
    };
    ViewProcessLink::Hooks hooks{.on_event =
                                     [weak](ViewEvent event) {
                                       if (auto self = weak.lock(); self && self->socket_) self->on_event(std::move(event));
                                     },
                                 .on_ended =
                                     [weak](const std::string& why) {
                                       if (auto self = weak.lock(); self && self->socket_) self->ended(why);
                                     }};
    auto link = ViewProcessLink::start(start, settings_.process_memory_max, std::move(post), std::move(hooks));
    if (!link) return std::unexpected(link.error());
    link_ = std::move(*link);
    return {};
  }

  // Ends the process (when there is one) and answers what waited on it.
  void end_process(const std::string& why) {
    if (auto link = std::exchange(link_, nullptr)) link->end();
    for (auto& [id, pending] : std::exchange(evals_, {})) {
      if (pending.done) guarded([&] { pending.done(std::unexpected(why)); });
    }
    for (auto& [id, done] : std::exchange(process_ids_, {})) {
      if (done) guarded([&] { done(std::unexpected(why)); });
    }
  }

  // The process ended by itself, or past its bounds: the view stays empty.
  void ended(const std::string& why) {
    end_process(no_process);
    if (settings_.on_ended) guarded([&] { settings_.on_ended(why); });
  }

  void answer_eval(std::uint64_t id, std::expected<std::string, std::string> result) {
    auto found = evals_.find(id);
    if (found == evals_.end()) return;
    PendingEval pending = std::move(found->second);
    evals_.erase(found);
    // The process checked the bound; it is checked again here all the same.
    if (result && utf16_length(*result) > pending.max_length) {
      result = std::unexpected(fmt::format("the result is longer than {} characters", pending.max_length));
    }
    if (pending.done) guarded([&] { pending.done(std::move(result)); });
  }

  void answer_process_id(std::uint64_t id, std::expected<std::uint32_t, std::string> pid) {
    auto found = process_ids_.find(id);
    if (found == process_ids_.end()) return;
    WebProcessIdCallback done = std::move(found->second);
    process_ids_.erase(found);
    if (pid && !platform::process_descends_from(*pid, static_cast<std::uint32_t>(::getpid()))) {
      pid = std::unexpected("process " + std::to_string(*pid) + " that answered for the page is not one of ours");
    }
    if (done) guarded([&] { done(std::move(pid)); });
  }

  void on_event(ViewEvent event) {
    std::visit(
        [this](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, ViewLoad>) {
            if (settings_.on_page_load) settings_.on_page_load(e.load);
          } else if constexpr (std::is_same_v<T, ViewAddress>) {
            url_ = std::move(e.url);
          } else if constexpr (std::is_same_v<T, ViewLoadFailed>) {
            if (settings_.on_load_failed) settings_.on_load_failed(e.url, e.error);
          } else if constexpr (std::is_same_v<T, ViewRefused>) {
            if (settings_.on_refused_navigation) settings_.on_refused_navigation(e.navigation);
          } else if constexpr (std::is_same_v<T, ViewNewWindow>) {
            if (settings_.on_new_window) settings_.on_new_window(e.navigation);
          } else if constexpr (std::is_same_v<T, ViewEvalDone>) {
            answer_eval(e.id, std::move(e.result));
          } else if constexpr (std::is_same_v<T, ViewProcessIdDone>) {
            answer_process_id(e.id, std::move(e.pid));
          }
          // ViewEnding is the link's: it says why, with the end.
        },
        event);
  }

  // The view's colour until its process shows the page.
  static gboolean on_draw(GtkWidget*, cairo_t* cairo, gpointer data) {
    const Color& color = static_cast<GtkChildWebview*>(data)->settings_.background_color;
    cairo_set_source_rgba(cairo, color.r / 255.0, color.g / 255.0, color.b / 255.0, color.a / 255.0);
    cairo_paint(cairo);
    return FALSE;
  }

  static gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
    auto* self = static_cast<GtkChildWebview*>(data);
    if (!self->socket_ || widget != self->socket_) return FALSE;
    // Physical pixels to GTK's logical ones.
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    allocation->x = self->settings_.position.x / scale;
    allocation->y = self->settings_.position.y / scale;
    allocation->width = static_cast<int>(self->settings_.size.width) / scale;
    allocation->height = static_cast<int>(self->settings_.size.height) / scale;
    return TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkChildWebview*>(data);
    guarded([&] {
      if (!self->socket_) return;
      // The parent window went away with it.
      self->socket_ = nullptr;
      self->end_process(no_process);
      auto keep = self->shared_from_this();
      self->self_.reset();
      child_webview_gone(keep);
    });
  }

  ChildWebviewSettings settings_;
  std::string url_;
  std::shared_ptr<ViewProcessLink> link_;
  std::uint64_t last_request_ = 0;
  std::map<std::uint64_t, PendingEval> evals_;
  std::map<std::uint64_t, WebProcessIdCallback> process_ids_;
  bool shown_ = true;
  GtkWidget* socket_ = nullptr;
  GtkOverlay* overlay_ = nullptr;
  gulong position_handler_ = 0;
  std::shared_ptr<GtkChildWebview> self_;
};

}  // namespace

std::expected<std::shared_ptr<ChildWebviewImpl>, std::string> GtkBackend::create_child_webview(
    const ChildWebviewSettings& settings, const std::shared_ptr<WindowImpl>& parent, std::weak_ptr<AppCore> core) {
  auto* window = dynamic_cast<GtkWindowImpl*>(parent.get());
  if (!window) return std::unexpected(std::string("the parent is not a window of this backend"));
  auto view = std::make_shared<GtkChildWebview>(settings, std::move(core));
  if (auto built = view->build(window->overlay()); !built) return std::unexpected(built.error());
  view->keep_alive();
  return view;
}

}  // namespace plexa::fw::gtk
