/* Loaded by WebKitGTK into every web process of the host. It tells what
   WebKitGTK never tells the host: which process renders a page. And, in the
   web context of the app's own windows only, it carries the top frame's
   command calls to the host as messages of the page, the quickest way from a
   page to the host and back; the host learns the calling view from WebKit,
   and the frame's address is WebKit's, not the page's. */
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include "messages.h"

static WebKitWebExtension* the_extension = NULL;

/* The page script's settle function, kept on the page while its window
   object lives: the engine then hands every call the same wrapper instead of
   making one per call. */
static const char kSettleKey[] = "plexa-ipc-settle";

/* The script context of the page's top frame, kept on the page while its
   window object lives: events go to the page script there. */
static const char kContextKey[] = "plexa-top-frame-context";

/* Hands a batch of events to the page script of the top frame, when the
   page has it. */
static void deliver_events(WebKitWebPage* page, WebKitUserMessage* message) {
  GVariant* parameters = webkit_user_message_get_parameters(message);
  JSCContext* context = g_object_get_data(G_OBJECT(page), kContextKey);
  if (!context || !parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) return;
  const char* listeners = NULL;
  g_variant_get_child(parameters, 0, "&s", &listeners);
  JSCValue* api = jsc_context_get_value(context, "__PLEXA__");
  if (jsc_value_is_object(api)) {
    /* The payload texts go to the script from the message's own bytes (its
       closing NUL left out), read once as UTF-8: a text made from a C string
       would first be widened to two bytes a character. */
    GVariant* payload_variant = g_variant_get_child_value(parameters, 1);
    GBytes* serialized = g_variant_get_data_as_bytes(payload_variant);
    const gsize size = g_bytes_get_size(serialized);
    GBytes* text = g_bytes_new_from_bytes(serialized, 0, size > 0 ? size - 1 : 0);
    JSCValue* payloads = jsc_value_new_string_from_bytes(context, text);
    JSCValue* ignored = jsc_value_object_invoke_method(api, "__deliver", G_TYPE_STRING, listeners, JSC_TYPE_VALUE,
                                                       payloads, G_TYPE_NONE);
    if (ignored) g_object_unref(ignored);
    jsc_context_clear_exception(context);
    g_object_unref(payloads);
    g_bytes_unref(text);
    g_bytes_unref(serialized);
    g_variant_unref(payload_variant);
  }
  g_object_unref(api);
}

static gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer data) {
  (void)data;
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, kEventsMessage) == 0) {
    deliver_events(page, message);
    return TRUE;
  }
  if (g_strcmp0(name, kEventsTakenMessage) == 0) {
    deliver_events(page, message);
    webkit_user_message_send_reply(message, webkit_user_message_new(kEventsTakenMessage, NULL));
    return TRUE;
  }
  return FALSE;
}

/* One call of the page waiting for the host's answer: its id and the page
   script's settle(id, kind, answer), the same function for every call. */
typedef struct {
  guint32 id;
  JSCValue* settle;
} PendingCall;

/* Hands the host's answer to one call to the page: settle(id, kind, text or
   ArrayBuffer). */
static void on_ipc_reply(GObject* source, GAsyncResult* result, gpointer data) {
  PendingCall* call = data;
  JSCContext* context = jsc_value_get_context(call->settle);
  GError* error = NULL;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : NULL;
  JSCValue* ignored = NULL;
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uay)"))) {
    guint32 kind = kIpcRejection;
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
      JSCValue* buffer = jsc_value_typed_array_get_buffer(array);
      ignored = jsc_value_function_call(call->settle, G_TYPE_UINT, call->id, G_TYPE_UINT, kind, JSC_TYPE_VALUE,
                                        buffer, G_TYPE_NONE);
      g_object_unref(buffer);
      g_object_unref(array);
    } else {
      /* Text goes over as a string argument: no wrapper object per answer. */
      gchar* text = g_strndup(bytes, size);
      ignored = jsc_value_function_call(call->settle, G_TYPE_UINT, call->id, G_TYPE_UINT, kind, G_TYPE_STRING, text,
                                        G_TYPE_NONE);
      g_free(text);
    }
    g_variant_unref(body);
  } else {
    ignored = jsc_value_function_call(call->settle, G_TYPE_UINT, call->id, G_TYPE_UINT, (guint32)kIpcRejection,
                                      G_TYPE_STRING, error ? error->message : "the host gave no answer", G_TYPE_NONE);
  }
  if (ignored) g_object_unref(ignored);
  g_object_unref(call->settle);
  g_free(call);
  if (reply) g_object_unref(reply);
  g_clear_error(&error);
}

/* __plexa_ipc(command, arguments JSON, call id, settle) on the top frame of
   the page whose id is `data`. */
static void on_ipc_call(const char* command, const char* arguments, guint32 id, JSCValue* settle, gpointer data) {
  WebKitWebPage* page = webkit_web_extension_get_page(the_extension, GPOINTER_TO_SIZE(data));
  if (!page || !command || !arguments || !jsc_value_is_function(settle)) return;
  const char* uri = webkit_web_page_get_uri(page);
  WebKitUserMessage* message =
      webkit_user_message_new(kIpcMessage, g_variant_new("(sss)", command, arguments, uri ? uri : ""));
  if (g_object_get_data(G_OBJECT(page), kSettleKey) != settle) {
    g_object_set_data_full(G_OBJECT(page), kSettleKey, g_object_ref(settle), g_object_unref);
  }
  PendingCall* call = g_new(PendingCall, 1);
  call->id = id;
  call->settle = g_object_ref(settle);
  webkit_web_page_send_message_to_view(page, message, NULL, on_ipc_reply, call);
}

static void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                                     gpointer data) {
  (void)data;
  if (world != webkit_script_world_get_default() || !webkit_frame_is_main_frame(frame)) return;
  g_object_set_data(G_OBJECT(page), kSettleKey, NULL);
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  g_object_set_data_full(G_OBJECT(page), kContextKey, g_object_ref(context), g_object_unref);
  JSCValue* function =
      jsc_value_new_function(context, kIpcFunction, G_CALLBACK(on_ipc_call),
                             GSIZE_TO_POINTER((gsize)webkit_web_page_get_id(page)), NULL, G_TYPE_NONE, 4,
                             G_TYPE_STRING, G_TYPE_STRING, G_TYPE_UINT, JSC_TYPE_VALUE);
  jsc_context_set_value(context, kIpcFunction, function);
  g_object_unref(function);
  g_object_unref(context);
}

/* The host learns the page's process from the process itself, before the
   page runs a line of script and without asking: a page that hangs later
   still has its process known. */
static void on_page_created(WebKitWebExtension* extension, WebKitWebPage* page, gpointer data) {
  (void)extension;
  (void)data;
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), NULL);
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(kWebProcessStartedMessage, g_variant_new_uint32((guint32)getpid())), NULL, NULL,
      NULL);
}

/* The host's word on whether pages of this web context get the command
   function: a boolean, true only for the app's own windows. */
G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                    GVariant* user_data) {
  the_extension = extension;
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), NULL);
  const gboolean bridge =
      user_data && g_variant_is_of_type(user_data, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(user_data);
  if (!bridge) return;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   NULL);
}
