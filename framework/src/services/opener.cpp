/*
 * Opens a URL by passing it unchanged to the platform launcher and returning its result.
 */
#include "framework/internal/opener.hpp"

#include "platform/launcher.hpp"

namespace plexa::fw::opener {

std::expected<void, std::string> XdgOpener::open_url(const std::string& url) { return platform::open_url(url); }

}  // namespace plexa::fw::opener
