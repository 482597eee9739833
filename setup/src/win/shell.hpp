// The setup window as the flows and the page bridge see it: an event loop
// that carries page messages, host messages and close requests, and the few
// things the window does. The page and the host speak only JSON messages.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace plexa::setup {

struct ShellEvent {
  enum class Kind { close_request, page_message, host_message };
  Kind kind = Kind::close_request;
  // page_message: the raw text the page posted.
  std::string text;
  // host_message: the message for the page.
  common::Json message;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Runs the loop on the calling (main) thread until exit(); each event goes
  // to `on_event` on that thread.
  virtual void run(const std::function<void(ShellEvent)>& on_event) = 0;
  // From any thread, in order; dropped once the loop has ended.
  virtual void post(ShellEvent event) = 0;
  // From the loop's thread: the loop ends after the current event.
  virtual void exit() = 0;
  // Hands a message to the page (window.__pl(message)).
  virtual void to_page(const common::Json& message) = 0;
  virtual void show() = 0;
  virtual void minimise() = 0;
  virtual void drag() = 0;
  // The system's folder picker, started in `start`; nothing on cancel.
  virtual std::optional<std::filesystem::path> pick_folder(const std::filesystem::path& start) = 0;
};

// The shell without a window: page messages are the lines of standard input
// (its end is a close request, repeated until a running flow has ended) and
// host messages are written to standard output, one compact JSON text a
// line. The folder picker always cancels.
std::unique_ptr<Shell> make_headless_shell();

// The shell over a real window showing the setup page: `title`, WebKit's data
// in `data_dir`; nothing when the window or its webview cannot be created.
std::unique_ptr<Shell> make_window_shell(const std::string& title, const std::filesystem::path& data_dir);

// The setup page: one HTML document, built into the program.
std::string_view setup_page_html();
// The program's icon as PNG images, one for each of its sizes.
std::vector<std::string_view> setup_window_icons();

}  // namespace plexa::setup
