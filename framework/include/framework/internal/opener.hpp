// Opening URLs with the desktop's handler. Framework internals; public for
// tests.
#pragma once

#include "framework/services.hpp"

namespace plexa::fw::opener {

class XdgOpener : public Opener {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override;
};

}  // namespace plexa::fw::opener
