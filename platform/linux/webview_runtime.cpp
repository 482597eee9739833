/*
 * Looks for WebKitGTK at run time instead of linking to it, and answers with a version only when
 * the library loads, its three version functions resolve and an X display can be opened.
 */
#include "platform/webview_runtime.hpp"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <fmt/format.h>

namespace plexa::platform {

std::optional<std::string> webview_runtime_version() {
  void* library = ::dlopen("libwebkit2gtk-4.1.so.0", RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) return std::nullopt;
  using VersionPart = unsigned (*)();
  const auto major = reinterpret_cast<VersionPart>(::dlsym(library, "webkit_get_major_version"));
  const auto minor = reinterpret_cast<VersionPart>(::dlsym(library, "webkit_get_minor_version"));
  const auto micro = reinterpret_cast<VersionPart>(::dlsym(library, "webkit_get_micro_version"));
  std::optional<std::string> version;
  if (major != nullptr && minor != nullptr && micro != nullptr) {
    version = fmt::format("{}.{}.{}", major(), minor(), micro());
  }
  // Left loaded: unloading GTK's dependencies is not safe.
  if (!version || !display_reachable()) return std::nullopt;
  return version;
}

bool display_reachable() {
  // A null name makes Xlib use the DISPLAY variable; the connection serves only as a test and is
  // closed again at once.
  Display* display = ::XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  ::XCloseDisplay(display);
  return true;
}

}  // namespace plexa::platform
