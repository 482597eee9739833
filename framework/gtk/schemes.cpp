// The host's URI schemes: native: (the app's pages), ipc: (commands) and
// the application's own asynchronous schemes.
#include <libsoup/soup.h>

#include "gtk_backend.hpp"
#include "web_extension/messages.h"

namespace plexa::fw::gtk {
namespace {

// Commands carry JSON arguments; anything larger is refused unread.
constexpr gsize kMaxBody = 64 * 1024 * 1024;

// What on_custom needs to know about the scheme it serves. Each registration owns one on the heap
// and holds its own copy of the name, so the caller's list may go once register_schemes returns.
struct SchemeBinding {
  GtkBackend* backend;
  std::string scheme;
};

// Answers the request with the whole body in memory. It is called directly from handlers that have
// their answer at once, and through finisher for those that get it later.
void finish(WebKitURISchemeRequest* request, const SchemeResponse& response) {
  // g_bytes_new copies the body, so the response may be destroyed on return while WebKit still
  // reads the stream.
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    // Header names are compared without regard to case. A content type is given to WebKit as the
    // response's own type and also stays among the headers appended below.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(answer, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
  // These release only the references made here; the request and the stream keep what they still
  // need.
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A completion usable from any thread: the request is finished on the main
// thread, and the reference taken here is released there.
std::function<void(SchemeResponse)> finisher(GtkBackend& backend, WebKitURISchemeRequest* request) {
  // The handler returns before the answer exists, so this reference keeps the request alive until
  // then. It is taken once here, not per copy of the returned function, so the function must be
  // called exactly once: a second call would release it twice, and without a call the request
  // stays unanswered and is never freed.
  g_object_ref(request);
  return [&backend, request](SchemeResponse response) {
    backend.post_to_main([request, response = std::move(response)] {
      finish(request, response);
      g_object_unref(request);
    });
  };
}

Headers request_headers(WebKitURISchemeRequest* request) {
  Headers headers;
  if (SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request)) {
    // The callback runs during this call, so passing the address of a local is fine. It captures
    // nothing, as it must to convert to a C function pointer, and reaches the list through the
    // last argument.
    soup_message_headers_foreach(
        soup,
        [](const char* name, const char* value, gpointer out) {
          static_cast<Headers*>(out)->emplace_back(name, value);
        },
        &headers);
  }
  return headers;
}

// Reads the body in pieces of up to 16384 bytes. An absent body gives an empty string; nullopt
// means a read error or more than kMaxBody bytes, so callers can tell the two apart.
std::optional<std::string> request_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return std::string();
  std::string body;
  char buffer[16384];
  std::optional<std::string> result;
  while (true) {
    const gssize n = g_input_stream_read(stream, buffer, sizeof(buffer), nullptr, nullptr);
    // The error test comes first, because -1 cast to gsize would be enormous. The size is tested
    // before appending, so the string never grows past the limit; a body of exactly kMaxBody bytes
    // still passes.
    if (n < 0 || body.size() + static_cast<gsize>(n) > kMaxBody) break;
    if (n == 0) {
      result = std::move(body);
      break;
    }
    body.append(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return result;
}

std::string safe(const char* text) { return text ? text : ""; }

void on_native(WebKitURISchemeRequest* request, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  guarded([&] {
    finish(request, serve_app_page(backend->host().context(), safe(webkit_uri_scheme_request_get_path(request))));
  });
}

void on_ipc(WebKitURISchemeRequest* request, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  guarded([&] {
    const std::string method = safe(webkit_uri_scheme_request_get_http_method(request));
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const std::string label = view ? webview_label(view) : "";
    // Both checks come before the body is read. When both fail, the missing window is the reason
    // given.
    if (method != "POST" || label.empty()) {
      finish(request, ipc_http_response({IpcAnswer::Kind::rejection,
                                         label.empty() ? "no calling window" : "commands are POST requests"}));
      return;
    }
    auto body = request_body(request);
    if (!body) {
      finish(request, ipc_http_response({IpcAnswer::Kind::rejection, "the arguments could not be read"}));
      return;
    }
    std::optional<std::string> origin;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      if (const char* value = soup_message_headers_get_one(headers, "Origin")) origin = value;
    }
    std::string path = safe(webkit_uri_scheme_request_get_path(request));
    // One leading slash is dropped and the rest is unescaped, so "/save%20all" becomes "save all".
    // A malformed escape makes g_uri_unescape_string return null, which goes on as an empty
    // command name.
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    char* command = g_uri_unescape_string(path.c_str(), nullptr);
    // From here the request is answered through complete alone, whenever the host has its answer.
    auto complete = finisher(*backend, request);
    IpcRequest ipc{command ? command : "", std::move(*body), std::move(origin), label,
                   safe(webkit_web_view_get_uri(view)),
                   [complete](IpcAnswer answer) { complete(ipc_http_response(answer)); }};
    g_free(command);
    backend->host().handle_ipc(std::move(ipc));
  });
}

// The reply to a page's command message, sent on the main thread.
void reply_to_page(WebKitUserMessage* message, const IpcAnswer& answer) {
  const guint32 kind = answer.kind == IpcAnswer::Kind::json    ? kIpcJson
                       : answer.kind == IpcAnswer::Kind::bytes ? kIpcBytes
                                                               : kIpcRejection;
  // The array is built from a copy of the answer's bytes. Each new variant and the reply message
  // start with a floating reference that the call receiving them takes over, so nothing is
  // released here.
  GVariant* body = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, answer.body.data(), answer.body.size(), 1);
  webkit_user_message_send_reply(message, webkit_user_message_new(kIpcMessage, g_variant_new("(u@ay)", kind, body)));
}

// The origin of the frame's URI as WebKit computes it; none for an opaque
// one, as a fetch from it carries none either.
std::optional<std::string> uri_origin(const char* uri) {
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
  if (!origin) return std::nullopt;
  std::optional<std::string> text;
  // An origin without a text form leaves the result empty, the same as no origin at all.
  if (gchar* written = webkit_security_origin_to_string(origin)) {
    text = written;
    g_free(written);
  }
  webkit_security_origin_unref(origin);
  return text;
}

void on_custom(WebKitURISchemeRequest* request, gpointer data) {
  auto* binding = static_cast<SchemeBinding*>(data);
  guarded([&] {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    // Unlike ipc:, any method is passed on, and a request without a view goes through with an
    // empty label.
    SchemeRequest scheme_request{safe(webkit_uri_scheme_request_get_http_method(request)),
                                 safe(webkit_uri_scheme_request_get_uri(request)),
                                 safe(webkit_uri_scheme_request_get_path(request)),
                                 request_headers(request),
                                 request_body(request).value_or(std::string()),
                                 view ? webview_label(view) : ""};
    // The responder ends in finisher, so the application may answer after this handler has
    // returned and from another thread.
    binding->backend->host().handle_scheme(binding->scheme, std::move(scheme_request),
                                           make_scheme_responder(finisher(*binding->backend, request)));
  });
}

}  // namespace

// Handles the same commands as on_ipc, arriving as a user message instead of a request, and passes
// them to the same handle_ipc. FALSE leaves messages of other names to other handlers; a message
// with the command name is claimed with TRUE, even when it is rejected.
gboolean on_page_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(message), kIpcMessage) != 0) return FALSE;
  auto* backend = static_cast<GtkBackend*>(data);
  guarded([&] {
    GVariant* parameters = webkit_user_message_get_parameters(message);
    const std::string label = webview_label(view);
    // The type is checked before unpacking, since g_variant_get requires a format that matches the
    // value.
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")) || label.empty()) {
      reply_to_page(message, {IpcAnswer::Kind::rejection, label.empty() ? "no calling window" : "malformed call"});
      return;
    }
    const char* command = nullptr;
    const char* body = nullptr;
    const char* frame_uri = nullptr;
    // With "&s" the pointers are borrowed from the message's parameters, so they are not freed
    // here.
    g_variant_get(parameters, "(&s&s&s)", &command, &body, &frame_uri);
    // The reply is sent after this handler returns, so the message needs its own reference. The
    // posted task releases it after replying, which makes the answer function one to call exactly
    // once.
    g_object_ref(message);
    IpcRequest ipc{command, body, uri_origin(frame_uri), label, safe(webkit_web_view_get_uri(view)),
                   [backend, message](IpcAnswer answer) {
                     backend->post_to_main([message, answer = std::move(answer)] {
                       reply_to_page(message, answer);
                       g_object_unref(message);
                     });
                   }};
    backend->host().handle_ipc(std::move(ipc));
  });
  return TRUE;
}

namespace {

// Secure keeps WebKit from treating the scheme as mixed content on https pages; CORS enabled lets
// pages of another origin send it cross-origin requests.
void allow_fetch(WebKitWebContext* context, const char* scheme) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
}

}  // namespace

// The handlers keep the backend's bare address, so it must outlive the web context's use of these
// schemes.
void register_schemes(GtkBackend& backend, const std::vector<std::string>& custom_schemes) {
  WebKitWebContext* context = backend.web_context();
  webkit_web_context_register_uri_scheme(context, "native", on_native, &backend, nullptr);
  allow_fetch(context, "native");
  webkit_web_context_register_uri_scheme(context, "ipc", on_ipc, &backend, nullptr);
  allow_fetch(context, "ipc");
  for (const std::string& scheme : custom_schemes) {
    // The context owns the binding and deletes it through the function given last. The two schemes
    // above pass nullptr there, because their data is the backend itself, which is not theirs to
    // delete.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_custom, new SchemeBinding{&backend, scheme},
                                           [](gpointer data) { delete static_cast<SchemeBinding*>(data); });
    allow_fetch(context, scheme.c_str());
  }
}

}  // namespace plexa::fw::gtk
