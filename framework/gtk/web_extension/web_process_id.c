/* Loaded by WebKitGTK into every web process of the host. It answers what
   WebKitGTK never tells the host: which process renders a page. And it
   carries the top frame's command calls to the host as messages of the page,
   the quickest way from a page to the host and back; the host learns the
   calling view from WebKit, and the frame's address is WebKit's, not the
   page's. */
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include "messages.h"

static WebKitWebExtension* the_extension = NULL;

static gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer data) {
  (void)page;
  (void)data;
  if (g_strcmp0(webkit_user_message_get_name(message), kWebProcessIdMessage) != 0) return FALSE;
  webkit_user_message_send_reply(
      message, webkit_user_message_new(kWebProcessIdMessage, g_variant_new_uint32((guint32)getpid())));
  return TRUE;
}

/* The host's answer to one call, handed to the page's completion as
   (kind, text or ArrayBuffer). */
static void on_ipc_reply(GObject* source, GAsyncResult* result, gpointer data) {
  JSCValue* done = data;
  JSCContext* context = jsc_value_get_context(done);
  GError* error = NULL;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  guint32 kind = kIpcRejection;
  JSCValue* value = NULL;
  GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : NULL;
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uay)"))) {
    GVariant* body = NULL;
    g_variant_get(parameters, "(u@ay)", &kind, &body);
    gsize size = 0;
    const gchar* bytes = g_variant_get_fixed_array(body, &size, 1);
    if (kind == kIpcBytes) {
      /* Copied into memory of the JavaScript engine's own: a buffer over
         outside memory is not allowed in a web process. */
      JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
      gsize length = 0;
      guint8* target = jsc_value_typed_array_get_data(array, &length);
      if (size > 0 && length == size) memcpy(target, bytes, size);
      value = jsc_value_typed_array_get_buffer(array);
      g_object_unref(array);
    } else {
      gchar* text = g_strndup(bytes, size);
      value = jsc_value_new_string(context, text);
      g_free(text);
    }
    g_variant_unref(body);
  } else {
    kind = kIpcRejection;
    value = jsc_value_new_string(context, error ? error->message : "the host gave no answer");
  }
  JSCValue* ignored = jsc_value_function_call(done, G_TYPE_UINT, kind, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (ignored) g_object_unref(ignored);
  g_object_unref(value);
  g_object_unref(done);
  if (reply) g_object_unref(reply);
  g_clear_error(&error);
}

/* __plexa_ipc(command, arguments JSON, completion) on the top frame of the
   page whose id is `data`. */
static void on_ipc_call(const char* command, const char* arguments, JSCValue* done, gpointer data) {
  WebKitWebPage* page = webkit_web_extension_get_page(the_extension, GPOINTER_TO_SIZE(data));
  if (!page || !command || !arguments || !jsc_value_is_function(done)) return;
  const char* uri = webkit_web_page_get_uri(page);
  WebKitUserMessage* message =
      webkit_user_message_new(kIpcMessage, g_variant_new("(sss)", command, arguments, uri ? uri : ""));
  webkit_web_page_send_message_to_view(page, message, NULL, on_ipc_reply, g_object_ref(done));
}

static void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                                     gpointer data) {
  (void)data;
  if (world != webkit_script_world_get_default() || !webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* function =
      jsc_value_new_function(context, kIpcFunction, G_CALLBACK(on_ipc_call),
                             GSIZE_TO_POINTER((gsize)webkit_web_page_get_id(page)), NULL, G_TYPE_NONE, 3,
                             G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE);
  jsc_context_set_value(context, kIpcFunction, function);
  g_object_unref(function);
  g_object_unref(context);
}

static void on_page_created(WebKitWebExtension* extension, WebKitWebPage* page, gpointer data) {
  (void)extension;
  (void)data;
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), NULL);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  the_extension = extension;
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), NULL);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   NULL);
}
