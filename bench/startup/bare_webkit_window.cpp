// The baseline of startup_bench: a bare WebKitGTK window, no plexa code. It
// serves the files of one folder under its own URI scheme (the program's main
// page comes from a scheme of its own too), loads `index.html` from it and
// appends "loaded" to a file once the load has finished; then it runs until
// it is killed.
//
//   bare_webkit_window <page folder> <file to tell>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kScheme = "native";

const char* mime_type_of(const std::string& path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (path.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

void serve_file(WebKitURISchemeRequest* request, gpointer folder) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  gchar* file = g_build_filename(static_cast<const char*>(folder), path.c_str(), nullptr);
  gchar* bytes = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (path.find("..") == std::string::npos && g_file_get_contents(file, &bytes, &length, &error)) {
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(length), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), mime_type_of(path));
    g_object_unref(stream);
  } else {
    if (!error) error = g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_NOENT, "not served");
    webkit_uri_scheme_request_finish_error(request, error);
  }
  if (error) g_error_free(error);
  g_free(file);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer tell_path) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (FILE* tell = std::fopen(static_cast<const char*>(tell_path), "a")) {
    std::fputs("loaded\n", tell);
    std::fclose(tell);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <page folder> <file to tell>\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, serve_file, argv[1], nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), argv[2]);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "native://localhost/index.html");
  gtk_main();
}
