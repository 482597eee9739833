// The tray host of the real program: a StatusNotifierItem where the session
// runs a StatusNotifierItem host, the X11 system tray's XEmbed icon where
// only that runs (platform/gtk/desktop_tray.cpp).
#pragma once

#include <memory>

#include "platform/tray.hpp"

namespace plexa::platform {

// Needs GTK initialised on the calling (main) thread.
std::shared_ptr<TrayHost> make_desktop_tray_host();

}  // namespace plexa::platform
