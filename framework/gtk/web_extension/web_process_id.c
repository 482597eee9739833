/* Loaded by WebKitGTK into every web process of the host. WebKitGTK never
   tells the host which process renders a page; this extension answers that
   question from inside the process, for the page that is asked. */
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include "messages.h"

static gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer data) {
  (void)page;
  (void)data;
  if (g_strcmp0(webkit_user_message_get_name(message), kWebProcessIdMessage) != 0) return FALSE;
  webkit_user_message_send_reply(
      message, webkit_user_message_new(kWebProcessIdMessage, g_variant_new_uint32((guint32)getpid())));
  return TRUE;
}

static void on_page_created(WebKitWebExtension* extension, WebKitWebPage* page, gpointer data) {
  (void)extension;
  (void)data;
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), NULL);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), NULL);
}
