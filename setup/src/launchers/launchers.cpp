/*
 * Builds the text of a desktop entry and marks a launcher file as trusted through gio. The text is
 * one main group followed by a group for each action, and it is returned to the caller, not
 * written to disk.
 */
#include "launchers/launchers.hpp"

#include <sys/wait.h>

#include <cerrno>

#include "platform/desktop_entry.hpp"
#include "platform/launcher.hpp"

namespace plexa::setup {
namespace {

// The leading newline puts a blank line before the group, since the text it is appended to already
// ends its last line.
std::string action(std::string_view id, std::string_view name, const std::filesystem::path& program,
                   const std::vector<std::string>& args) {
  return "\n[Desktop Action " + std::string(id) + "]\nName=" + platform::desktop_entry_text_value(name) +
         "\nExec=" + platform::desktop_exec_line(program, args).value_or("") + "\n";
}

}  // namespace

std::string launcher_text(std::string_view product, const std::filesystem::path& program,
                          const std::optional<std::filesystem::path>& uninstaller) {
  const std::string name = platform::desktop_entry_text_value(product);
  std::string text = "[Desktop Entry]\nType=Application\nName=" + name +
                     "\nExec=" + platform::desktop_exec_line(program, {}).value_or("") +
                     "\nIcon=" + program.filename().string() + "\nTerminal=false\nCategories=Game;\n" +
                     (uninstaller ? "Actions=quit;uninstall;\n" : "Actions=quit;\n");
  // The ids passed here must match the Actions line above, because a desktop shows only actions
  // that are both listed there and have a group.
  text += action("quit", "Quit " + name, program, {"--quit"});
  if (uninstaller) text += action("uninstall", "Uninstall " + name, *uninstaller, {});
  return text;
}

bool launcher_mark_trusted(const std::filesystem::path& launcher) {
  // The path is an argument of its own and no shell is named, so spaces in it need no quoting.
  const auto pid = platform::spawn_process(-1, {"gio", "set", launcher.string(), "metadata::trusted", "true"},
                                           platform::SpawnGroup::own_group, platform::SpawnStreams::quiet);
  if (!pid) return false;
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  // WEXITSTATUS has a meaning only after a normal exit, so a gio killed by a signal is sorted out
  // first and gives false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace plexa::setup
