// The tray host of the real program: a GtkStatusIcon on the X11 desktop's
// system tray.
#pragma once

#include <memory>

#include "platform/tray.hpp"

namespace plexa::platform {

// Needs GTK initialised on the calling (main) thread.
std::shared_ptr<TrayHost> make_status_icon_tray_host();

}  // namespace plexa::platform
