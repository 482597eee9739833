// Opening URLs with the desktop's handler, and the global-shortcut service.
// Framework internals; public for tests.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "framework/services.hpp"

namespace plexa::fw::opener {

// {"xdg-open", url}: the URL is one argv element, never shell text. Empty
// and non-absolute input is refused.
std::expected<std::vector<std::string>, std::string> argv_for(const std::string& url);

class XdgOpener : public Opener {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override;
};

}  // namespace plexa::fw::opener
