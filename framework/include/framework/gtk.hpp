// The GTK 3 + WebKitGTK backend: real windows on X11.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "framework/backend.hpp"

namespace plexa::fw {

// Opens the X11 display on the calling thread, which becomes the main
// thread; an error when there is no display.
std::expected<std::unique_ptr<Backend>, std::string> make_gtk_backend();

}  // namespace plexa::fw
