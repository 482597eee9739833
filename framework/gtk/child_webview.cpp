// Child webviews on WebKitGTK: a WebKitWebView placed over the parent
// window's page through its overlay, in a web context of its own (its own
// data folder, none of the app's schemes, only the extension's word on
// which process renders the page).
//
// WebKitGTK asks the same navigation policy question for the top frame and
// for every frame inside the page, and does not say which frame asks. So the
// top frame's rule is a content rule, which WebKit applies to top-frame
// documents alone: every policy question is answered yes, a top-frame
// navigation outside the rule fails before its request leaves, and that
// failure is what the host hears of, with the gesture its policy question
// carried.
#include <fmt/format.h>

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "framework/gtk.hpp"
#include "gtk_backend.hpp"
#include "gtk_window.hpp"

namespace plexa::fw::gtk {
namespace {

// WebKit's policy error for a load its content rules blocked (a code its
// headers do not name).
constexpr int blocked_by_content_rule = 104;
// Policy answers kept to find the gesture of a blocked top-frame navigation:
// frames inside the page ask too, and only the latest few can be the one.
constexpr std::size_t recent_navigations_kept = 32;

// The script world of the host's own scripts in the page: they share its
// document, never its script objects, so what the page's scripts define or
// replace never reaches them.
constexpr const char* host_script_world = "plexa-host";

// A script's result as text, when it is a string of at most `max_length`
// UTF-16 code units: its type and length are read in the engine before any
// of it is copied out.
std::expected<std::string, std::string> bounded_text(JSCValue* value, std::size_t max_length) {
  if (!jsc_value_is_string(value)) return std::unexpected(std::string("the result is not text"));
  JSCValue* length = jsc_value_object_get_property(value, "length");
  const double units = length && jsc_value_is_number(length) ? jsc_value_to_double(length) : -1;
  if (length) g_object_unref(length);
  if (!(units >= 0 && units <= static_cast<double>(max_length))) {
    return std::unexpected(fmt::format("the result is longer than {} characters", max_length));
  }
  char* text = jsc_value_to_string(value);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// Block every top-frame document, then let the allowed ones through.
std::string top_frame_rules(const std::string& allowed) {
  const common::Json documents = {{"resource-type", {"document"}}, {"load-context", {"top-frame"}}};
  common::Json block = documents, allow = documents;
  block["url-filter"] = ".*";
  allow["url-filter"] = allowed;
  allow["url-filter-is-case-sensitive"] = true;
  return common::Json{{{"trigger", block}, {"action", {{"type", "block"}}}},
                      {{"trigger", allow}, {"action", {{"type", "ignore-previous-rules"}}}}}
      .dump();
}

class GtkChildWebview final : public ChildWebviewImpl, public std::enable_shared_from_this<GtkChildWebview> {
 public:
  GtkChildWebview(const ChildWebviewSettings& settings, std::weak_ptr<AppCore> core)
      : ChildWebviewImpl(settings.label, std::move(core)), settings_(settings) {}

  ~GtkChildWebview() override {
    if (content_) g_object_unref(content_);
    if (context_) g_object_unref(context_);
    if (root_) g_object_unref(root_);
  }

  std::expected<void, std::string> build(GtkOverlay* overlay) {
    WebKitWebsiteDataManager* data = nullptr;
    if (settings_.data_dir.empty()) {
      data = webkit_website_data_manager_new_ephemeral();
    } else {
      if (auto made = common::create_private_dirs(settings_.data_dir); !made) return std::unexpected(made.error());
      data = webkit_website_data_manager_new("base-data-directory", (settings_.data_dir / "data").c_str(),
                                             "base-cache-directory", (settings_.data_dir / "cache").c_str(), nullptr);
    }
    web_proxy_apply(data, settings_.proxy.value_or(WebProxy{}));
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    use_desktop_languages(context_);
    // The extension hands these pages no command function: the context
    // gives it no word that they may have one.
    if (auto folder = web_extension_folder()) webkit_web_context_set_web_extensions_directory(context_, folder->c_str());
    g_signal_connect(context_, "download-started", G_CALLBACK(on_download), nullptr);
    content_ = webkit_user_content_manager_new();
    if (!settings_.initialization_script.empty()) {
      WebKitUserScript* script = webkit_user_script_new_for_world(
          settings_.initialization_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, host_script_world, nullptr, nullptr);
      webkit_user_content_manager_add_script(content_, script);
      webkit_user_script_unref(script);
    }
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_, nullptr));
    watch_web_process(view_);
    const GdkRGBA background{settings_.background_color.r / 255.0, settings_.background_color.g / 255.0,
                             settings_.background_color.b / 255.0, settings_.background_color.a / 255.0};
    webkit_web_view_set_background_color(view_, &background);
    overlay_ = overlay;
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    refuse_desktop_requests(view_, PageOwner::hosted);
    g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), this);
    g_signal_connect(view_, "destroy", G_CALLBACK(on_destroy), this);
    position_handler_ = g_signal_connect(overlay_, "get-child-position", G_CALLBACK(on_child_position), this);
    // Added hidden: it shows once its page answers (see drawable_).
    gtk_overlay_add_overlay(overlay_, GTK_WIDGET(view_));
    pending_url_ = settings_.url;
    if (settings_.top_frame_documents.empty()) {
      rule_ready();
    } else {
      set_top_frame_rule();
    }
    return {};
  }

  void set_bounds(PhysicalPosition position, PhysicalSize size) override {
    settings_.position = position;
    settings_.size = size;
    if (view_) gtk_widget_queue_resize(GTK_WIDGET(view_));
  }
  void show() override {
    shown_ = true;
    if (view_ && drawable_) gtk_widget_show(GTK_WIDGET(view_));
  }
  void hide() override {
    shown_ = false;
    if (view_) gtk_widget_hide(GTK_WIDGET(view_));
  }
  bool is_visible() override { return view_ && shown_; }
  void navigate(const std::string& url) override {
    if (!view_) return;
    if (rule_ready_) {
      webkit_web_view_load_uri(view_, url.c_str());
    } else {
      pending_url_ = url;
    }
  }
  // WebKit forgets the address of a load that failed; the view still stands
  // for it, empty, so that asking for it again does not load it again.
  std::string url() override {
    if (!failed_url_.empty()) return failed_url_;
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri ? uri : "";
  }
  void close() override {
    if (!view_) return;
    WebKitWebView* view = std::exchange(view_, nullptr);
    g_signal_handler_disconnect(overlay_, position_handler_);
    gtk_widget_destroy(GTK_WIDGET(view));
    self_.reset();
  }
  void eval(const std::string& script, std::size_t max_length,
            std::function<void(std::expected<std::string, std::string>)> done) override {
    if (!view_) return;
    struct Pending {
      std::size_t max_length;
      std::function<void(std::expected<std::string, std::string>)> done;
    };
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), host_script_world, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          std::expected<std::string, std::string> answer =
              std::unexpected(std::string(error ? error->message : "the script failed"));
          if (value) {
            answer = bounded_text(value, pending->max_length);
            g_object_unref(value);
          }
          if (error) g_error_free(error);
          if (pending->done) guarded([&] { pending->done(std::move(answer)); });
        },
        new Pending{max_length, std::move(done)});
  }
  void web_process_id(WebProcessIdCallback done) override {
    if (view_) done(web_process_of(view_));
  }

  // Keeps the view alive for as long as its widget is.
  void keep_alive() { self_ = shared_from_this(); }

 private:
  // The page loads once the top frame's rule is in place; a rule that cannot
  // be compiled leaves the view empty.
  void set_top_frame_rule() {
    // WebKit keeps compiled rules in a folder. Without a data folder that is
    // a private temporary one, removed once the rule is in memory.
    std::filesystem::path folder = settings_.data_dir / "content-rules";
    std::filesystem::path temporary;
    if (settings_.data_dir.empty()) {
      gchar* made = g_dir_make_tmp("plexa-content-rules-XXXXXX", nullptr);
      if (!made) {
        rule_failed("no folder for it");
        return;
      }
      folder = temporary = made;
      g_free(made);
    }
    TopFrameRule::set(weak_from_this(), folder, std::move(temporary), top_frame_rules(settings_.top_frame_documents));
  }

  // Sets the top frame's rule from its folder: the rule compiled on an
  // earlier start when one of the same source is kept there (compiling it
  // again on every start costs time and about a megabyte that stays), else
  // compiled now, once the rules compiled from other sources are dropped.
  class TopFrameRule {
   public:
    static void set(std::weak_ptr<GtkChildWebview> view, const std::filesystem::path& folder,
                    std::filesystem::path temporary, std::string rules) {
      auto* rule = new TopFrameRule(std::move(view), folder, std::move(temporary), std::move(rules));
      webkit_user_content_filter_store_load(rule->store_, rule->identifier_.c_str(), nullptr, on_loaded, rule);
    }
    TopFrameRule(const TopFrameRule&) = delete;
    TopFrameRule& operator=(const TopFrameRule&) = delete;
    ~TopFrameRule() { g_object_unref(store_); }

   private:
    TopFrameRule(std::weak_ptr<GtkChildWebview> view, const std::filesystem::path& folder,
                 std::filesystem::path temporary, std::string rules)
        : view_(std::move(view)),
          temporary_(std::move(temporary)),
          store_(webkit_user_content_filter_store_new(folder.c_str())),
          rules_(std::move(rules)) {
      gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, rules_.data(), rules_.size());
      identifier_ = std::string("top-frame-") + digest;
      g_free(digest);
    }

    static void on_loaded(GObject*, GAsyncResult* result, gpointer data) {
      auto* rule = static_cast<TopFrameRule*>(data);
      WebKitUserContentFilter* filter = webkit_user_content_filter_store_load_finish(rule->store_, result, nullptr);
      if (filter) {
        rule->done(filter, nullptr);
        return;
      }
      webkit_user_content_filter_store_fetch_identifiers(rule->store_, nullptr, on_identifiers, rule);
    }

    static void on_identifiers(GObject*, GAsyncResult* result, gpointer data) {
      auto* rule = static_cast<TopFrameRule*>(data);
      gchar** identifiers = webkit_user_content_filter_store_fetch_identifiers_finish(rule->store_, result);
      for (gchar** identifier = identifiers; identifier && *identifier; ++identifier) {
        rule->stale_.emplace_back(*identifier);
      }
      g_strfreev(identifiers);
      rule->drop_next_stale();
    }

    // One at a time, then the compile: a dropped rule is gone from the
    // folder before the view's page loads.
    void drop_next_stale() {
      if (stale_.empty()) {
        GBytes* source = g_bytes_new(rules_.data(), rules_.size());
        webkit_user_content_filter_store_save(store_, identifier_.c_str(), source, nullptr, on_saved, this);
        g_bytes_unref(source);
        return;
      }
      const std::string stale = std::move(stale_.back());
      stale_.pop_back();
      webkit_user_content_filter_store_remove(
          store_, stale.c_str(), nullptr,
          [](GObject*, GAsyncResult* result, gpointer data) {
            auto* rule = static_cast<TopFrameRule*>(data);
            (void)webkit_user_content_filter_store_remove_finish(rule->store_, result, nullptr);
            rule->drop_next_stale();
          },
          this);
    }

    static void on_saved(GObject*, GAsyncResult* result, gpointer data) {
      auto* rule = static_cast<TopFrameRule*>(data);
      GError* error = nullptr;
      WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(rule->store_, result, &error);
      rule->done(filter, error);
    }

    // Ends this setting: the filter to the view, or the error to its hook.
    void done(WebKitUserContentFilter* filter, GError* error) {
      std::unique_ptr<TopFrameRule> ending(this);
      const std::string message = error ? error->message : "no rule";
      if (error) g_error_free(error);
      // The temporary folder goes before the page loads.
      if (!temporary_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(temporary_, ignored);
      }
      auto self = view_.lock();
      if (self && self->view_) {
        guarded([&] {
          if (!filter) {
            self->rule_failed(message);
            return;
          }
          webkit_user_content_manager_add_filter(self->content_, filter);
          self->rule_ready();
        });
      }
      if (filter) webkit_user_content_filter_unref(filter);
    }

    std::weak_ptr<GtkChildWebview> view_;
    std::filesystem::path temporary_;
    WebKitUserContentFilterStore* store_;
    std::string rules_;
    std::string identifier_;
    std::vector<std::string> stale_;
  };

  void rule_failed(const std::string& why) {
    become_drawable();
    if (settings_.on_load_failed) settings_.on_load_failed(pending_url_, "the top frame's rule could not be set: " + why);
  }

  // Test builds: the test web root, read on the first certificate it may
  // let through (reading it loads the desktop's TLS library).
  GTlsCertificate* test_root() {
    if (!root_ && settings_.test_root_pem) {
      GError* error = nullptr;
      root_ = g_tls_certificate_new_from_pem(settings_.test_root_pem->c_str(), -1, &error);
      if (error) g_error_free(error);
    }
    return root_;
  }

  void rule_ready() {
    rule_ready_ = true;
    webkit_web_view_load_uri(view_, std::exchange(pending_url_, std::string()).c_str());
  }

  // The view's web process has answered for its page: drawing the view no
  // longer waits on that process's start.
  void become_drawable() {
    drawable_ = true;
    if (view_ && shown_) gtk_widget_show(GTK_WIDGET(view_));
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkChildWebview*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) self->become_drawable();
    if (event == WEBKIT_LOAD_STARTED) {
      self->load_failed_ = false;
      self->failed_url_.clear();
    }
    // A failed load finishes too: it is no page load.
    if (!self->settings_.on_page_load || self->load_failed_) return;
    const char* uri = webkit_web_view_get_uri(view);
    const std::string url = uri ? uri : "";
    guarded([&] {
      if (event == WEBKIT_LOAD_STARTED) self->settings_.on_page_load({PageLoad::Phase::started, url});
      if (event == WEBKIT_LOAD_FINISHED) self->settings_.on_page_load({PageLoad::Phase::finished, url});
    });
  }

  // A top-frame load that failed. WebKit's own error page is never shown:
  // the view keeps the page it had, or stays empty.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* failing_uri, GError* error,
                                 gpointer data) {
    auto* self = static_cast<GtkChildWebview*>(data);
    self->become_drawable();
    self->load_failed_ = true;
    const std::string url = failing_uri ? failing_uri : "";
    if (g_error_matches(error, WEBKIT_POLICY_ERROR, blocked_by_content_rule)) {
      if (self->settings_.on_refused_navigation) {
        guarded([&] { self->settings_.on_refused_navigation({url, self->gesture_of(url)}); });
      }
    } else if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
               !g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
      self->failed_url_ = url;
      if (self->settings_.on_load_failed) {
        guarded([&] { self->settings_.on_load_failed(url, error ? error->message : "the load failed"); });
      }
    }
    return TRUE;
  }

  // Whether the user started the latest navigation to `url`.
  bool gesture_of(const std::string& url) const {
    for (auto it = recent_navigations_.rbegin(); it != recent_navigations_.rend(); ++it) {
      if (it->first == url) return it->second;
    }
    return false;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<GtkChildWebview*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // Anything the view cannot show would become a download: refused.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string url = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      if (self->settings_.on_new_window) guarded([&] { self->settings_.on_new_window(url); });
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Any frame may ask: the top frame's rule decides for the top frame.
    self->recent_navigations_.emplace_back(url, webkit_navigation_action_is_user_gesture(action));
    if (self->recent_navigations_.size() > recent_navigations_kept) self->recent_navigations_.pop_front();
    return FALSE;
  }

  // WebKit asks for the view of a new window (window.open, a link to a new
  // window) without a policy decision first: the handler hears of it, and
  // the window never opens.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<GtkChildWebview*>(data);
    const char* uri = action ? webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)) : nullptr;
    if (self->settings_.on_new_window) guarded([&] { self->settings_.on_new_window(uri ? uri : ""); });
    return nullptr;
  }

  static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

  // Test builds: a certificate issued by the test web root for the page's
  // own host is let through for that host, then the page loads again.
  static gboolean on_tls_errors(WebKitWebView* view, const char* failing_uri, GTlsCertificate* certificate,
                                GTlsCertificateFlags, gpointer data) {
    auto* self = static_cast<GtkChildWebview*>(data);
    GTlsCertificate* root = self->test_root();
    if (!root || !certificate || !failing_uri) return FALSE;
    GUri* uri = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr);
    if (!uri) return FALSE;
    const char* host = g_uri_get_host(uri);
    bool trusted = false;
    if (host) {
      GSocketConnectable* identity = g_network_address_new(host, 443);
      trusted = g_tls_certificate_verify(certificate, identity, root) == 0;
      g_object_unref(identity);
    }
    if (trusted) webkit_web_context_allow_tls_certificate_for_host(self->context_, certificate, host);
    g_uri_unref(uri);
    if (!trusted) return FALSE;
    webkit_web_view_load_uri(view, failing_uri);
    return TRUE;
  }

  static gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
    auto* self = static_cast<GtkChildWebview*>(data);
    if (!self->view_ || widget != GTK_WIDGET(self->view_)) return FALSE;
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
      if (!self->view_) return;
      // The parent window went away with it.
      self->view_ = nullptr;
      auto keep = self->shared_from_this();
      self->self_.reset();
      child_webview_gone(keep);
    });
  }

  ChildWebviewSettings settings_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GTlsCertificate* root_ = nullptr;
  // Until the top frame's rule is in place, the address to load then.
  bool rule_ready_ = false;
  std::string pending_url_;
  bool load_failed_ = false;
  // The address of a failed load while the view shows nothing newer.
  std::string failed_url_;
  std::deque<std::pair<std::string, bool>> recent_navigations_;
  // Whether the view is to be seen, and whether it may be drawn yet. GTK
  // draws a shown view at once, and WebKit then waits on the main thread, up
  // to half a second, for the first frame of the view's web process, which
  // is still starting (its context is the view's own). So the view stays
  // hidden until its first load commits or fails.
  bool shown_ = true;
  bool drawable_ = false;
  WebKitWebView* view_ = nullptr;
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
