// The settings hive the program shares with its installer, registered once
// with the application (tests register their own first).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "framework/app.hpp"
#include "platform/registry.hpp"

namespace plexa {

std::expected<std::shared_ptr<platform::Registry>, std::string> settings_hive(const fw::App& app);

}  // namespace plexa
