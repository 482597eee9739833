/*
 * Puts a native page window behind the Shell interface and turns what happens in it into
 * ShellEvents. Page messages, close requests and posted events all pass through deliver, which
 * hands them to the handler given to run. open has to succeed before any other call, since the
 * others use window_ unchecked.
 */
#include "platform/page_window.hpp"
#include "win/shell.hpp"

namespace plexa::setup {
namespace {

constexpr int kWidth = 420;
constexpr int kHeight = 520;

// The shell over a real window: page texts arrive from the webview's message
// handler, host messages and close requests through the window's main loop.
class WindowShell final : public Shell {
 public:
  bool open(const std::string& title, const std::filesystem::path& data_dir) {
    platform::PageWindowSettings settings;
    settings.title = title;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.red = 10;
    settings.green = 11;
    settings.blue = 13;
    settings.icons = setup_window_icons();
    settings.html = std::string(setup_page_html());
    settings.data_dir = data_dir;
    settings.on_page_message = [this](std::string text) {
      deliver({ShellEvent::Kind::page_message, std::move(text), {}});
    };
    settings.on_close_request = [this] { deliver({ShellEvent::Kind::close_request, {}, {}}); };
    window_ = platform::make_page_window(std::move(settings));
    return window_ != nullptr;
  }

  void run(const std::function<void(ShellEvent)>& on_event) override {
    // Only the address of the caller's function is kept, so it is cleared as soon as the loop
    // returns.
    on_event_ = &on_event;
    // An exit called before run is remembered in exit_, and the loop is then not entered at all.
    if (!exit_) window_->run();
    on_event_ = nullptr;
  }
  void post(ShellEvent event) override {
    // The lambda is mutable so that the event can be moved out of its capture.
    window_->post([this, event = std::move(event)]() mutable { deliver(std::move(event)); });
  }
  void exit() override {
    if (exit_) return;
    exit_ = true;
    window_->quit();
  }
  void to_page(const common::Json& message) override { window_->deliver(common::json_write(message)); }
  void show() override { window_->show(); }
  void minimise() override { window_->iconify(); }
  void drag() override { window_->begin_move(); }
  std::optional<std::filesystem::path> pick_folder(const std::filesystem::path& start) override {
    return window_->choose_folder(start, "Select a folder");
  }

 private:
  // Events that arrive outside run, or after exit, are dropped.
  void deliver(ShellEvent event) {
    if (on_event_ && !exit_) (*on_event_)(std::move(event));
  }

  std::unique_ptr<platform::PageWindow> window_;
  const std::function<void(ShellEvent)>* on_event_ = nullptr;
  bool exit_ = false;
};

}  // namespace

// Returns null when the window cannot be made.
std::unique_ptr<Shell> make_window_shell(const std::string& title, const std::filesystem::path& data_dir) {
  auto shell = std::make_unique<WindowShell>();
  if (!shell->open(title, data_dir)) return nullptr;
  return shell;
}

}  // namespace plexa::setup
