#include <cstdio>

#include "framework/gtk.hpp"
#include "lib/lib.hpp"
#include "platform/desktop_tray.hpp"

int main() {
  auto backend = plexa::fw::make_gtk_backend();
  if (!backend) {
    std::fprintf(stderr, "error while building Plexa: %s\n", backend.error().c_str());
    return 1;
  }
  plexa::lib_run(std::move(*backend), plexa::platform::make_desktop_tray_host());
}
