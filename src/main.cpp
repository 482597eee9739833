#include <string>
#include <vector>

#include "framework/gtk.hpp"
#include "lib/lib.hpp"
#include "platform/desktop_tray.hpp"

int main(int argc, char** argv) {
  plexa::lib_run(std::vector<std::string>(argv, argv + argc), plexa::fw::make_gtk_backend,
                 plexa::platform::make_desktop_tray_host);
}
