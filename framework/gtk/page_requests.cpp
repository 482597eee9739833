// What a page may ask of the desktop beyond its own view. Left to itself,
// WebKitGTK answers with UI of its own: a modal print dialog over the
// window, the whole window full screen, file and colour choosers,
// notifications, the pointer held, script dialogs, pop-up lists and menus.
// Each refusal here ends the request as a user's "no" would, so the page
// hears it (a cancelled chooser, a rejected promise, a denied permission, a
// false confirm) and nothing is left waiting.
#include "gtk_backend.hpp"

namespace plexa::fw::gtk {
namespace {

// Ends a request of the page with `end`, as a user's "no" would end it.
template <class Request, void (*end)(Request*)>
gboolean refuse(WebKitWebView*, Request* request, gpointer) {
  end(request);
  return TRUE;
}

gboolean refuse_print(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }

gboolean refuse_full_screen(WebKitWebView*, gpointer) { return TRUE; }

// alert, confirm, prompt and before-unload: closed unshown, as if dismissed.
gboolean refuse_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer) { return TRUE; }

// The same, but a hosted page that asks to stay when it is sent elsewhere
// is answered "leave": the app decides when it goes.
gboolean refuse_script_dialog_but_leave(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
  }
  return TRUE;
}

gboolean refuse_option_menu(WebKitWebView*, WebKitOptionMenu* menu, GdkEvent*, GdkRectangle*, gpointer) {
  webkit_option_menu_close(menu);
  return TRUE;
}

gboolean refuse_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

// The app's own pages keep the edit menu of a text field or a selection;
// back, forward and reload are no part of them.
gboolean edit_menu_only(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  return webkit_hit_test_result_context_is_editable(hit) || webkit_hit_test_result_context_is_selection(hit) ? FALSE
                                                                                                              : TRUE;
}

// A name and password asked for by the page or one of its frames: none is
// given, and the frame shows the server's refusal.
void give_no_credential(WebKitAuthenticationRequest* request) {
  webkit_authentication_request_authenticate(request, nullptr);
}

// WebKit shows a text field's suggestions from its data list in a pop-up
// window of its own, which no signal asks about: the list is switched off.
void turn_off_data_lists(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "DataListElement") == 0) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

}  // namespace

void refuse_desktop_requests(WebKitWebView* view, PageOwner owner) {
  // The page has no full screen to ask for; a video's own control that asks
  // all the same is refused.
  webkit_settings_set_enable_fullscreen(webkit_web_view_get_settings(view), FALSE);
  g_signal_connect(view, "enter-fullscreen", G_CALLBACK(refuse_full_screen), nullptr);
  g_signal_connect(view, "print", G_CALLBACK(refuse_print), nullptr);
  g_signal_connect(view, "run-file-chooser",
                   G_CALLBACK((refuse<WebKitFileChooserRequest, webkit_file_chooser_request_cancel>)), nullptr);
  g_signal_connect(view, "run-color-chooser",
                   G_CALLBACK((refuse<WebKitColorChooserRequest, webkit_color_chooser_request_cancel>)), nullptr);
  g_signal_connect(view, "show-notification", G_CALLBACK((refuse<WebKitNotification, webkit_notification_close>)),
                   nullptr);
  // Notifications, the pointer, the camera, the clipboard, the location, ...
  g_signal_connect(view, "permission-request",
                   G_CALLBACK((refuse<WebKitPermissionRequest, webkit_permission_request_deny>)), nullptr);
  if (owner == PageOwner::app) {
    g_signal_connect(view, "script-dialog", G_CALLBACK(refuse_script_dialog), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(edit_menu_only), nullptr);
    return;
  }
  g_signal_connect(view, "script-dialog", G_CALLBACK(refuse_script_dialog_but_leave), nullptr);
  // A page the app does not own shows nothing outside its rectangle: not
  // even its own select's list, a pop-up window that reaches past it.
  g_signal_connect(view, "context-menu", G_CALLBACK(refuse_context_menu), nullptr);
  g_signal_connect(view, "show-option-menu", G_CALLBACK(refuse_option_menu), nullptr);
  g_signal_connect(view, "authenticate", G_CALLBACK((refuse<WebKitAuthenticationRequest, give_no_credential>)),
                   nullptr);
  turn_off_data_lists(view);
}

}  // namespace plexa::fw::gtk
