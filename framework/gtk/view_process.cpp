// A child webview's own process: the program started with
// view_process_switch. It embeds a window in the parent's (a GtkPlug in the
// program's GtkSocket) and shows the view's page there, in a web context of
// its own (its own data folder, none of the app's schemes, only the
// process-id extension). It hears the program's commands on its channel and
// tells it what the page did, each message bounded; when the page's own
// address grows past the bound, or the page's web process ends, it says why
// and ends.
//
// WebKitGTK asks the same navigation policy question for the top frame and
// for every frame inside the page, and does not say which frame asks. So the
// top frame's rule is a content rule, which WebKit applies to top-frame
// documents alone: every policy question is answered yes, a top-frame
// navigation outside the rule fails before its request leaves, and that
// failure is what the program hears of, with the gesture its policy
// question carried.
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtkx.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "framework/gtk.hpp"
#include "framework/internal/view_process.hpp"
#include "gtk_backend.hpp"
#include "platform/desktop.hpp"

namespace plexa::fw::gtk {
namespace {

// WebKit's policy error for a load its content rules blocked (a code its
// headers do not name).
constexpr int blocked_by_content_rule = 104;
// Policy answers kept to find the gesture of a blocked top-frame navigation:
// frames inside the page ask too, and only the latest few can be the one.
constexpr std::size_t recent_navigations_kept = 32;

// The script world of the program's own scripts in the page: they share its
// document, never its script objects, so what the page's scripts define or
// replace never reaches them.
constexpr const char* host_script_world = "plexa-host";

// The page's web process (and the network process) past this much memory is
// ended by WebKit; from 90 % of it on, WebKit makes it give memory back.
constexpr guint page_process_memory_limit_mib = 1024;
constexpr double page_process_kill_fraction = 1.5;
constexpr double page_process_release_fraction = 0.9;
constexpr double page_process_strict_fraction = 0.95;
constexpr double page_process_memory_poll_seconds = 2;

// How the process ends: 0 when the program closed the channel, else one of
// these (a message has said why).
enum ExitCode { channel_refused = 2, display_refused = 3, ended_by_page = 4 };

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

// The channel to the program.
class Channel {
 public:
  // A message to the program. Never waits: when the program has not yet
  // read what came before, this one is dropped (the page cannot make the
  // program take more than the channel holds).
  static void tell(const ViewEvent& event) { send(event, MSG_DONTWAIT); }

  // Says why, waiting until the program can read it, and ends.
  [[noreturn]] static void end_with(const std::string& why) {
    send(ViewEnding{why}, 0);
    std::_Exit(ended_by_page);
  }

 private:
  static void send(const ViewEvent& event, int flags) {
    const std::string message = view_message(event);
    if (message.empty()) return;
    while (::send(view_process_channel, message.data(), message.size(), flags | MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
  }
};

struct WebProcessReason {
  WebKitWebProcessTerminationReason reason;
  const char* text;
};
constexpr WebProcessReason web_process_reasons[] = {
    {WEBKIT_WEB_PROCESS_CRASHED, "its page's process crashed"},
    {WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT, "its page's process went past its memory limit"},
    {WEBKIT_WEB_PROCESS_TERMINATED_BY_API, "its page's process was ended"},
};

class PageView {
 public:
  explicit PageView(ViewStart settings) : settings_(std::move(settings)) {}

  std::expected<void, std::string> build() {
    WebKitWebsiteDataManager* data = nullptr;
    if (settings_.data_dir.empty()) {
      data = webkit_website_data_manager_new_ephemeral();
    } else {
      const std::filesystem::path folder = settings_.data_dir;
      if (auto made = common::create_private_dirs(folder); !made) return std::unexpected(made.error());
      data = webkit_website_data_manager_new("base-data-directory", (folder / "data").c_str(), "base-cache-directory",
                                             (folder / "cache").c_str(), nullptr);
    }
    web_proxy_apply(data, settings_.proxy);
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    // Each threshold is checked against the others as it is set: strict
    // first, above the default conservative one, then conservative below it.
    webkit_memory_pressure_settings_set_memory_limit(memory, page_process_memory_limit_mib);
    webkit_memory_pressure_settings_set_strict_threshold(memory, page_process_strict_fraction);
    webkit_memory_pressure_settings_set_conservative_threshold(memory, page_process_release_fraction);
    webkit_memory_pressure_settings_set_kill_threshold(memory, page_process_kill_fraction);
    webkit_memory_pressure_settings_set_poll_interval(memory, page_process_memory_poll_seconds);
    webkit_website_data_manager_set_memory_pressure_settings(memory);
    context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                               "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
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
    const Color& color = settings_.background_color;
    const GdkRGBA background{color.r / 255.0, color.g / 255.0, color.b / 255.0, color.a / 255.0};
    webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "notify::uri", G_CALLBACK(on_address), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    refuse_desktop_requests(view_, PageOwner::hosted);
    g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), this);

    // The window in the program's: its size follows the program's socket.
    plug_ = gtk_plug_new(static_cast<::Window>(settings_.socket_window));
    const int scale = std::max(1, gtk_widget_get_scale_factor(plug_));
    gtk_window_set_default_size(GTK_WINDOW(plug_), static_cast<int>(settings_.size.width) / scale,
                                static_cast<int>(settings_.size.height) / scale);
    // Taken out of the program's window (the program went away): it is
    // never shown on its own.
    g_signal_connect(plug_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                       std::_Exit(0);
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(plug_), GTK_WIDGET(view_));
    gtk_widget_show(plug_);
    show(settings_.visible);
    pending_url_ = settings_.url;
    if (settings_.top_frame_documents.empty()) {
      rule_ready();
    } else {
      set_top_frame_rule();
    }
    return {};
  }

  void obey(const ViewCommand& command) {
    std::visit(
        [this](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, ViewNavigate>) {
            navigate(c.url);
          } else if constexpr (std::is_same_v<T, ViewShow>) {
            show(c.visible);
          } else if constexpr (std::is_same_v<T, ViewEval>) {
            eval(c);
          } else if constexpr (std::is_same_v<T, ViewProcessIdAsked>) {
            Channel::tell(ViewProcessIdDone{c.id, web_process_of(view_)});
          }
          // A second start is no command: the view has its settings.
        },
        command);
  }

 private:
  void navigate(const std::string& url) {
    if (rule_ready_) {
      webkit_web_view_load_uri(view_, url.c_str());
    } else {
      pending_url_ = url;
    }
  }

  void show(bool visible) {
    if (visible) {
      gtk_widget_show(GTK_WIDGET(view_));
    } else {
      gtk_widget_hide(GTK_WIDGET(view_));
    }
  }

  void eval(const ViewEval& eval) {
    struct Pending {
      std::uint64_t id;
      std::size_t max_length;
    };
    webkit_web_view_evaluate_javascript(
        view_, eval.script.c_str(), static_cast<gssize>(eval.script.size()), host_script_world, nullptr, nullptr,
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
          Channel::tell(ViewEvalDone{pending->id, std::move(answer)});
        },
        new Pending{eval.id, static_cast<std::size_t>(eval.max_length)});
  }

  // The page loads once the top frame's rule is in place; a rule that cannot
  // be compiled leaves the view empty.
  void set_top_frame_rule() {
    // WebKit keeps compiled rules in a folder. Without a data folder that is
    // a private temporary one, removed once the rule is in memory.
    std::filesystem::path folder = std::filesystem::path(settings_.data_dir) / "content-rules";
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
    TopFrameRule::set(this, folder, std::move(temporary), top_frame_rules(settings_.top_frame_documents));
  }

  // Sets the top frame's rule from its folder: the rule compiled on an
  // earlier start when one of the same source is kept there (compiling it
  // again on every start costs time and about a megabyte that stays), else
  // compiled now, once the rules compiled from other sources are dropped.
  class TopFrameRule {
   public:
    static void set(PageView* view, const std::filesystem::path& folder, std::filesystem::path temporary,
                    std::string rules) {
      auto* rule = new TopFrameRule(view, folder, std::move(temporary), std::move(rules));
      webkit_user_content_filter_store_load(rule->store_, rule->identifier_.c_str(), nullptr, on_loaded, rule);
    }
    TopFrameRule(const TopFrameRule&) = delete;
    TopFrameRule& operator=(const TopFrameRule&) = delete;
    ~TopFrameRule() { g_object_unref(store_); }

   private:
    TopFrameRule(PageView* view, const std::filesystem::path& folder, std::filesystem::path temporary,
                 std::string rules)
        : view_(view),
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

    // Ends this setting: the filter to the view, or the error to the program.
    void done(WebKitUserContentFilter* filter, GError* error) {
      std::unique_ptr<TopFrameRule> ending(this);
      const std::string message = error ? error->message : "no rule";
      if (error) g_error_free(error);
      // The temporary folder goes before the page loads.
      if (!temporary_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(temporary_, ignored);
      }
      if (!filter) {
        view_->rule_failed(message);
        return;
      }
      webkit_user_content_manager_add_filter(view_->content_, filter);
      webkit_user_content_filter_unref(filter);
      view_->rule_ready();
    }

    PageView* view_;
    std::filesystem::path temporary_;
    WebKitUserContentFilterStore* store_;
    std::string rules_;
    std::string identifier_;
    std::vector<std::string> stale_;
  };

  void rule_failed(const std::string& why) {
    Channel::tell(ViewLoadFailed{pending_url_, "the top frame's rule could not be set: " + why});
  }

  void rule_ready() {
    rule_ready_ = true;
    webkit_web_view_load_uri(view_, std::exchange(pending_url_, std::string()).c_str());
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

  // The view's address as the program knows it: WebKit forgets the address
  // of a load that failed, but the view still stands for it, empty, so that
  // asking for it again does not load it again.
  void tell_address() {
    std::string address = failed_url_;
    if (address.empty()) {
      const char* uri = webkit_web_view_get_uri(view_);
      address = uri ? uri : "";
    }
    if (address == told_address_) return;
    told_address_ = address;
    Channel::tell(ViewAddress{std::move(address)});
  }

  // The page's own address past the bound: what it costs, it costs here,
  // and the view ends rather than go on holding it.
  static void on_address(WebKitWebView* view, GParamSpec*, gpointer data) {
    const char* uri = webkit_web_view_get_uri(view);
    const std::size_t length = uri ? std::strlen(uri) : 0;
    if (length > view_address_max_bytes) {
      Channel::end_with(fmt::format("its page's address grew to {} bytes, past {}", length, view_address_max_bytes));
    }
    static_cast<PageView*>(data)->tell_address();
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    for (const auto& known : web_process_reasons) {
      if (known.reason == reason) Channel::end_with(known.text);
    }
    Channel::end_with("its page's process ended");
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<PageView*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      self->load_failed_ = false;
      self->failed_url_.clear();
      self->tell_address();
    }
    // A failed load finishes too: it is no page load.
    if (self->load_failed_ || (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED)) return;
    const char* uri = webkit_web_view_get_uri(view);
    Channel::tell(ViewLoad{{event == WEBKIT_LOAD_STARTED ? PageLoad::Phase::started : PageLoad::Phase::finished,
                            uri ? uri : ""}});
  }

  // A top-frame load that failed. WebKit's own error page is never shown:
  // the view keeps the page it had, or stays empty.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* failing_uri, GError* error,
                                 gpointer data) {
    auto* self = static_cast<PageView*>(data);
    self->load_failed_ = true;
    const std::string url = failing_uri ? failing_uri : "";
    if (g_error_matches(error, WEBKIT_POLICY_ERROR, blocked_by_content_rule)) {
      Channel::tell(ViewRefused{self->navigation_to(url)});
    } else if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
               !g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
      self->failed_url_ = view_text_cut(url, view_address_max_bytes);
      self->tell_address();
      Channel::tell(ViewLoadFailed{url, error ? error->message : "the load failed"});
    }
    return TRUE;
  }

  // A navigation to `url` as the program hears of it, with whether the user
  // started the latest one to that address.
  Navigation navigation_to(const std::string& url) const {
    Navigation navigation{url, false, url.size() > view_address_max_bytes};
    for (auto it = recent_navigations_.rbegin(); it != recent_navigations_.rend(); ++it) {
      if (it->length == url.size() && url.starts_with(it->start)) {
        navigation.user_gesture = it->user_gesture;
        break;
      }
    }
    return navigation;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<PageView*>(data);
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
    const std::string_view url = uri ? uri : "";
    const bool gesture = webkit_navigation_action_is_user_gesture(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      Channel::tell(ViewNewWindow{{std::string(url), gesture, url.size() > view_address_max_bytes}});
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Any frame may ask: the top frame's rule decides for the top frame. The
    // record keeps the start of each address and its length, no more.
    self->recent_navigations_.push_back(
        {view_text_cut(url, view_address_max_bytes), url.size(), gesture});
    if (self->recent_navigations_.size() > recent_navigations_kept) self->recent_navigations_.pop_front();
    return FALSE;
  }

  // WebKit asks for the view of a new window (window.open, a link to a new
  // window) without a policy decision first: the program hears of it, and
  // the window never opens.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    const char* uri = action ? webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)) : nullptr;
    const std::string url = uri ? uri : "";
    const bool gesture = action && webkit_navigation_action_is_user_gesture(action);
    Channel::tell(ViewNewWindow{{url, gesture, url.size() > view_address_max_bytes}});
    return nullptr;
  }

  static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

  // Test builds: a certificate issued by the test web root for the page's
  // own host is let through for that host, then the page loads again.
  static gboolean on_tls_errors(WebKitWebView* view, const char* failing_uri, GTlsCertificate* certificate,
                                GTlsCertificateFlags, gpointer data) {
    auto* self = static_cast<PageView*>(data);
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

  // One policy answer of the record: the start of its address, how long the
  // whole address was, and whether the user started it.
  struct RecentNavigation {
    std::string start;
    std::size_t length = 0;
    bool user_gesture = false;
  };

  ViewStart settings_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GTlsCertificate* root_ = nullptr;
  // Until the top frame's rule is in place, the address to load then.
  bool rule_ready_ = false;
  std::string pending_url_;
  bool load_failed_ = false;
  // The address of a failed load while the view shows nothing newer.
  std::string failed_url_;
  std::string told_address_;
  std::deque<RecentNavigation> recent_navigations_;
  WebKitWebView* view_ = nullptr;
  GtkWidget* plug_ = nullptr;
};

// One message of the channel, or nothing once the program closed it.
std::optional<std::string> receive() {
  std::string message(view_message_max_bytes, '\0');
  for (;;) {
    const ssize_t got = ::recv(view_process_channel, message.data(), message.size(), MSG_TRUNC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || static_cast<std::size_t>(got) > message.size()) return std::nullopt;
    message.resize(static_cast<std::size_t>(got));
    return message;
  }
}

gboolean on_channel(gint, GIOCondition, gpointer data) {
  auto* view = static_cast<PageView*>(data);
  auto message = receive();
  // The program closed the channel, or broke its own rules: the view ends.
  if (!message) std::_Exit(0);
  auto command = parse_view_command(*message);
  if (!command) std::_Exit(channel_refused);
  guarded([&] { view->obey(*command); });
  return G_SOURCE_CONTINUE;
}

// Whether descriptor 3 is the channel the program made: a socket of
// datagrams in order. Anything else (the switch typed by hand) is refused.
bool channel_is_ours() {
  int type = 0;
  socklen_t size = sizeof type;
  return ::getsockopt(view_process_channel, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_SEQPACKET;
}

[[noreturn]] void run_view_process(const char* program) {
  if (!channel_is_ours()) {
    std::fprintf(stderr, "%s is for the program itself\n", view_process_switch.data());
    std::_Exit(channel_refused);
  }
  // Started from the program's open file, the process is named after it.
  ::prctl(PR_SET_NAME, std::filesystem::path(program).filename().c_str());
  // Nothing this process starts inherits the channel; and the process never
  // outlives the program.
  ::fcntl(view_process_channel, F_SETFD, FD_CLOEXEC);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) std::_Exit(0);
  auto first = receive();
  if (!first) std::_Exit(0);
  auto start = parse_view_command(*first);
  if (!start || !std::holds_alternative<ViewStart>(*start)) std::_Exit(channel_refused);

  if (!open_x11_display()) std::_Exit(display_refused);
  // The program's window may go at any moment: a call on it fails, nothing
  // more.
  platform::x11_install_error_handler(gdk_x11_display_get_xdisplay(gdk_display_get_default()));
  // Lives as long as the process.
  auto* view = new PageView(std::get<ViewStart>(std::move(*start)));
  if (auto built = view->build(); !built) Channel::end_with(built.error());
  g_unix_fd_add(view_process_channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_channel, view);
  gtk_main();
  std::_Exit(0);
}

}  // namespace
}  // namespace plexa::fw::gtk

namespace plexa::fw {

void run_child_webview_process_if_asked(int argc, char** argv) {
  if (argc >= 2 && argv[1] == view_process_switch) gtk::run_view_process(argv[0]);
}

}  // namespace plexa::fw
