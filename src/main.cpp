#include <malloc.h>

#include <string>
#include <vector>

#include "framework/gtk.hpp"
#include "lib/lib.hpp"
#include "platform/desktop_tray.hpp"

int main(int argc, char** argv) {
  // The ad rail's page is shown by this same program, started again in the
  // mode of a child webview's process: that mode is taken before anything.
  plexa::fw::run_child_webview_process_if_asked(argc, argv);
  // Each large buffer (a League event of a megabyte, its copies on its way
  // to a page) gets pages of its own, which go back to the system when it is
  // freed. glibc would raise this threshold after the first such free and
  // keep the later ones in its heaps, where a flood of them stays.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  plexa::lib_run(std::vector<std::string>(argv, argv + argc), plexa::fw::make_gtk_backend,
                 plexa::platform::make_desktop_tray_host);
}
