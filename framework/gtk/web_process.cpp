// Which web process renders a view, known without asking the page: a page
// that hangs cannot answer, and the host must still find its process to end
// it. The web-process extension names its process as the page is created,
// before any script of the page runs; WebKit has its process's own word by
// then (a process stopped or killed before that ends the program in WebKit:
// only a process that named itself is ever handed out). The record lives on
// the view (as object data) and forgets the process when WebKit says it
// ended.
#include <unistd.h>

#include <string>

#include "gtk_backend.hpp"
#include "platform/process_tree.hpp"
#include "web_extension/messages.h"

namespace plexa::fw::gtk {
namespace {

constexpr char kRecordKey[] = "plexa-web-process";

struct WebProcessRecord {
  std::function<void(std::uint32_t)> on_started;
  std::optional<std::uint32_t> pid;
};

WebProcessRecord* record_of(WebKitWebView* view) {
  return static_cast<WebProcessRecord*>(g_object_get_data(G_OBJECT(view), kRecordKey));
}

// A web process below this program: a sandboxed or foreign id never is.
bool own_web_process(std::uint32_t pid) {
  return pid != 0 && platform::process_descends_from(pid, static_cast<std::uint32_t>(::getpid())) &&
         platform::process_program_name(pid) == "WebKitWebProcess";
}

gboolean on_named(WebKitWebView* view, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kWebProcessStartedMessage) != 0) return FALSE;
  guarded([&] {
    GVariant* parameters = webkit_user_message_get_parameters(message);
    auto* record = record_of(view);
    if (!record || !parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_UINT32)) return;
    const std::uint32_t pid = g_variant_get_uint32(parameters);
    if (!own_web_process(pid)) return;
    record->pid = pid;
    if (record->on_started) record->on_started(pid);
  });
  return TRUE;
}

void on_ended(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  if (auto* record = record_of(view)) record->pid.reset();
}

}  // namespace

void watch_web_process(WebKitWebView* view, std::function<void(std::uint32_t)> on_started) {
  g_object_set_data_full(G_OBJECT(view), kRecordKey, new WebProcessRecord{std::move(on_started), std::nullopt},
                         [](gpointer record) { delete static_cast<WebProcessRecord*>(record); });
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_named), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_ended), nullptr);
}

std::expected<std::uint32_t, std::string> web_process_of(WebKitWebView* view) {
  const auto* record = record_of(view);
  if (!record || !record->pid) return std::unexpected(std::string("no web process has named itself for the page"));
  if (!own_web_process(*record->pid)) {
    return std::unexpected("process " + std::to_string(*record->pid) + " that rendered the page is gone");
  }
  return *record->pid;
}

}  // namespace plexa::fw::gtk
