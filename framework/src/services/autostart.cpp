/*
 * Turns start at login on and off through entries in the XDG autostart folder. Every operation
 * looks the folder up again and returns the error when that fails, so the object keeps nothing but
 * its constructor's arguments.
 */
#include <cerrno>

#include "common/files.hpp"
#include "framework/internal/autostart.hpp"
#include "platform/autostart_entries.hpp"

namespace plexa::fw::autostart {
namespace {

std::expected<std::unique_ptr<platform::AutostartEntries>, std::string> entries() {
  auto folder = platform::xdg_autostart_dir();
  if (!folder) return std::unexpected(folder.error());
  return platform::make_xdg_autostart_entries(*folder);
}

}  // namespace

XdgAutostart::XdgAutostart(std::string identifier, std::string name, std::filesystem::path program,
                           std::vector<std::string> args)
    : identifier_(std::move(identifier)),
      name_(std::move(name)),
      program_(std::move(program)),
      args_(std::move(args)) {}

std::expected<void, std::string> XdgAutostart::enable() {
  auto found = entries();
  if (!found) return std::unexpected(found.error());
  // The identifier is the key of the entry: disable and is_enabled find it again only by the same
  // one.
  return (*found)->write(identifier_, name_, program_, args_);
}

std::expected<void, std::string> XdgAutostart::disable() {
  auto found = entries();
  if (!found) return std::unexpected(found.error());
  // ENOENT counts as success, since an entry that is not there is already disabled; disable can
  // therefore be repeated.
  if (auto removed = (*found)->remove(identifier_); !removed && removed.error() != ENOENT) {
    return std::unexpected("the autostart entry " + identifier_ + ": " + common::os_error_text(removed.error()));
  }
  return {};
}

std::expected<bool, std::string> XdgAutostart::is_enabled() {
  auto found = entries();
  if (!found) return std::unexpected(found.error());
  return platform::autostart_entry_on((*found)->read(identifier_));
}

}  // namespace plexa::fw::autostart
